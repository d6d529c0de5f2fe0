// The port's settings and status as an application reaches them through
// the serial API on a handle of the COM port.
#include "control_test_bench.h"

#include "win32/windows.h"

#include <gtest/gtest.h>

using namespace simtest;
using namespace vcomtest;

namespace {

// Builds the device path as the `\\.\` prefix followed by the bench's default port name for
// `usbPort`, casting each UTF-16 unit to `char`, so the name is expected to be plain ASCII. It
// opens the port for reading and writing with share mode 0. Callers assert against
// INVALID_HANDLE_VALUE.
HANDLE OpenPort(int usbPort = 1)
{
    std::string path = "\\\\.\\";
    for (char16_t c : VcomBench::DefaultPortName(usbPort)) {
        path += static_cast<char>(c);
    }
    return win32::CreateFile(path, win32::GENERIC_READ | win32::GENERIC_WRITE, 0, nullptr, win32::OPEN_EXISTING, 0,
                             nullptr);
}

}  // namespace

// The DCB's settings reach the converter's firmware in its line command;
// settings the port refuses leave the earlier ones in force.
TEST(SerialApi, CommStateReachesTheConverterAndARefusedStateLeavesTheLastOne)
{
    RunOnMachine([] {
        ControlBench bench(1);
        HANDLE port = OpenPort();
        ASSERT_NE(port, win32::INVALID_HANDLE_VALUE);
        win32::DCB dcb{};
        dcb.DCBlength = sizeof(dcb);
        ASSERT_TRUE(win32::GetCommState(port, &dcb));
        // Before any change the port reports 115200 baud with 8 data bits.
        EXPECT_EQ(dcb.BaudRate, 115200u);
        EXPECT_EQ(dcb.ByteSize, 8);
        dcb.BaudRate = 9600;
        dcb.ByteSize = 7;
        dcb.Parity = win32::EVENPARITY;
        dcb.StopBits = win32::TWOSTOPBITS;
        // CTS output flow together with RTS handshake is what the firmware's single rtsCtsFlow
        // flag is checked against below.
        dcb.fOutxCtsFlow = 1;
        dcb.fRtsControl = win32::RTS_CONTROL_HANDSHAKE;
        ASSERT_TRUE(win32::SetCommState(port, &dcb)) << win32::GetLastError();
        // The firmware's line state is read right after SetCommState returned, so the line command
        // has already reached the converter by then.
        const usbdevices::LineSettings& line = bench.converter->Firmware().line;
        EXPECT_EQ(line.baudRate, 9600u);
        EXPECT_EQ(line.dataBits, 7);
        EXPECT_EQ(line.stopBits, 2);
        EXPECT_EQ(line.parity, usbdevices::Parity::Even);
        EXPECT_TRUE(line.rtsCtsFlow);

        // The accepted DCB with only the baud changed to 57600, which the port refuses with
        // ERROR_INVALID_PARAMETER.
        win32::DCB refused = dcb;
        refused.BaudRate = 57600;
        EXPECT_FALSE(win32::SetCommState(port, &refused));
        EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_PARAMETER);
        win32::DCB now{};
        now.DCBlength = sizeof(now);
        // Reading back shows the whole earlier DCB still in force, parity and RTS control
        // included, not just the baud.
        ASSERT_TRUE(win32::GetCommState(port, &now));
        EXPECT_EQ(now.BaudRate, 9600u);
        EXPECT_EQ(now.Parity, win32::EVENPARITY);
        EXPECT_EQ(now.fRtsControl, static_cast<win32::DWORD>(win32::RTS_CONTROL_HANDSHAKE));
        // The converter also stays at 9600.
        EXPECT_EQ(bench.converter->Firmware().line.baudRate, 9600u);
        EXPECT_TRUE(win32::CloseHandle(port));
    });
}

TEST(SerialApi, PropertiesAndQueueSizesAsTheApplicationSeesThem)
{
    RunOnMachine([] {
        ControlBench bench;
        HANDLE port = OpenPort();
        ASSERT_NE(port, win32::INVALID_HANDLE_VALUE);
        // The port asks for 1024 receive and 2048 transmit bytes. Below, the transmit size is
        // taken while the receive queue stays at VCOM_DEFAULT_QUEUE_SIZE.
        ASSERT_TRUE(win32::SetupComm(port, 1024, 2048));
        win32::COMMPROP properties{};
        ASSERT_TRUE(win32::GetCommProperties(port, &properties));
        // The settable-baud mask is compared as one whole value.
        EXPECT_EQ(properties.dwSettableBaud, 0x00026B60u);
        EXPECT_EQ(properties.dwMaxBaud, static_cast<win32::DWORD>(SERIAL_BAUD_115200));
        EXPECT_EQ(properties.dwCurrentTxQueue, 2048u);
        EXPECT_EQ(properties.dwCurrentRxQueue, VCOM_DEFAULT_QUEUE_SIZE);
        // Preset to a nonzero value, so the check below proves ClearCommError wrote zero.
        win32::DWORD errors = 1;
        win32::COMSTAT status{};
        EXPECT_TRUE(win32::ClearCommError(port, &errors, &status));
        EXPECT_EQ(errors, 0u);
        EXPECT_EQ(status.cbInQue, 0u);
        EXPECT_TRUE(win32::EscapeCommFunction(port, win32::SETBREAK)) << "a break the device cannot send succeeds";
        EXPECT_TRUE(win32::CloseHandle(port));
    });
}
