// WMI registration of a device object and the WNODE records that carry WMI
// requests and their replies in the buffer of an IRP_MJ_SYSTEM_CONTROL request.
#pragma once

#include "kernel/basetypes.h"
#include "kernel/objects.h"

// IoWMIRegistrationControl actions.
constexpr ULONG WMIREG_ACTION_REGISTER = 1;
constexpr ULONG WMIREG_ACTION_DEREGISTER = 2;
constexpr ULONG WMIREG_ACTION_REREGISTER = 3;
constexpr ULONG WMIREG_ACTION_UPDATE_GUIDS = 4;
constexpr ULONG WMIREG_ACTION_BLOCK_IRPS = 5;

// Registration flags, per GUID and in a provider's answer to IRP_MN_REGINFO.
constexpr ULONG WMIREG_FLAG_EXPENSIVE = 0x00000001;
constexpr ULONG WMIREG_FLAG_INSTANCE_LIST = 0x00000004;
constexpr ULONG WMIREG_FLAG_INSTANCE_BASENAME = 0x00000008;
constexpr ULONG WMIREG_FLAG_INSTANCE_PDO = 0x00000020;
constexpr ULONG WMIREG_FLAG_EVENT_ONLY_GUID = 0x00000040;
constexpr ULONG WMIREG_FLAG_REMOVE_GUID = 0x00010000;

// Registers DeviceObject as a WMI data provider (the system then asks it for
// its blocks with IRP_MN_REGINFO) or withdraws the registration.
NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT DeviceObject, ULONG Action);

// The ProviderId a request carries: the registered device object itself.
inline ULONG_PTR IoWMIDeviceObjectToProviderId(PDEVICE_OBJECT DeviceObject)
{
    return reinterpret_cast<ULONG_PTR>(DeviceObject);
}

// WNODE_HEADER.Flags
constexpr ULONG WNODE_FLAG_ALL_DATA = 0x00000001;
constexpr ULONG WNODE_FLAG_SINGLE_INSTANCE = 0x00000002;
constexpr ULONG WNODE_FLAG_SINGLE_ITEM = 0x00000004;
constexpr ULONG WNODE_FLAG_EVENT_ITEM = 0x00000008;
constexpr ULONG WNODE_FLAG_FIXED_INSTANCE_SIZE = 0x00000010;
constexpr ULONG WNODE_FLAG_TOO_SMALL = 0x00000020;
constexpr ULONG WNODE_FLAG_METHOD_ITEM = 0x00008000;
constexpr ULONG WNODE_FLAG_INSTANCES_SAME = 0x00000040;
constexpr ULONG WNODE_FLAG_STATIC_INSTANCE_NAMES = 0x00000080;
constexpr ULONG WNODE_FLAG_PDO_INSTANCE_NAMES = 0x00010000;

struct WNODE_HEADER {
    ULONG BufferSize;  // bytes of the whole WNODE, or the size needed when too small
    ULONG ProviderId;
    union {
        ULONG64 HistoricalContext;
        struct {
            ULONG Version;
            ULONG Linkage;
        };
    };
    union {
        ULONG CountLost;
        HANDLE KernelHandle;
        LARGE_INTEGER TimeStamp;
    };
    GUID Guid;
    ULONG ClientContext;
    ULONG Flags;
};
using PWNODE_HEADER = WNODE_HEADER*;
static_assert(sizeof(WNODE_HEADER) == 48);

struct OFFSET_AND_LENGTH {
    ULONG OffsetInstanceData;
    ULONG LengthInstanceData;
};
static_assert(sizeof(OFFSET_AND_LENGTH) == 8);

