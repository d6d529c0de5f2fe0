// The Win32 types and constants applications use with the file, device and
// synchronisation API. Everything lives in namespace win32; the kernel's own
// names (HANDLE, GUID, ULONG_PTR, CTL_CODE, the NTSTATUS codes) are shared.
#pragma once

#include "kernel/basetypes.h"
#include "kernel/status.h"

#include <cstdint>

namespace win32 {

using DWORD = std::uint32_t;
using LPDWORD = DWORD*;
using BOOL = int;
using LPVOID = void*;
using LPCVOID = const void*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPCWSTR = const char16_t*;

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// The caller's record of one overlapped operation. Internal holds the status
// (STATUS_PENDING while the operation runs), InternalHigh the bytes moved.
struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;
static_assert(sizeof(void*) != 8 || sizeof(OVERLAPPED) == 32, "OVERLAPPED keeps the 64-bit platform layout");

inline bool HasOverlappedIoCompleted(const OVERLAPPED* overlapped)
{
    return overlapped->Internal != static_cast<ULONG_PTR>(static_cast<ULONG>(STATUS_PENDING));
}

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));

// Access rights.
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_EXECUTE = 0x20000000;
constexpr DWORD GENERIC_ALL = 0x10000000;

// Sharing.
constexpr DWORD FILE_SHARE_READ = 0x00000001;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
constexpr DWORD FILE_SHARE_DELETE = 0x00000004;

// Creation dispositions.
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

// Flags and attributes.
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

constexpr DWORD MAXDWORD = 0xFFFFFFFF;

// Waits.
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_TIMEOUT = 0x00000102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

}  // namespace win32

namespace sim::rule {
// Application handles still open when the machine shuts down.
inline constexpr const char* kWin32HandleLeak = "win32-handle-leak";
}  // namespace sim::rule
