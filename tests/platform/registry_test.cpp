// The registry as drivers use it: value queries into buffers sized the way the
// drivers size them, device keys opened through their PDO, the SERIALCOMM
// device map, key handles and their leak check.
#include "sim_test.h"

#include "kernel/registry.h"
#include "sim/device_instances.h"
#include "sim/iomanager.h"
#include "sim/registry.h"

#include <cstring>
#include <optional>
#include <vector>

using namespace simtest;

namespace {

// Tests use the simulated registry the way drivers do: ZwQueryValueKey into buffers with guard
// bytes, device keys opened through a PDO, RtlWriteRegistryValue on the device map, and key
// handles. TestDevice makes a device of a do-nothing bus driver and can bind it to kInstancePath,
// so IoOpenDeviceRegistryKey can find that instance's keys. OpenHardwareKey opens the hardware key
// through a temporary bound device. QueryValue fills its buffer with kUntouched and passes a
// length 8 bytes short of the buffer, so Query can read header words back and detect any write
// past the record. Values are seeded with SetDeviceValue before a key is opened.
constexpr char16_t kInstancePath[] = u"USB\\VID_0547&PID_1002\\5&2A3C&0&1";
constexpr char16_t kLinkName[] = u"\\??\\USB#VID_0547&PID_1002#5&2A3C&0&1#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";
// Fill value for query buffers; any byte that differs from it was written by the call under test.
constexpr UCHAR kUntouched = 0xCD;

// Valid only inside a run, because it looks up the current machine.
sim::Registry& TheRegistry()
{
    return sim::Registry::Of(sim::Machine::Current());
}

NTSTATUS NoWork(PDRIVER_OBJECT, PUNICODE_STRING)
{
    return STATUS_SUCCESS;
}

// A device object of a tiny bus driver, bound to an instance path like a PDO
// the Plug and Play manager enumerated, or left unbound.
struct TestDevice {
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;

    // The device gets no extension. When bound, it is tied to kInstancePath like a PDO the Plug
    // and Play manager enumerated; otherwise IoOpenDeviceRegistryKey cannot find an instance for
    // it.
    explicit TestDevice(bool bound)
    {
        driver = sim::IoManager::Of(sim::Machine::Current()).LoadDriver(u"\\Driver\\RegistryTestBus", NoWork);
        EXPECT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        if (bound) {
            sim::Machine::Current().Service<sim::DeviceInstances>().Bind(device, kInstancePath);
        }
    }

    // Undoes the constructor in reverse order. It does nothing once the machine has halted, as in
    // the tests that expect a stop.
    ~TestDevice()
    {
        sim::Machine& machine = sim::Machine::Current();
        if (machine.Halted()) {
            return;
        }
        machine.Service<sim::DeviceInstances>().Unbind(device);
        IoDeleteDevice(device);
        sim::IoManager::Of(machine).UnloadDriver(driver);
    }
};

// The temporary device is destroyed on return, but the key handle stays open: the caller must
// ZwClose it, or the shutdown leak check fires, which one test relies on. If the open fails,
// nullptr is returned after the EXPECT records the failure.
HANDLE OpenHardwareKey(ACCESS_MASK access)
{
    TestDevice pdo(true);
    HANDLE key = nullptr;
    EXPECT_EQ(IoOpenDeviceRegistryKey(pdo.device, PLUGPLAY_REGKEY_DEVICE, access, &key), STATUS_SUCCESS);
    return key;
}

// What one ZwQueryValueKey left behind. The buffer has guard bytes past
// `length` to show that nothing is written beyond it.
struct Query {
    // The non-zero starting values show when the call left an output alone. For example, a missing
    // value leaves resultLength at 0xFFFFFFFF.
    NTSTATUS status = STATUS_PENDING;
    ULONG resultLength = 0xFFFFFFFF;
    std::vector<UCHAR> buffer;

