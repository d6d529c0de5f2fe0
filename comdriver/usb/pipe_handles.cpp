// Pipe handles: a create binds its file object to the pipe its file name
// names, a close unbinds it.
//
// Names, after the device's own path: "" binds nothing; "\EPxx" the first
// pipe whose endpoint number is xx; "\EAxx" the first pipe whose endpoint
// address is xx; "\PIPExx" pipe number xx. xx is two hexadecimal digits,
// prefixes compare without case and the length must match exactly.
//
// The binding is FsContext (the pipe record) and FsContext2 (the Generation
// of the configuration the record belongs to). Pipe records vanish with
// their configuration while file objects may live on; the Generation tells
// a stale binding without looking at the vanished record.
#include "udv_routines.h"

namespace {

constexpr USHORT UDV_ENDPOINT_NAME_CHARS = 5;  // "\EPxx", "\EAxx"
constexpr USHORT UDV_PIPE_NAME_CHARS = 7;      // "\PIPExx"
// The endpoint number is the address without its direction bit.
constexpr UCHAR UDV_ENDPOINT_NUMBER_MASK = static_cast<UCHAR>(~USB_ENDPOINT_DIRECTION_MASK);

LONG volatile* UdvOpenMarker(PUDV_PIPE_CONTEXT Pipe)
{
    return reinterpret_cast<LONG volatile*>(&Pipe->PipeInformation->PipeFlags);
}

int UdvHexDigit(WCHAR Character)
{
    if (Character >= u'0' && Character <= u'9') {
        return Character - u'0';
    }
    if (Character >= u'a' && Character <= u'f') {
        return Character - u'a' + 10;
    }
    if (Character >= u'A' && Character <= u'F') {
        return Character - u'A' + 10;
    }
    return -1;
}

// The two hexadecimal digits at Text; FALSE unless both are digits (a sign,
// a blank or any other character selects nothing).
BOOLEAN UdvParsePipeNumber(const WCHAR* Text, PULONG Number)
{
    const int high = UdvHexDigit(Text[0]);
    const int low = UdvHexDigit(Text[1]);
    if (high < 0 || low < 0) {
        return FALSE;
    }
    *Number = static_cast<ULONG>(high * 16 + low);
    return TRUE;
}

// The first pipe whose endpoint address, masked with Mask, equals Address.
PUDV_PIPE_CONTEXT UdvFindEndpoint(PUDV_CONFIGURATION Configuration, UCHAR Address, UCHAR Mask)
{
    for (ULONG index = 0; index < Configuration->InterfaceInformation->NumberOfPipes; ++index) {
        PUDV_PIPE_CONTEXT pipe = &Configuration->PipeContexts[index];
        if ((pipe->PipeInformation->EndpointAddress & Mask) == Address) {
            return pipe;
        }
    }
    return NULL;
}

PUDV_PIPE_CONTEXT UdvPipeFromName(PUDV_CONFIGURATION Configuration, const UNICODE_STRING& Name)
{
    if (Configuration == NULL || Configuration->InterfaceInformation == NULL) {
        return NULL;
    }
    const USHORT characters = Name.Length / sizeof(WCHAR);
    const WCHAR* text = Name.Buffer;
    ULONG number = 0;
    if (characters == UDV_ENDPOINT_NAME_CHARS && _wcsnicmp(text, u"\\EP", 3) == 0) {
        return UdvParsePipeNumber(text + 3, &number)
                   ? UdvFindEndpoint(Configuration, static_cast<UCHAR>(number), UDV_ENDPOINT_NUMBER_MASK)
                   : NULL;
    }
    if (characters == UDV_ENDPOINT_NAME_CHARS && _wcsnicmp(text, u"\\EA", 3) == 0) {
        return UdvParsePipeNumber(text + 3, &number) ? UdvFindEndpoint(Configuration, static_cast<UCHAR>(number), 0xFF)
                                                     : NULL;
    }
    if (characters == UDV_PIPE_NAME_CHARS && _wcsnicmp(text, u"\\PIPE", 5) == 0) {
        if (UdvParsePipeNumber(text + 5, &number) && number < Configuration->InterfaceInformation->NumberOfPipes) {
            return &Configuration->PipeContexts[number];
        }
    }
    return NULL;
}

NTSTATUS UdvBindPipe(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject)
{
    if (FileObject->FileName.Length == 0) {
        // A handle on the device itself, bound to no pipe.
        FileObject->FsContext = NULL;
        FileObject->FsContext2 = NULL;
        return STATUS_SUCCESS;
    }
    PUDV_CONFIGURATION configuration = UdvExtension(DeviceObject)->Configuration;
    PUDV_PIPE_CONTEXT pipe = UdvPipeFromName(configuration, FileObject->FileName);
    // Testing and setting the marker is one step: of two creates racing for
    // one pipe, exactly one wins.
    if (pipe == NULL || InterlockedCompareExchange(UdvOpenMarker(pipe), UDV_PIPE_OPEN, UDV_PIPE_CLOSED) !=
                            static_cast<LONG>(UDV_PIPE_CLOSED)) {
        return STATUS_INVALID_HANDLE;
    }
    FileObject->FsContext = pipe;
    FileObject->FsContext2 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(configuration->Generation));
    return STATUS_SUCCESS;
}

NTSTATUS UdvUnbindPipe(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject)
{
    PUDV_PIPE_CONTEXT pipe = UdvBoundPipe(DeviceObject, FileObject);
    // A stale binding has nothing left to unbind; it is forgotten all the same.
    FileObject->FsContext = NULL;
    FileObject->FsContext2 = NULL;
    if (pipe == NULL || InterlockedCompareExchange(UdvOpenMarker(pipe), UDV_PIPE_CLOSED, UDV_PIPE_OPEN) !=
                            static_cast<LONG>(UDV_PIPE_OPEN)) {
        return STATUS_INVALID_HANDLE;
    }
    return STATUS_SUCCESS;
}

}  // namespace

PUDV_PIPE_CONTEXT UdvBoundPipe(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject)
{
    if (FileObject == NULL || FileObject->FsContext == NULL) {
        return NULL;
    }
    PUDV_CONFIGURATION configuration = UdvExtension(DeviceObject)->Configuration;
    if (configuration == NULL || configuration->InterfaceInformation == NULL ||
        reinterpret_cast<ULONG_PTR>(FileObject->FsContext2) != configuration->Generation) {
        return NULL;
    }
    return static_cast<PUDV_PIPE_CONTEXT>(FileObject->FsContext);
}

NTSTATUS UdvDispatchCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Create)
{
    // A close is admitted also while a stop or removal is being considered,
    // so that a client can let go of its pipe; both still run after a
    // surprise removal until the configuration is released.
    const BOOLEAN admitted = Create ? UdvCanAcceptRequests(DeviceObject) : UdvCanAcceptPipeRelease(DeviceObject);
    if (!admitted && !UdvExtension(DeviceObject)->SurpriseRemoved) {
        UdvCompleteRequest(Irp, STATUS_DELETE_PENDING);
        UdvIoDecrement(DeviceObject);
        return STATUS_DELETE_PENDING;
    }
    return UdvCreateClose(DeviceObject, Irp, Create);
}

NTSTATUS UdvCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Create)
{
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    NTSTATUS status = STATUS_INVALID_HANDLE;
    if (fileObject != NULL) {
        status = Create ? UdvBindPipe(DeviceObject, fileObject) : UdvUnbindPipe(DeviceObject, fileObject);
    }
    UdvCompleteRequest(Irp, status);
    UdvIoDecrement(DeviceObject);
    return status;
}
