// The pty bridge on a real pseudo-terminal with a fake port: bytes both
// ways through the link, the slave's settings applied, the slave opened
// again, and a writer held back instead of buffered.
#include "fake_serial_port.h"
#include "front_end_pump.h"
#include "pty_bridge.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <termios.h>
#include <unistd.h>

using namespace frontend;
using frontendtest::FakeSerialPort;
using frontendtest::PumpUntil;

namespace {

// A folder of the test's own for the link.
struct LinkFolder {
    // mkdtemp replaces the XXXXXX in pattern in place and returns that buffer, so path must copy
    // it before the array goes out of scope.
    LinkFolder()
    {
        char pattern[] = "/tmp/pty_bridge_test.XXXXXX";
        path = ::mkdtemp(pattern);
    }
    // remove_all takes the link away along with the folder.
    ~LinkFolder() { std::filesystem::remove_all(path); }
    std::string Link() const { return path + "/COM5"; }
    std::string path;
};

// O_NOCTTY keeps the slave from becoming the test's controlling terminal. O_NONBLOCK makes a full
// terminal refuse writes with EAGAIN instead of blocking, which the held-back test relies on.
int OpenSlave(const std::string& link)
{
    return ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
}

// Reads what one nonblocking read gives. An error (such as EAGAIN when nothing waits) or end of
// file yields an empty string, so callers can keep appending.
std::string ReadSome(int fd)
{
    char buffer[256];
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

}  // namespace

TEST(PtyBridge, BytesPassBothWaysThroughTheLinkAndTheSlaveCanBeOpenedAgain)
{
    LinkFolder folder;
    FakeSerialPort port;
    PtyBridge bridge(port, folder.Link());
    // The link points at the pseudo-terminal's slave device that the bridge reports.
    EXPECT_EQ(std::filesystem::read_symlink(folder.Link()), bridge.SlavePath());
    // A second round shows that a slave closed and noticed by the bridge is seen again when it is
    // reopened.
    for (int round = 0; round < 2; ++round) {
        const int slave = OpenSlave(folder.Link());
        ASSERT_GE(slave, 0);
        ASSERT_TRUE(PumpUntil(bridge, [&] { return bridge.SlaveOpen(); }));
        ASSERT_EQ(::write(slave, "ping", 4), 4);
        std::uint8_t taken[8] = {};
        ASSERT_TRUE(PumpUntil(bridge, [&] { return bridge.TakeForPort(taken) == 4; }));
        EXPECT_EQ(std::string(taken, taken + 4), "ping");
        bridge.FromPort(std::vector<std::uint8_t>{'p', 'o', 'n', 'g'});
        std::string echoed;
        // Polling the slave as well wakes the pump when the reply arrives. echoed accumulates
        // across partial reads.
        ASSERT_TRUE(PumpUntil(
            bridge, [&] { return (echoed += ReadSome(slave)) == "pong"; }, {pollfd{slave, POLLIN, 0}}));
        ::close(slave);
        // The bridge must see the close before the next round opens the slave again.
        ASSERT_TRUE(PumpUntil(bridge, [&] { return !bridge.SlaveOpen(); }));
    }
}

TEST(PtyBridge, BytesFromThePortWhileNoProgramHasTheSlaveOpenAreNotKeptForTheNext)
{
    LinkFolder folder;
    FakeSerialPort port;
    PtyBridge bridge(port, folder.Link());
    // One Service with no slave open, so "old" arrives while nothing has the terminal. Reading
    // until 3 bytes and expecting exactly "new" shows "old" was never queued ahead of it.
    bridge.Service();
    bridge.FromPort(std::vector<std::uint8_t>{'o', 'l', 'd'});
    const int slave = OpenSlave(folder.Link());
    ASSERT_TRUE(PumpUntil(bridge, [&] { return bridge.SlaveOpen(); }));
    bridge.FromPort(std::vector<std::uint8_t>{'n', 'e', 'w'});
    std::string got;
    ASSERT_TRUE(PumpUntil(
        bridge, [&] { return (got += ReadSome(slave)).size() >= 3; }, {pollfd{slave, POLLIN, 0}}));
    EXPECT_EQ(got, "new");
    ::close(slave);
}

TEST(PtyBridge, SpeedStopBitsAndFlowControlMadeOnTheSlaveAreAppliedToThePort)
{
    LinkFolder folder;
    FakeSerialPort port;
    PtyBridge bridge(port, folder.Link());
    const int slave = OpenSlave(folder.Link());
    termios attributes{};
    ASSERT_EQ(::tcgetattr(slave, &attributes), 0);
    cfsetspeed(&attributes, B115200);
    // Seven data bits and odd parity are asked for too, yet expected leaves those fields at the
    // PortSettings defaults, for the reason noted below.
    attributes.c_cflag = (attributes.c_cflag & ~CSIZE) | CS7 | PARENB | PARODD | CSTOPB | CRTSCTS;
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &attributes), 0);
    // Linux's pty keeps every character 8 bits without parity, whatever a
    // program asks: those two cannot reach the port this way.
    PortSettings expected;
    expected.baudRate = 115200;
    expected.stopBits = StopBits::Two;
    expected.outbound = FlowControl::Hardware;
    expected.inbound = FlowControl::Hardware;
    ASSERT_TRUE(PumpUntil(bridge, [&] { return port.settings == expected; }));
    // One tcsetattr must reach the port through exactly one Apply, not one per pump round.
    EXPECT_EQ(port.applied, 1);
    ::close(slave);
}