    // Copies four bytes from any byte offset, so unaligned offsets are fine; offset plus 4 must
    // stay within the buffer.
    ULONG Word(std::size_t offset) const
    {
        ULONG word;
        std::memcpy(&word, buffer.data() + offset, sizeof(word));
        return word;
    }
    // True for an offset at or past the end, because the loop body never runs.
    bool UntouchedFrom(std::size_t offset) const
    {
        for (std::size_t index = offset; index < buffer.size(); ++index) {
            if (buffer[index] != kUntouched) {
                return false;
            }
        }
        return true;
    }
};

// The buffer is length plus 8 bytes, but only length is passed, so the 8 trailing guard bytes
// catch writes beyond the stated size. name is taken by value, so the UNICODE_STRING over it stays
// valid through the call.
Query QueryValue(HANDLE key, std::u16string name, ULONG length,
                 KEY_VALUE_INFORMATION_CLASS informationClass = KeyValueFullInformation)
{
    Query query;
    query.buffer.assign(length + 8, kUntouched);
    UNICODE_STRING valueName = sim::UnicodeStringOver(name);
    query.status = ZwQueryValueKey(key, &valueName, informationClass, query.buffer.data(), length,
                                   &query.resultLength);
    return query;
}

// Copies UTF-16 code units without adding a NUL. A view that includes the terminator carries it:
// u16string_view(u"COM5", 5) gives 10 bytes, while plain u"COM5" gives 8.
std::vector<UCHAR> BytesOf(std::u16string_view text)
{
    std::vector<UCHAR> bytes(text.size() * sizeof(WCHAR));
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

}  // namespace

// Each value is queried with the buffer size the drivers use: the fixed header, the name bytes and
// four data bytes. The name starts at offset 20, and DataOffset is rounded up to a multiple of 4
// past the name.
TEST(RegistryQuery, DriverSizedFullInformationBufferHoldsFourDataBytesAtAnAlignedOffset)
{
    struct Case {
        const char* what;
        std::u16string name;
        ULONG type;
        std::vector<UCHAR> data;
        NTSTATUS status;
        ULONG resultLength;
        ULONG dataOffset;
        std::optional<ULONG> firstWord;  // what the drivers take from DataOffset
    };
    const Case cases[] = {
        // 19 characters: the name ends at 58, the data starts at 60.
        {"REG_DWORD", u"MaximumTransferSize", REG_DWORD, {0x00, 0x10, 0x00, 0x00}, STATUS_SUCCESS, 64, 60, 4096},
        // 12 characters: the name ends on a 4-byte boundary, no padding.
        {"4-byte REG_BINARY", u"EndPointCaps", REG_BINARY, {0x03, 0x00, 0x00, 0x00}, STATUS_SUCCESS, 48, 44, 3},
        // 7 characters: the name ends at 34, the data starts at 36.
        {"1-byte REG_BINARY", u"TxAsync", REG_BINARY, {0x01}, STATUS_SUCCESS, 37, 36, std::nullopt},
        // "COM5" with its NUL is 10 bytes: 6 more than the buffer has room for.
        {"too-long REG_SZ", u"PortName", REG_SZ, BytesOf(std::u16string_view(u"COM5", 5)), STATUS_BUFFER_OVERFLOW, 46,
         36, std::nullopt},
    };
    RunOnMachine([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            TheRegistry().SetDeviceValue(kInstancePath, c.name, c.type, c.data);
            HANDLE key = OpenHardwareKey(KEY_ALL_ACCESS);
            const auto nameBytes = static_cast<ULONG>(c.name.size() * sizeof(WCHAR));
            // For "MaximumTransferSize", 38 name bytes run from 20 to 58, the data is padded to 60
            // and the record ends at 64, which fits. "PortName" needs 36 plus 10, which is 46 and
            // more than this length.
            const ULONG length = sizeof(KEY_VALUE_FULL_INFORMATION) + nameBytes + sizeof(ULONG);
            const Query query = QueryValue(key, c.name, length);
            EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);

            EXPECT_EQ(query.status, c.status) << NtStatusName(query.status);
            EXPECT_EQ(query.resultLength, c.resultLength);
            // These five header words are checked in every case, so they are written even when the
            // status is STATUS_BUFFER_OVERFLOW.
            EXPECT_EQ(query.Word(offsetof(KEY_VALUE_FULL_INFORMATION, TitleIndex)), 0u);
            EXPECT_EQ(query.Word(offsetof(KEY_VALUE_FULL_INFORMATION, Type)), c.type);
            EXPECT_EQ(query.Word(offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset)), c.dataOffset);
            EXPECT_EQ(c.dataOffset % 4, 0u);
            EXPECT_EQ(query.Word(offsetof(KEY_VALUE_FULL_INFORMATION, DataLength)), c.data.size());
            EXPECT_EQ(query.Word(offsetof(KEY_VALUE_FULL_INFORMATION, NameLength)), nameBytes);
            if (c.status == STATUS_SUCCESS) {
                EXPECT_EQ(std::memcmp(query.buffer.data() + 20, c.name.data(), nameBytes), 0);
                EXPECT_EQ(std::memcmp(query.buffer.data() + c.dataOffset, c.data.data(), c.data.size()), 0);
                // On success the call writes up to resultLength and nothing after it, padding and
                // guard bytes included.
                EXPECT_TRUE(query.UntouchedFrom(c.resultLength));
            } else {
                EXPECT_TRUE(query.UntouchedFrom(offsetof(KEY_VALUE_FULL_INFORMATION, Name)))
                    << "only the fixed header is written when the record does not fit";
            }
            if (c.firstWord) {
                // Little-endian: the bytes 00 10 00 00 read back as 4096, and 03 00 00 00 as 3.
                EXPECT_EQ(query.Word(c.dataOffset), *c.firstWord);
            }
        }
    });
}

