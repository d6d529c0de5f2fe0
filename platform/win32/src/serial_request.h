// One serial request as the comm calls send it: buffered, waited for even on
// an overlapped handle, its failure left in the thread's last error.
#pragma once

#include "kernel/irql.h"
#include "win32/files.h"

namespace win32::detail {

inline BOOL SendSerialRequest(HANDLE port, ULONG code, const void* input = nullptr, DWORD inputLength = 0,
                              void* output = nullptr, DWORD outputLength = 0)
{
    DWORD returned = 0;
    return DeviceIoControl(port, code, const_cast<void*>(input), inputLength, output, outputLength, &returned,
                           nullptr);
}

// A query whose answer is one record of the driver's.
template <class Record>
BOOL QuerySerial(HANDLE port, ULONG code, Record* answer)
{
    return SendSerialRequest(port, code, nullptr, 0, answer, sizeof(Record));
}

// A setter whose input is one record.
template <class Record>
BOOL SetSerial(HANDLE port, ULONG code, const Record& value)
{
    return SendSerialRequest(port, code, &value, sizeof(Record));
}

}  // namespace win32::detail