TEST(PtyBridge, TermiosMapsOntoPortSettings)
{
    // Each case sets only the flags under test at 9600 baud. With CMSPAR, PARODD gives mark parity
    // and its absence gives space. IXON and IXOFF each turn on XonXoff for one direction.
    struct Case {
        tcflag_t cflag;
        tcflag_t iflag;
        PortSettings expected;
    };
    const Case cases[] = {
        {CS8, 0, {9600, 8, Parity::None, StopBits::One, FlowControl::None, FlowControl::None}},
        {CS5 | CSTOPB, 0, {9600, 5, Parity::None, StopBits::Two, FlowControl::None, FlowControl::None}},
        {CS6 | PARENB, 0, {9600, 6, Parity::Even, StopBits::One, FlowControl::None, FlowControl::None}},
        {CS7 | PARENB | CMSPAR | PARODD, 0, {9600, 7, Parity::Mark, StopBits::One, FlowControl::None, FlowControl::None}},
        {CS8 | PARENB | CMSPAR, 0, {9600, 8, Parity::Space, StopBits::One, FlowControl::None, FlowControl::None}},
        {CS8, IXON, {9600, 8, Parity::None, StopBits::One, FlowControl::XonXoff, FlowControl::None}},
        {CS8, IXOFF, {9600, 8, Parity::None, StopBits::One, FlowControl::None, FlowControl::XonXoff}},
    };
    for (const Case& c : cases) {
        termios attributes{};
        attributes.c_cflag = c.cflag;
        attributes.c_iflag = c.iflag;
        cfsetspeed(&attributes, B9600);
        // The streamed flags name the failing case.
        EXPECT_EQ(SettingsFromTermios(attributes), c.expected) << std::hex << c.cflag << " " << c.iflag;
    }
}

TEST(PtyBridge, AWriterFasterThanThePortIsHeldBackInTheTerminalNotBuffered)
{
    LinkFolder folder;
    FakeSerialPort port;
    PtyBridge bridge(port, folder.Link());
    const int slave = OpenSlave(folder.Link());
    ASSERT_TRUE(PumpUntil(bridge, [&] { return bridge.SlaveOpen(); }));
    // The port takes nothing: the slave's writes must end up refused.
    const std::string block(1024, 'w');
    std::size_t written = 0;
    bool heldBack = false;
    // Each pump round writes another 1024 bytes. written counts what the terminal accepted, and
    // the loop ends at the first EAGAIN.
    ASSERT_TRUE(PumpUntil(bridge, [&] {
        const ssize_t done = ::write(slave, block.data(), block.size());
        written += done > 0 ? static_cast<std::size_t>(done) : 0;
        heldBack = done < 0 && errno == EAGAIN;
        return heldBack;
    }));
    // The first watch is taken as the terminal's. An empty watch list also passes.
    EXPECT_FALSE(bridge.Watches().empty() ? false : (bridge.Watches()[0].events & POLLIN) != 0)
        << "a full bridge stops watching the terminal for input";
    std::vector<std::uint8_t> taken(written);
    std::size_t total = 0;
    ASSERT_TRUE(PumpUntil(bridge, [&] {
        // subspan(total) lets each call fill only the part not yet taken, so every accepted byte
        // must come out in order.
        total += bridge.TakeForPort(std::span(taken).subspan(total));
        return total == written;
    }));
    EXPECT_EQ(std::count(taken.begin(), taken.end(), 'w'), static_cast<std::ptrdiff_t>(written)) << "nothing lost";
    ::close(slave);
}

TEST(PtyBridge, RefusesToReplaceAFileThatIsNotALink)
{
    LinkFolder folder;
    // A regular file stands where the link would go. The constructor must throw and leave the
    // file's text as it was.
    std::ofstream(folder.Link()) << "keep me";
    FakeSerialPort port;
    EXPECT_THROW(PtyBridge(port, folder.Link()), std::system_error);
    std::ifstream kept(folder.Link());
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "keep me");
}