// RxReqSize has 18 name bytes and 4 data bytes. Full: the 20-byte fixed header plus 18 name bytes
// is 38, padded to 40, plus 4 gives 44. Basic is 12 plus 18, which is 30. Partial is 12 plus 4,
// which is 16. Below its fixed header each class returns STATUS_BUFFER_TOO_SMALL, from the header
// up to the full size it returns STATUS_BUFFER_OVERFLOW, and every case reports the full size.
TEST(RegistryQuery, BufferBelowTheFixedHeaderIsTooSmallAndUntouchedWhileAHeaderSizedOneOverflows)
{
    // "RxReqSize": 18 name bytes, 4 data bytes.
    struct Case {
        KEY_VALUE_INFORMATION_CLASS informationClass;
        ULONG length;
        NTSTATUS status;
        ULONG resultLength;
    };
    const Case cases[] = {
        {KeyValueFullInformation, 0, STATUS_BUFFER_TOO_SMALL, 44},
        {KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL, 44},
        {KeyValueFullInformation, 20, STATUS_BUFFER_OVERFLOW, 44},
        {KeyValueFullInformation, 43, STATUS_BUFFER_OVERFLOW, 44},
        {KeyValueFullInformation, 44, STATUS_SUCCESS, 44},
        {KeyValueBasicInformation, 11, STATUS_BUFFER_TOO_SMALL, 30},
        {KeyValueBasicInformation, 12, STATUS_BUFFER_OVERFLOW, 30},
        {KeyValueBasicInformation, 30, STATUS_SUCCESS, 30},
        {KeyValuePartialInformation, 11, STATUS_BUFFER_TOO_SMALL, 16},
        {KeyValuePartialInformation, 12, STATUS_BUFFER_OVERFLOW, 16},
        {KeyValuePartialInformation, 16, STATUS_SUCCESS, 16},
    };
    RunOnMachine([&] {
        TheRegistry().SetDeviceValue(kInstancePath, u"RxReqSize", ULONG{512});
        HANDLE key = OpenHardwareKey(KEY_READ);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "class " << c.informationClass << ", length " << c.length);
            const Query query = QueryValue(key, u"RxReqSize", c.length, c.informationClass);
            EXPECT_EQ(query.status, c.status) << NtStatusName(query.status);
            EXPECT_EQ(query.resultLength, c.resultLength);
            // A buffer smaller than the fixed header must not be written at all.
            if (c.status == STATUS_BUFFER_TOO_SMALL) {
                EXPECT_TRUE(query.UntouchedFrom(0));
            }
        }
        // A size query without any buffer at all.
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"RxReqSize");
        ULONG needed = 0;
        // A null buffer of length 0 is how drivers ask for the size; needed receives the full
        // record size.
        EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, nullptr, 0, &needed), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(needed, 44u);
        EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    });
}