// Reply to IRP_MN_QUERY_ALL_DATA. With WNODE_FLAG_FIXED_INSTANCE_SIZE every
// instance has FixedInstanceSize bytes; otherwise the array gives each
// instance's offset and length. OffsetInstanceNameOffsets points at a ULONG
// per instance, each the offset of that instance's counted name.
struct WNODE_ALL_DATA {
    WNODE_HEADER WnodeHeader;
    ULONG DataBlockOffset;
    ULONG InstanceCount;
    ULONG OffsetInstanceNameOffsets;
    union {
        ULONG FixedInstanceSize;
        OFFSET_AND_LENGTH OffsetInstanceDataAndLength[1];  // [InstanceCount]
    };
};
using PWNODE_ALL_DATA = WNODE_ALL_DATA*;
static_assert(sizeof(WNODE_ALL_DATA) == 72);

// Request and reply of IRP_MN_QUERY_SINGLE_INSTANCE and
// IRP_MN_CHANGE_SINGLE_INSTANCE: the counted instance name at
// OffsetInstanceName, the data block at DataBlockOffset. The variable part
// follows the fixed fields.
struct WNODE_SINGLE_INSTANCE {
    WNODE_HEADER WnodeHeader;
    ULONG OffsetInstanceName;
    ULONG InstanceIndex;
    ULONG DataBlockOffset;
    ULONG SizeDataBlock;
};
using PWNODE_SINGLE_INSTANCE = WNODE_SINGLE_INSTANCE*;
static_assert(sizeof(WNODE_SINGLE_INSTANCE) == 64);

// Request of IRP_MN_CHANGE_SINGLE_ITEM: one data item, by its id.
struct WNODE_SINGLE_ITEM {
    WNODE_HEADER WnodeHeader;
    ULONG OffsetInstanceName;
    ULONG InstanceIndex;
    ULONG ItemId;
    ULONG DataBlockOffset;
    ULONG SizeDataItem;
};
using PWNODE_SINGLE_ITEM = WNODE_SINGLE_ITEM*;
static_assert(sizeof(WNODE_SINGLE_ITEM) == 72);

// Request and reply of IRP_MN_EXECUTE_METHOD: the input at DataBlockOffset,
// replaced by the method's output.
struct WNODE_METHOD_ITEM {
    WNODE_HEADER WnodeHeader;
    ULONG OffsetInstanceName;
    ULONG InstanceIndex;
    ULONG MethodId;
    ULONG DataBlockOffset;
    ULONG SizeDataBlock;
};
using PWNODE_METHOD_ITEM = WNODE_METHOD_ITEM*;
static_assert(sizeof(WNODE_METHOD_ITEM) == 72);

// Reply when the caller's buffer cannot hold the answer.
struct WNODE_TOO_SMALL {
    WNODE_HEADER WnodeHeader;
    ULONG SizeNeeded;
};
using PWNODE_TOO_SMALL = WNODE_TOO_SMALL*;
static_assert(sizeof(WNODE_TOO_SMALL) == 56);

// A provider's answer to IRP_MN_REGINFO. RegistryPath and MofResourceName are
// offsets of counted strings (a USHORT byte length, then the characters)
// inside the same buffer; 0 means none.
struct WMIREGGUIDW {
    GUID Guid;
    ULONG Flags;
    ULONG InstanceCount;
    union {
        ULONG InstanceNameList;
        ULONG BaseNameOffset;
        ULONG_PTR Pdo;  // with WMIREG_FLAG_INSTANCE_PDO
        ULONG_PTR InstanceInfo;
    };
};
using PWMIREGGUIDW = WMIREGGUIDW*;
static_assert(sizeof(WMIREGGUIDW) == 16 + 4 + 4 + sizeof(ULONG_PTR));

struct WMIREGINFOW {
    ULONG BufferSize;
    ULONG NextWmiRegInfo;
    ULONG RegistryPath;
    ULONG MofResourceName;
    ULONG GuidCount;
    WMIREGGUIDW WmiRegGuid[1];  // [GuidCount]
};
using PWMIREGINFOW = WMIREGINFOW*;
using WMIREGINFO = WMIREGINFOW;
using PWMIREGINFO = WMIREGINFOW*;
using WMIREGGUID = WMIREGGUIDW;
using PWMIREGGUID = WMIREGGUIDW*;
