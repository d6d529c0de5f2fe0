// Reading the machine's registry as applications do: open a key under
// HKEY_LOCAL_MACHINE, list and read its values, close it. Enough to find the
// serial ports in HARDWARE\DEVICEMAP\SERIALCOMM, where each value is named
// after a port's device and holds its DOS name ("COM5").
//
// These are the ANSI forms: names and string data (REG_SZ, REG_EXPAND_SZ,
// REG_MULTI_SZ) come back as 8-bit strings and their sizes count 8-bit
// characters; other data comes back as stored. Nothing here writes.
#pragma once

#include "kernel/registry.h"
#include "win32/types.h"

namespace win32 {

using HKEY = HANDLE;
using PHKEY = HKEY*;
using LPBYTE = std::uint8_t*;
using REGSAM = DWORD;

inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002));

// The access rights (KEY_READ, KEY_QUERY_VALUE, ...) are the kernel's.

// Opens lpSubKey below hKey (HKEY_LOCAL_MACHINE or a key opened here), or
// hKey itself again for an empty or NULL lpSubKey. ERROR_FILE_NOT_FOUND when
// there is no such key, ERROR_INVALID_HANDLE for an unknown hKey.
LONG RegOpenKeyEx(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LONG RegCloseKey(HKEY hKey);

// The value at dwIndex, in a stable order while the key does not change.
// *lpcchValueName is the name buffer's size in characters on entry, the
// name's length without its NUL on return. ERROR_NO_MORE_ITEMS past the last
// value; ERROR_MORE_DATA when the name or the data does not fit, with
// *lpcbData set to the size the data needs.
LONG RegEnumValue(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                  LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);

// The value named lpValueName (NULL or empty: the key's default value).
// With lpData NULL only the type and the size are returned. ERROR_MORE_DATA,
// with *lpcbData set to the size needed, when the data does not fit;
// ERROR_FILE_NOT_FOUND when there is no such value.
LONG RegQueryValueEx(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                     LPDWORD lpcbData);

}  // namespace win32