TEST(RegistryQuery, BasicAndPartialRecordsCarryTheNameOrTheDataRightAfterTheirHeaders)
{
    RunOnMachine([] {
        TheRegistry().SetDeviceValue(kInstancePath, u"CtlPollPeriod", ULONG{0xFFFFFFFF});
        HANDLE key = OpenHardwareKey(KEY_READ);

        // The basic record is a 12-byte header followed directly by the 26 name bytes, with no
        // data, so exactly 38 bytes are written.
        const Query basic = QueryValue(key, u"CtlPollPeriod", 12 + 26, KeyValueBasicInformation);
        EXPECT_EQ(basic.status, STATUS_SUCCESS);
        EXPECT_EQ(basic.Word(offsetof(KEY_VALUE_BASIC_INFORMATION, Type)), REG_DWORD);
        EXPECT_EQ(basic.Word(offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength)), 26u);
        EXPECT_EQ(std::memcmp(basic.buffer.data() + 12, u"CtlPollPeriod", 26), 0);
        EXPECT_TRUE(basic.UntouchedFrom(38));

        // The partial record puts the 4 data bytes directly after its 12-byte header and no name,
        // which is 16 bytes.
        const Query partial = QueryValue(key, u"CtlPollPeriod", 16, KeyValuePartialInformation);
        EXPECT_EQ(partial.status, STATUS_SUCCESS);
        EXPECT_EQ(partial.Word(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type)), REG_DWORD);
        EXPECT_EQ(partial.Word(offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength)), 4u);
        EXPECT_EQ(partial.Word(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data)), 0xFFFFFFFFu);
        EXPECT_TRUE(partial.UntouchedFrom(16));
        EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    });
}

TEST(RegistryQuery, MissingValueIsNameNotFoundAndLeavesTheBufferAlone)
{
    RunOnMachine([] {
        HANDLE key = OpenHardwareKey(KEY_ALL_ACCESS);
        // The length is ample, so only the missing value explains the failure.
        const Query query = QueryValue(key, u"TxKickThreshold", 64);
        EXPECT_EQ(query.status, STATUS_OBJECT_NAME_NOT_FOUND);
        // resultLength keeps QueryValue's starting value, so a missing value reports no size.
        EXPECT_EQ(query.resultLength, 0xFFFFFFFFu);
        EXPECT_TRUE(query.UntouchedFrom(0));
        EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    });
}

TEST(RegistryQuery, KeyOpenedForStandardRightsReadIsQueriedLikeThePortNameReader)
{
    RunOnMachine([] {
        TheRegistry().SetDeviceValue(kInstancePath, u"PortName", u"COM5");
        // STANDARD_RIGHTS_READ is enough to query values on the key.
        HANDLE key = OpenHardwareKey(STANDARD_RIGHTS_READ);
        // The port driver's size: the name with its NUL, its 256-byte buffer, 24.
        const Query query = QueryValue(key, u"PortName", 18 + 256 + 24);
        // "PortName" is 16 name bytes, so the data sits at 20 plus 16, which is 36, and holds 10
        // bytes: COM5 with its NUL.
        EXPECT_EQ(query.status, STATUS_SUCCESS);
        EXPECT_EQ(query.Word(offsetof(KEY_VALUE_FULL_INFORMATION, DataLength)), 10u);
        const ULONG dataOffset = query.Word(offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset));
        EXPECT_EQ(dataOffset, 36u);
        EXPECT_EQ(std::memcmp(query.buffer.data() + dataOffset, u"COM5", 10), 0);
        EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    });
}

