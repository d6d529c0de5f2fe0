// ZwQueryValueKey: a value's record in the class the caller asks for.
//
// Drivers size their buffers from this arithmetic (the fixed header, the name,
// the data at a 4-byte aligned DataOffset) and read the data where DataOffset
// says, so the sizes and statuses follow the platform exactly.
#include "kernel/registry.h"

#include "kernel/status.h"
#include "sim/fault_injection.h"
#include "sim/registry.h"

#include <cstring>

using sim::Registry;
using sim::RegistryValue;

namespace {

constexpr ULONG AlignUp4(ULONG offset)
{
    return (offset + 3u) & ~3u;
}

// Where each part of a record goes. Offsets are from the start of the record.
struct RecordLayout {
    ULONG fixedSize = 0;  // below this nothing is written
    ULONG nameOffset = 0;
    ULONG dataOffset = 0;
    ULONG totalSize = 0;
    bool hasName = false;
    bool hasData = false;
};

bool LayoutFor(KEY_VALUE_INFORMATION_CLASS informationClass, ULONG nameBytes, ULONG dataBytes,
               RecordLayout* layout)
{
    switch (informationClass) {
    case KeyValueBasicInformation:
        layout->fixedSize = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
        layout->nameOffset = layout->fixedSize;
        layout->totalSize = layout->nameOffset + nameBytes;
        layout->hasName = true;
        return true;
    case KeyValueFullInformation:
        layout->fixedSize = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        layout->nameOffset = layout->fixedSize;
        layout->dataOffset = AlignUp4(layout->nameOffset + nameBytes);
        layout->totalSize = layout->dataOffset + dataBytes;
        layout->hasName = layout->hasData = true;
        return true;
    case KeyValuePartialInformation:
        layout->fixedSize = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        layout->dataOffset = layout->fixedSize;
        layout->totalSize = layout->dataOffset + dataBytes;
        layout->hasData = true;
        return true;
    }
    return false;
}

// The fixed header of the class, written through memcpy since the caller's
// buffer need not be aligned.
void WriteHeader(KEY_VALUE_INFORMATION_CLASS informationClass, const RegistryValue& value,
                 const RecordLayout& layout, ULONG nameBytes, ULONG dataBytes, UCHAR* buffer)
{
    switch (informationClass) {
    case KeyValueBasicInformation: {
        const ULONG header[] = {0, value.type, nameBytes};
        std::memcpy(buffer, header, sizeof(header));
        break;
    }
    case KeyValueFullInformation: {
        const ULONG header[] = {0, value.type, layout.dataOffset, dataBytes, nameBytes};
        std::memcpy(buffer, header, sizeof(header));
        break;
    }
    case KeyValuePartialInformation: {
        const ULONG header[] = {0, value.type, dataBytes};
        std::memcpy(buffer, header, sizeof(header));
        break;
    }
    }
}

}  // namespace

// The return address identifies the caller's site for fault injection.
[[gnu::noinline]] NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                           KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                           PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    const sim::RegistryKey* key = Registry::ForRoutine("ZwQueryValueKey").KeyOf(KeyHandle);
    if (key == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (auto failure = sim::InjectedFailure(sim::FaultCall::QueryValueKey, __builtin_return_address(0))) {
        return *failure;
    }
    if (ResultLength == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const RegistryValue* value = key->FindValue(ValueName != nullptr ? sim::View(*ValueName) : u"");
    if (value == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    const auto nameBytes = static_cast<ULONG>(value->name.size() * sizeof(WCHAR));
    const auto dataBytes = static_cast<ULONG>(value->data.size());
    RecordLayout layout;
    if (!LayoutFor(KeyValueInformationClass, nameBytes, dataBytes, &layout)) {
        return STATUS_INVALID_PARAMETER;
    }
    *ResultLength = layout.totalSize;
    if (Length < layout.fixedSize) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto* buffer = static_cast<UCHAR*>(KeyValueInformation);
    if (buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;  // a length without a buffer
    }
    WriteHeader(KeyValueInformationClass, *value, layout, nameBytes, dataBytes, buffer);
    if (Length < layout.totalSize) {
        return STATUS_BUFFER_OVERFLOW;  // the caller learns the size from the header and ResultLength
    }
    if (layout.hasName) {
        std::memcpy(buffer + layout.nameOffset, value->name.data(), nameBytes);
    }
    if (layout.hasData && dataBytes != 0) {
        std::memcpy(buffer + layout.dataOffset, value->data.data(), dataBytes);
    }
    return STATUS_SUCCESS;
}
