// The application's registry reading, on the SERIALCOMM device map as serial
// drivers fill it: finding the COM ports and opening one by what it lists.
#include "test_device.h"

#include "sim/registry.h"

#include <map>

using namespace simtest;
using namespace w32test;
using namespace win32;

namespace {

constexpr char kSerialComm[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

// What a serial driver writes while its port is started: the port's device
// name as the value name, its DOS name as the data.
class PublishedPort {
public:
    PublishedPort(std::u16string device, std::u16string portName) : device_(std::move(device))
    {
        const auto length = static_cast<ULONG>((portName.size() + 1) * sizeof(char16_t));
        EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", device_.c_str(), REG_SZ,
                                        portName.data(), length),
                  STATUS_SUCCESS);
    }
    ~PublishedPort() { RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", device_.c_str()); }
    PublishedPort(const PublishedPort&) = delete;
    PublishedPort& operator=(const PublishedPort&) = delete;

private:
    std::u16string device_;
};

// Every value of the key as name -> data, the way applications list ports.
std::map<std::string, std::string> ListValues(HKEY key)
{
    std::map<std::string, std::string> values;
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD nameLength = sizeof(name);
        BYTE data[256];
        DWORD dataSize = sizeof(data);
        DWORD type = 0;
        const LONG result = RegEnumValue(key, index, name, &nameLength, nullptr, &type, data, &dataSize);
        if (result == ERROR_NO_MORE_ITEMS) {
            return values;
        }
        EXPECT_EQ(result, ERROR_SUCCESS);
        EXPECT_EQ(type, REG_SZ);
        EXPECT_EQ(nameLength, std::strlen(name));
        EXPECT_EQ(data[dataSize - 1], 0);  // the NUL comes along
        values[std::string(name, nameLength)] = reinterpret_cast<const char*>(data);
    }
}

}  // namespace

TEST(Win32Registry, ThePortsListedInSerialcommOpen)
{
    RunOnMachine([] {
        TestDevice device;
        PublishedPort first(u"\\Device\\Serial0", u"COM1");
        PublishedPort second(device.interfaceLink, u"COM5");

        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSerialComm, 0, KEY_READ, &key), ERROR_SUCCESS);
        const std::map<std::string, std::string> expected = {
            {"\\Device\\Serial0", "COM1"},
            {sim::ToUtf8(device.interfaceLink), "COM5"},
        };
        EXPECT_EQ(ListValues(key), expected);
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

        HANDLE port = CreateFile("\\\\.\\" + expected.at(sim::ToUtf8(device.interfaceLink)), GENERIC_READ, 0,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(CloseHandle(port));
    });
}

TEST(Win32Registry, AValueIsReadByName)
{
    RunOnMachine([] {
        PublishedPort published(u"\\Device\\Serial0", u"COM1");
        HKEY hardware = nullptr;
        HKEY key = nullptr;
        // Names compare without case; keys open below other keys.
        ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "hardware", 0, KEY_READ, &hardware), ERROR_SUCCESS);
        ASSERT_EQ(RegOpenKeyEx(hardware, "DeviceMap\\SerialComm", 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
        EXPECT_EQ(RegCloseKey(hardware), ERROR_SUCCESS);

        DWORD type = 0;
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueEx(key, "\\device\\serial0", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, REG_SZ);
        EXPECT_EQ(size, 5u);
        char data[8] = {};
        size = sizeof(data);
        EXPECT_EQ(RegQueryValueEx(key, "\\Device\\Serial0", nullptr, nullptr, reinterpret_cast<LPBYTE>(data), &size),
                  ERROR_SUCCESS);
        EXPECT_STREQ(data, "COM1");
        EXPECT_EQ(size, 5u);
        EXPECT_EQ(RegQueryValueEx(key, "\\Device\\Serial9", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    });
}

// A buffer too small for the name or the data: ERROR_MORE_DATA, with the size
// the data needs, and the buffer left alone.
TEST(Win32Registry, ShortBuffersAskForMore)
{
    RunOnMachine([] {
        PublishedPort published(u"\\Device\\Serial0", u"COM12");
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSerialComm, 0, KEY_READ, &key), ERROR_SUCCESS);
        char data[4] = {'x', 'x', 'x', 'x'};
        DWORD size = sizeof(data);
        EXPECT_EQ(RegQueryValueEx(key, "\\Device\\Serial0", nullptr, nullptr, reinterpret_cast<LPBYTE>(data), &size),
                  ERROR_MORE_DATA);
        EXPECT_EQ(size, 6u);
        EXPECT_EQ(std::string(data, 4), "xxxx");

        char name[8];
        DWORD nameLength = sizeof(name);
        size = 0;
        EXPECT_EQ(RegEnumValue(key, 0, name, &nameLength, nullptr, nullptr, nullptr, &size), ERROR_MORE_DATA);
        nameLength = 16;
        char longer[16];
        EXPECT_EQ(RegEnumValue(key, 0, longer, &nameLength, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(nameLength, 15u);
        EXPECT_EQ(size, 6u);
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    });
}

TEST(Win32Registry, MissingKeysAndBadHandlesAreReported)
{
    RunOnMachine([] {
        HKEY key = nullptr;
        // No serial driver has started: the device map has no SERIALCOMM key.
        EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSerialComm, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSerialComm, 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
        const HKEY bogus = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x1234));
        EXPECT_EQ(RegOpenKeyEx(bogus, "HARDWARE", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueEx(bogus, "x", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);

        ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "HARDWARE", 0, KEY_READ, &key), ERROR_SUCCESS);
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
        EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegEnumValue(key, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
    });
}

// A key an application never closes is a leak the machine reports at
// shutdown, as it does for drivers' keys.
TEST(Win32Registry, AKeyLeftOpenIsReportedAtShutdown)
{
    ExpectStop(sim::rule::kRegistryHandleLeak, [] {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "HARDWARE", 0, KEY_READ, &key), ERROR_SUCCESS);
    });
}