// The second write differs only in case, so it replaces the data of the first value and keeps the
// stored name. A lowercase query then finds it and returns "PortName".
TEST(RegistryQuery, ValueNamesMatchWithoutCaseAndKeepTheCaseFirstWritten)
{
    RunOnMachine([] {
        sim::Registry& registry = TheRegistry();
        registry.SetDeviceValue(kInstancePath, u"PortName", u"COM5");
        registry.SetDeviceValue(kInstancePath, u"PORTNAME", u"COM7");
        const std::vector<sim::RegistryValue> values = registry.Values(sim::Registry::HardwareKeyPath(kInstancePath));
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(values[0].name, u"PortName");
        EXPECT_EQ(values[0].AsString(), u"COM7");

        HANDLE key = OpenHardwareKey(KEY_READ);
        const Query query = QueryValue(key, u"portname", 64, KeyValueBasicInformation);
        EXPECT_EQ(query.status, STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(query.buffer.data() + 12, u"PortName", 16), 0);
        EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    });
}

TEST(RegistryQuery, QueryAbovePassiveLevelStopsTheMachine)
{
    // The key is opened at PASSIVE_LEVEL, and only the query runs at DISPATCH_LEVEL, so the stop
    // comes from ZwQueryValueKey.
    ExpectStop(sim::rule::kIrqlTooHigh, [] {
        HANDLE key = OpenHardwareKey(KEY_READ);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        QueryValue(key, u"DebugLevel", 64);
    });
}

// The hardware key sits under Enum, then the instance path, then Device Parameters. It does not
// exist until the first IoOpenDeviceRegistryKey creates it. A value set after the first open is
// seen through a second, distinct handle.
TEST(DeviceRegistryKey, BoundDeviceOpensItsHardwareKeyMadeOnDemandWithValuesSetBeforehand)
{
    RunOnMachine([] {
        sim::Registry& registry = TheRegistry();
        const std::u16string hardwareKey = sim::Registry::HardwareKeyPath(kInstancePath);
        EXPECT_EQ(hardwareKey, u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_0547&PID_1002\\"
                               u"5&2A3C&0&1\\Device Parameters");
        EXPECT_FALSE(registry.KeyExists(hardwareKey));

        TestDevice pdo(true);
        HANDLE first = nullptr;
        ASSERT_EQ(IoOpenDeviceRegistryKey(pdo.device, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &first), STATUS_SUCCESS);
        EXPECT_TRUE(registry.KeyExists(hardwareKey));
        EXPECT_EQ(registry.PathOf(first), hardwareKey);

        registry.SetDeviceValue(kInstancePath, u"DebugLevel", ULONG{2});
        HANDLE second = nullptr;
        ASSERT_EQ(IoOpenDeviceRegistryKey(pdo.device, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &second), STATUS_SUCCESS);
        EXPECT_NE(first, second);
        EXPECT_TRUE(sim::Registry::LooksLikeRegistryHandle(first));
        EXPECT_TRUE(sim::Registry::LooksLikeRegistryHandle(second));
        EXPECT_FALSE(sim::Registry::LooksLikeRegistryHandle(&pdo));
        const Query query = QueryValue(second, u"DebugLevel", 64);
        EXPECT_EQ(query.status, STATUS_SUCCESS);
        // Reads DataOffset from the header, then reads the DWORD at that offset.
        EXPECT_EQ(query.Word(query.Word(offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset))), 2u);

        EXPECT_EQ(ZwClose(first), STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(second), STATUS_SUCCESS);
        EXPECT_EQ(registry.OpenHandleCount(), 0u);
    });
}

