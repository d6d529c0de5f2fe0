// Event objects and waits on handles.
#include "handle_table.h"
#include "sim/verifier.h"
#include "win32/errors.h"
#include "win32/events.h"

namespace win32 {
namespace {

// A file handle or an unknown one sets ERROR_INVALID_HANDLE and yields null.
std::shared_ptr<detail::EventObject> FindEvent(HANDLE handle)
{
    const detail::HandleObject* object = detail::HandleTable::Current().Find(handle);
    if (object == nullptr || object->event == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return object->event;
}

}  // namespace

HANDLE CreateEvent(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName)
{
    // Security attributes play no part, and a name is reported as not implemented.
    UNREFERENCED_PARAMETER(lpEventAttributes);
    sim::RequireIrqlAtMost("CreateEvent", PASSIVE_LEVEL);
    if (lpName != nullptr) {
        sim::NotImplemented("CreateEvent with a name");
    }
    auto event = std::make_shared<detail::EventObject>();
    // Manual reset maps to a notification event, which stays signalled until ResetEvent; auto
    // reset maps to a synchronization event, which releases one waiter and clears itself.
    KeInitializeEvent(&event->event, bManualReset ? NotificationEvent : SynchronizationEvent,
                      bInitialState ? TRUE : FALSE);
    // The handle stands for the event alone, with no file.
    return detail::HandleTable::Current().Insert(detail::HandleObject{nullptr, std::move(event)});
}

BOOL SetEvent(HANDLE hEvent)
{
    sim::RequireIrqlAtMost("SetEvent", PASSIVE_LEVEL);
    std::shared_ptr<detail::EventObject> event = FindEvent(hEvent);
    if (event == nullptr) {
        return FALSE;
    }
    KeSetEvent(&event->event, 0, FALSE);
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent)
{
    sim::RequireIrqlAtMost("ResetEvent", PASSIVE_LEVEL);
    std::shared_ptr<detail::EventObject> event = FindEvent(hEvent);
    if (event == nullptr) {
        return FALSE;
    }
    KeResetEvent(&event->event);
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    sim::RequireIrqlAtMost("WaitForSingleObject", PASSIVE_LEVEL);
    const detail::HandleObject* found = detail::HandleTable::Current().Find(hHandle);
    if (found == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    // The copy keeps the object alive should the handle be closed meanwhile.
    const detail::HandleObject object = *found;
    // A file handle waits on the file's requestEnded event, which is set whenever one of its
    // requests ends.
    PKEVENT event = object.event != nullptr ? &object.event->event : &object.file->requestEnded;
    LARGE_INTEGER timeout;
    // A negative value is a relative timeout in 100-nanosecond units, so 5 ms becomes -50,000.
    timeout.QuadPart = -static_cast<LONGLONG>(dwMilliseconds) * 10'000;
    const NTSTATUS status = KeWaitForSingleObject(event, UserRequest, UserMode, FALSE,
                                                  dwMilliseconds == INFINITE ? nullptr : &timeout);
    // Any status other than STATUS_TIMEOUT is reported as the object being signalled.
    return status == STATUS_TIMEOUT ? WAIT_TIMEOUT : WAIT_OBJECT_0;
}

}  // namespace win32
