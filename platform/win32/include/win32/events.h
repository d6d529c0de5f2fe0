// Event objects and waits, in the machine's virtual time.
#pragma once

#include "win32/types.h"

namespace win32 {

// Unnamed events only. NULL on failure.
HANDLE CreateEvent(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

// Waits for an event, or for a file handle's completion signal, for at most
// dwMilliseconds of virtual time (INFINITE: for ever). WAIT_OBJECT_0,
// WAIT_TIMEOUT, or WAIT_FAILED for a handle that cannot be waited on.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

}  // namespace win32
