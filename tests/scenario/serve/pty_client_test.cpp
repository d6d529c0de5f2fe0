// `vcomsim serve`'s pty bridge from a termios client, as picocom or any
// serial program uses a tty: echo through the loopback plug, settings that
// reach the converter, the terminal opened again and again, and a writer
// faster than the line held back without losing a byte.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// Generous: the machine shares its processors with other test runs.
constexpr auto kBound = std::chrono::seconds(30);

// vcomsim serving one converter's COM5 through a pty linked in a folder of
// the test's own; stopped with SIGINT, as by Ctrl-C.
class ServedPty {
public:
    explicit ServedPty(const std::string& converterKeys = "")
    {
        char pattern[] = "/tmp/vcomsim_pty_test.XXXXXX";
        folder_ = ::mkdtemp(pattern);
        link_ = folder_ + "/COM5";
        trace_ = folder_ + "/trace.txt";
        const std::string config = folder_ + "/serve.json";
        std::ofstream(config) << R"({"devices": [{"name": "serial", "model": "converter", "farEnd": "loopbackPlug", )"
                              << converterKeys << R"("registry": {"PortName": "COM5", "EndPointCaps": 2}, )"
                              << R"("drivers": {"function": "zevusbdv", "upperFilters": ["zevvcom"]}, )"
                              << R"("serve": {"pty": {"link": ")" << link_ << R"("}}}]})";
        const std::string output = folder_ + "/output.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (output + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::vector<std::string> arguments = {VCOMSIM,     "serve", "--quiet", "--config", config, "--trace-kind",
                                              "bus",       "--trace-file", trace_};
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        started_ = posix_spawn(&pid_, VCOMSIM, &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        // Serving has begun when the link is there.
        const auto deadline = Clock::now() + kBound;
        while (started_ && !std::filesystem::is_symlink(link_) && Clock::now() < deadline && Running()) {
            std::this_thread::yield();
        }
    }
    ~ServedPty()
    {
        if (pid_ > 0 && Running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::filesystem::remove_all(folder_);
    }
    bool Serving() const { return started_ && std::filesystem::is_symlink(link_); }
    const std::string& Link() const { return link_; }

    // SIGINT; the exit status, or -1 when it did not end in time.
    int Stop()
    {
        ::kill(pid_, SIGINT);
        const auto deadline = Clock::now() + kBound;
        int status = 0;
        while (Clock::now() < deadline) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::yield();
        }
        return -1;
    }
    std::string Trace() const
    {
        std::ifstream file(trace_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    std::string Output() const
    {
        std::ifstream out(folder_ + "/output.txt");
        std::ifstream err(folder_ + "/output.txt.err");
        std::stringstream text;
        text << out.rdbuf() << err.rdbuf();
        return text.str();
    }

private:
    bool Running() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    std::string folder_;
    std::string link_;
    std::string trace_;
    pid_t pid_ = -1;
    bool started_ = false;
};

// Opens the terminal raw, as a serial program does.
int OpenRaw(const std::string& path, speed_t speed = B115200, tcflag_t extra = 0)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) {
        return fd;
    }
    termios attributes{};
    ::tcgetattr(fd, &attributes);
    cfmakeraw(&attributes);
    cfsetspeed(&attributes, speed);
    attributes.c_cflag |= CLOCAL | CREAD | extra;
    ::tcsetattr(fd, TCSANOW, &attributes);
    return fd;
}

// Reads `count` bytes, waiting for each in poll(2) within the bound.
Bytes ReadExactly(int fd, std::size_t count)
{
    Bytes got;
    const auto deadline = Clock::now() + kBound;
    while (got.size() < count && Clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) {
            continue;
        }
        unsigned char buffer[4096];
        const ssize_t n = ::read(fd, buffer, std::min(sizeof(buffer), count - got.size()));
        if (n > 0) {
            got.insert(got.end(), buffer, buffer + n);
        }
    }
    return got;
}

Bytes AllByteValues(std::size_t times)
{
    Bytes bytes;
    for (std::size_t round = 0; round < times; ++round) {
        for (int value = 0; value < 256; ++value) {
            bytes.push_back(static_cast<unsigned char>(value));
        }
    }
    return bytes;
}

}  // namespace

TEST(ServePty, EveryByteValueEchoesThroughTheLoopbackPlugAndTheTerminalOpensAgain)
{
    ServedPty served;
    ASSERT_TRUE(served.Serving()) << served.Output();
    for (int round = 0; round < 3; ++round) {
        const int fd = OpenRaw(served.Link());
        ASSERT_GE(fd, 0);
        const Bytes sent = AllByteValues(2);
        ASSERT_EQ(::write(fd, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
        EXPECT_EQ(ReadExactly(fd, sent.size()), sent) << "round " << round;
        ::close(fd);
    }
    EXPECT_EQ(served.Stop(), 0) << served.Output();
}

TEST(ServePty, ASpeedAndStopBitsSetOnTheTerminalReachTheConverter)
{
    ServedPty served;
    ASSERT_TRUE(served.Serving()) << served.Output();
    const int fd = OpenRaw(served.Link(), B19200, CSTOPB);
    ASSERT_GE(fd, 0);
    // Once the echo is back the settings were applied: the bridge applies
    // them before it moves the data written after them.
    const Bytes sent = {'s', 'e', 't'};
    ASSERT_EQ(::write(fd, sent.data(), sent.size()), 3);
    EXPECT_EQ(ReadExactly(fd, sent.size()), sent);
    ::close(fd);
    EXPECT_EQ(served.Stop(), 0) << served.Output();
    // The converter's line-settings command: 19200 baud (code 1), 8 data
    // bits, 2 stop bits.
    EXPECT_NE(served.Trace().find("data 00 0d"), std::string::npos) << served.Trace().substr(0, 4000);
}

TEST(ServePty, AWriterFasterThanTheBusIsHeldBackWithoutLosingAByte)
{
    // The port moves at most some 600 KiB a second each way on a
    // full-speed bus: the writer is far faster. With RTS/CTS set on the
    // terminal the converter holds its transmitter while its receiver is
    // full, so nothing overruns on the way back either.
    ServedPty served;
    ASSERT_TRUE(served.Serving()) << served.Output();
    const int fd = OpenRaw(served.Link(), B115200, CRTSCTS);
    ASSERT_GE(fd, 0);
    const Bytes sent = AllByteValues(384);  // 96 KiB
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < sent.size()) {
            const ssize_t n = ::write(fd, sent.data() + done, sent.size() - done);
            if (n <= 0) {
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    });
    const Bytes back = ReadExactly(fd, sent.size());
    writer.join();
    ::close(fd);
    EXPECT_EQ(back.size(), sent.size());
    EXPECT_TRUE(back == sent) << "the data came back changed";
    EXPECT_EQ(served.Stop(), 0) << served.Output();
}