TEST(DeviceRegistryKey, DeviceUnknownToPlugAndPlayIsAnInvalidDeviceRequest)
{
    RunOnMachine([] {
        TestDevice unbound(false);
        // A sentinel that shows the failing open never writes the output handle.
        HANDLE key = reinterpret_cast<HANDLE>(0x1234);
        EXPECT_EQ(IoOpenDeviceRegistryKey(unbound.device, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key),
                  STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(key, reinterpret_cast<HANDLE>(0x1234));
        // A null device object fails with the same status.
        EXPECT_EQ(IoOpenDeviceRegistryKey(nullptr, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key),
                  STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(TheRegistry().OpenHandleCount(), 0u);
    });
}

TEST(DeviceRegistryKey, DriverKeyIsSeparateFromTheHardwareKeyAndOtherKeyTypesAreRefused)
{
    RunOnMachine([] {
        TestDevice pdo(true);
        HANDLE driverKey = nullptr;
        // The driver key has its own path, so a value written through it does not appear among the
        // device values.
        ASSERT_EQ(IoOpenDeviceRegistryKey(pdo.device, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &driverKey),
                  STATUS_SUCCESS);
        EXPECT_EQ(TheRegistry().PathOf(driverKey), sim::Registry::DriverKeyPath(kInstancePath));
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"DebugLevel");
        ULONG level = 7;
        EXPECT_EQ(ZwSetValueKey(driverKey, &name, 0, REG_DWORD, &level, sizeof(level)), STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(driverKey), STATUS_SUCCESS);
        EXPECT_EQ(TheRegistry().Value(sim::Registry::DriverKeyPath(kInstancePath), u"DebugLevel")->AsDword(), 7u);
        EXPECT_FALSE(TheRegistry().DeviceValue(kInstancePath, u"DebugLevel"));

        // 0, both flags together, and the unknown 8 are each refused; each test shows that exactly
        // one of the device or driver flags is accepted.
        for (ULONG type : {0u, PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_DRIVER, 8u}) {
            HANDLE key = nullptr;
            EXPECT_EQ(IoOpenDeviceRegistryKey(pdo.device, type, KEY_READ, &key), STATUS_INVALID_PARAMETER) << type;
        }
        EXPECT_EQ(TheRegistry().OpenHandleCount(), 0u);
    });
}

TEST(DeviceMap, SerialCommValueIsWrittenOverwrittenAndDeleted)
{
    RunOnMachine([] {
        sim::Registry& registry = TheRegistry();
        EXPECT_TRUE(registry.DeviceMapValues(u"SERIALCOMM").empty());

        // RTL_REGISTRY_DEVICEMAP makes the path relative to the device map. The 10 bytes include
        // the NUL after COM5.
        EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", kLinkName, REG_SZ,
                                        const_cast<char16_t*>(u"COM5"), 10),
                  STATUS_SUCCESS);
        using Map = std::map<std::u16string, std::u16string>;
        EXPECT_EQ(registry.DeviceMapValues(u"SERIALCOMM"), (Map{{kLinkName, u"COM5"}}));
        const auto stored = registry.Value(u"\\Registry\\Machine\\Hardware\\DeviceMap\\SERIALCOMM", kLinkName);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->type, REG_SZ);
        EXPECT_EQ(stored->data.size(), 10u);

        // The lowercase key name reaches the same SERIALCOMM key, and the value is overwritten
        // there.
        EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"serialcomm", kLinkName, REG_SZ,
                                        const_cast<char16_t*>(u"COM7"), 10),
                  STATUS_SUCCESS);
        EXPECT_EQ(registry.DeviceMapValues(u"SERIALCOMM"), (Map{{kLinkName, u"COM7"}}));

        EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", kLinkName), STATUS_SUCCESS);
        EXPECT_TRUE(registry.DeviceMapValues(u"SERIALCOMM").empty());
        // Deleting again, or deleting from a key that does not exist, reports
        // STATUS_OBJECT_NAME_NOT_FOUND.
        EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", kLinkName),
                  STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"PARALLEL PORTS", kLinkName),
                  STATUS_OBJECT_NAME_NOT_FOUND);
        // The Rtl helpers leave no handles open behind them.
        EXPECT_EQ(registry.OpenHandleCount(), 0u);
    });
}

