// Fundamental kernel types, under the names driver code uses.
//
// Widths follow the 32/64-bit Windows model, not the Linux one: LONG and ULONG
// are 32 bits, WCHAR is 16 bits. Pointer-sized integers track the host.
#pragma once

#include <cstddef>
#include <cstdint>

using VOID = void;
using PVOID = void*;
using CHAR = char;
using UCHAR = std::uint8_t;
using PUCHAR = UCHAR*;
using CCHAR = char;
using SHORT = std::int16_t;
using CSHORT = std::int16_t;
using USHORT = std::uint16_t;
using PUSHORT = USHORT*;
using LONG = std::int32_t;
using PLONG = LONG*;
using ULONG = std::uint32_t;
using PULONG = ULONG*;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using ULONG64 = std::uint64_t;
using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using PULONG_PTR = ULONG_PTR*;
using SIZE_T = std::size_t;
using BOOLEAN = UCHAR;
using PBOOLEAN = BOOLEAN*;
using WCHAR = char16_t;
using PWCHAR = WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PCHAR = CHAR*;
using PSTR = CHAR*;
using PCSTR = const CHAR*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using NTSTATUS = LONG;
using KIRQL = UCHAR;
using PKIRQL = KIRQL*;
using KPRIORITY = LONG;
using KPROCESSOR_MODE = CCHAR;
using ACCESS_MASK = ULONG;

// Each is the largest value of its type; MAXLONG is the largest positive value of the signed
// 32-bit LONG.
constexpr UCHAR MAXUCHAR = 0xFF;
constexpr USHORT MAXUSHORT = 0xFFFF;
constexpr ULONG MAXULONG = 0xFFFFFFFF;
constexpr LONG MAXLONG = 0x7FFFFFFF;

// These have the one-byte BOOLEAN type rather than bool or int.
constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

#ifndef NULL
// Defined only when no included standard header has already defined NULL.
#define NULL nullptr
#endif

#define UNREFERENCED_PARAMETER(P) ((void)(P))

enum MODE : CCHAR { KernelMode = 0, UserMode = 1 };

// The named struct u and the anonymous struct both overlay QuadPart's eight bytes, so LowPart is
// its low half only on a little-endian host.
union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;
// Fails the build if padding or type widths ever change the eight-byte layout.
static_assert(sizeof(LARGE_INTEGER) == 8);

struct GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
};
using LPGUID = GUID*;
using LPCGUID = const GUID*;
// Guarantees the four fields pack into 16 bytes with no padding, which the byte-wise comparison
// below depends on.
static_assert(sizeof(GUID) == 16);

// Compares the two GUIDs as raw bytes, 16 at a time, which is correct only because the
// static_assert rules out padding bytes.
inline bool IsEqualGUID(const GUID& a, const GUID& b)
{
    const UCHAR* x = reinterpret_cast<const UCHAR*>(&a);
    const UCHAR* y = reinterpret_cast<const UCHAR*>(&b);
    for (int i = 0; i < 16; ++i) {
        if (x[i] != y[i]) {
            return false;
        }
    }
    return true;
}

// Recovers the address of a record from the address of one of its fields.
#define CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// Gives the same offset CONTAINING_RECORD uses, narrowed to the signed 32-bit LONG.
#define FIELD_OFFSET(type, field) (static_cast<LONG>(offsetof(type, field)))