TEST(DeviceMap, AbsolutePathsReachTheSameKeyAndOnlyTheLastKeyIsCreated)
{
    RunOnMachine([] {
        sim::Registry& registry = TheRegistry();
        ULONG one = 1;
        // A mixed-case absolute path reaches the same key as the device-map path, and the value
        // name is later matched without regard to case.
        EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, u"\\REGISTRY\\Machine\\Hardware\\DEVICEMAP\\SERIALCOMM",
                                        u"Probe", REG_DWORD, &one, sizeof(one)),
                  STATUS_SUCCESS);
        EXPECT_EQ(registry.Value(sim::Registry::DeviceMapPath(u"SERIALCOMM"), u"probe")->AsDword(), 1u);
        EXPECT_EQ(registry.SubKeys(u"\\Registry\\Machine\\Hardware\\DeviceMap"),
                  std::vector<std::u16string>{u"SERIALCOMM"});

        // A missing intermediate key makes the write fail, and the parent is not created either.
        EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"Missing\\Leaf", u"Probe", REG_DWORD, &one,
                                        sizeof(one)),
                  STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_FALSE(registry.KeyExists(sim::Registry::DeviceMapPath(u"Missing")));
        // An absolute path without a leading backslash is refused as bad syntax.
        EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, u"Registry\\Machine", u"Probe", REG_DWORD, &one,
                                        sizeof(one)),
                  STATUS_OBJECT_PATH_SYNTAX_BAD);
        // RTL_REGISTRY_MAXIMUM is not a valid relative-to value.
        EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_MAXIMUM, u"SERIALCOMM", u"Probe", REG_DWORD, &one, sizeof(one)),
                  STATUS_INVALID_PARAMETER);
    });
}

TEST(RegistryKeys, CreateOpenAndSetThroughHandlesAbsoluteAndRelative)
{
    RunOnMachine([] {
        UNICODE_STRING services = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services");
        UNICODE_STRING missing = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\zevvcom");
        UNICODE_STRING relative = RTL_CONSTANT_STRING(u"zevvcom");
        OBJECT_ATTRIBUTES attributes;
        HANDLE key = nullptr;

        InitializeObjectAttributes(&attributes, &missing, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_OBJECT_NAME_NOT_FOUND);

        HANDLE parent = nullptr;
        InitializeObjectAttributes(&attributes, &services, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        ASSERT_EQ(ZwOpenKey(&parent, KEY_ALL_ACCESS, &attributes), STATUS_SUCCESS);
        // The name is resolved relative to the parent handle, so the key is created under
        // Services.
        InitializeObjectAttributes(&attributes, &relative, OBJ_CASE_INSENSITIVE, parent, nullptr);
        ULONG disposition = 0;
        ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition),
                  STATUS_SUCCESS);
        EXPECT_EQ(disposition, ULONG{REG_CREATED_NEW_KEY});
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"Start");
        ULONG start = 3;
        EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &start, sizeof(start)), STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);

        // Creating the same key again opens it and reports REG_OPENED_EXISTING_KEY.
        ASSERT_EQ(ZwCreateKey(&key, KEY_READ, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition),
                  STATUS_SUCCESS);
        EXPECT_EQ(disposition, ULONG{REG_OPENED_EXISTING_KEY});
        EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_SUCCESS);
        // A value that is already gone cannot be deleted a second time.
        EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(parent), STATUS_SUCCESS);

        // The key outlives its handles, and only the deleted value is gone.
        EXPECT_TRUE(TheRegistry().KeyExists(sim::View(missing)));
        EXPECT_FALSE(TheRegistry().Value(sim::View(missing), u"Start"));
    });
}

TEST(RegistryKeys, ClosingAnUnknownOrAlreadyClosedHandleIsAnInvalidHandle)
{
    RunOnMachine([] {
        HANDLE key = OpenHardwareKey(KEY_READ);
        EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
        // Once closed, a handle is unknown, as are nullptr and a pointer that was never a registry
        // handle.
        EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);
        EXPECT_EQ(ZwClose(nullptr), STATUS_INVALID_HANDLE);
        int notAHandle = 0;
        EXPECT_EQ(ZwClose(&notAHandle), STATUS_INVALID_HANDLE);
        // Queries through the closed handle are refused as well.
        const Query query = QueryValue(key, u"PortName", 64);
        EXPECT_EQ(query.status, STATUS_INVALID_HANDLE);
    });
}

TEST(RegistryKeys, HandleLeftOpenAtShutdownStopsTheMachineNamingTheKey)
{
    sim::Machine machine(sim::MachineOptions::ForTest());
    // The key handle is never closed, so the leak check at shutdown stops the run. The report must
    // name the key path and the call that opened it.
    const sim::RunResult result = machine.Run([] { OpenHardwareKey(STANDARD_RIGHTS_READ); });
    ASSERT_TRUE(result.stopped);
    EXPECT_EQ(result.report.rule, sim::rule::kRegistryHandleLeak);
    EXPECT_NE(result.report.message.find("Device Parameters"), std::string::npos) << result.report.message;
    EXPECT_NE(result.report.message.find("IoOpenDeviceRegistryKey"), std::string::npos) << result.report.message;
}

TEST(RegistryService, DeviceValueOverloadsStoreTheirTypeAndBytes)
{
    struct Case {
        const char* what;
        std::u16string name;
        ULONG type;
        std::vector<UCHAR> data;
    };
    // Three bytes, so it cannot be read as a DWORD.
    const std::vector<UCHAR> binary = {0xAA, 0xBB, 0xCC};
    RunOnMachine([&] {
        sim::Registry& registry = TheRegistry();
        // The ULONG overload stores REG_DWORD in little-endian order: 0x01020304 becomes 04 03 02
        // 01.
        registry.SetDeviceValue(kInstancePath, u"RxPollPeriod", ULONG{0x01020304});
        // The string overload stores REG_SZ with the terminating NUL, which is 10 bytes for COM5.
        registry.SetDeviceValue(kInstancePath, u"PortName", u"COM5");
        registry.SetDeviceValue(kInstancePath, u"Blob", binary);
        // The typed overload stores the bytes exactly as given: 8 bytes, with no NUL.
        registry.SetDeviceValue(kInstancePath, u"Bare", REG_SZ, BytesOf(u"COM9"));
        const Case cases[] = {
            {"dword", u"RxPollPeriod", REG_DWORD, {0x04, 0x03, 0x02, 0x01}},
            {"string", u"PortName", REG_SZ, BytesOf(std::u16string_view(u"COM5", 5))},
            {"binary", u"Blob", REG_BINARY, binary},
            {"typed bytes as given", u"Bare", REG_SZ, BytesOf(u"COM9")},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const auto value = registry.DeviceValue(kInstancePath, c.name);
            ASSERT_TRUE(value);
            EXPECT_EQ(value->type, c.type);
            EXPECT_EQ(value->data, c.data);
        }
        // AsString reads COM9 even though the stored bytes carry no terminator.
        EXPECT_EQ(registry.DeviceValue(kInstancePath, u"Bare")->AsString(), u"COM9");
        // Three bytes of REG_BINARY give no DWORD.
        EXPECT_FALSE(registry.DeviceValue(kInstancePath, u"Blob")->AsDword());
    });
}
