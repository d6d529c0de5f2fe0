// Echo through `vcomsim serve`'s front ends, beside a Linux pty pair: round-
// trip latency and throughput for 64-byte and 4 KiB writes, through the pty
// bridge and the RFC 2217 server of a converter with a loopback plug, each
// as a ratio to the same echo through a bare pty pair whose far side a
// thread echoes; then a long stream both ways at once through each, as a
// ratio to the bus's rate (what serve can give at most) and to the pty pair.
//
//     build/bench/serve_echo_bench [--high-speed]
//
// It starts vcomsim itself (the one built beside it) on a configuration of
// its own, and stops it with SIGINT at the end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

constexpr auto kBound = std::chrono::seconds(60);
constexpr std::size_t kStreamBytes = 256 * 1024;
constexpr std::size_t kLongStreamBytes = 4 * 1024 * 1024;

// One way to a looped-back serial line: bytes written come back.
struct EchoPath {
    std::string name;
    std::function<void(const unsigned char*, std::size_t)> write;
    std::function<std::size_t(unsigned char*, std::size_t)> read;  // waits up to 100 ms; 0 for nothing
};

std::size_t ReadWithin(int fd, unsigned char* buffer, std::size_t size)
{
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) {
        return 0;
    }
    const ssize_t got = ::read(fd, buffer, size);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

void WriteAll(int fd, const unsigned char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done <= 0) {
            return;
        }
        data += done;
        size -= static_cast<std::size_t>(done);
    }
}

bool ReadExactly(EchoPath& path, std::size_t size)
{
    Bytes buffer(std::max<std::size_t>(size, 1));
    std::size_t got = 0;
    const auto deadline = Clock::now() + kBound;
    while (got < size && Clock::now() < deadline) {
        got += path.read(buffer.data() + got, size - got);
    }
    return got == size;
}

// Telnet data with the server's own commands taken out; the bench's data
// never holds 255, so a 255 always starts a command.
class TelnetStripper {
public:
    std::size_t Strip(unsigned char* data, std::size_t size)
    {
        std::size_t kept = 0;
        for (std::size_t index = 0; index < size; ++index) {
            const unsigned char byte = data[index];
            switch (state_) {
            case 0:
                if (byte == 255) {
                    state_ = 1;
                } else {
                    data[kept++] = byte;
                }
                break;
            case 1:
                state_ = byte == 250 ? 3 : (byte >= 251 ? 2 : 0);
                break;
            case 2:
                state_ = 0;
                break;
            case 3:
                state_ = byte == 255 ? 4 : 3;
                break;
            case 4:
                state_ = byte == 240 ? 0 : 3;
                break;
            }
        }
        return kept;
    }

private:
    int state_ = 0;
};

// Raw, with RTS/CTS so that the converter's receiver holds its transmitter
// back rather than overrun.
int OpenRawTerminal(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    termios attributes{};
    ::tcgetattr(fd, &attributes);
    cfmakeraw(&attributes);
    attributes.c_cflag |= CRTSCTS;
    cfsetspeed(&attributes, B115200);
    ::tcsetattr(fd, TCSANOW, &attributes);
    return fd;
}

struct Measurement {
    double latencyMicroseconds = 0;  // median round trip
    double throughput = 0;           // bytes per second, each way
};

// A writer thread sends `total` bytes in blocks while this one reads them
// back: bytes per second each way, 0 when they did not all come back.
double StreamThroughput(EchoPath& path, const Bytes& block, std::size_t total)
{
    const std::size_t size = block.size();
    const auto start = Clock::now();
    std::thread writer([&] {
        for (std::size_t sent = 0; sent < total; sent += size) {
            path.write(block.data(), size);
        }
    });
    const bool back = ReadExactly(path, total / size * size);
    writer.join();
    return back ? static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - start).count() : 0;
}

Measurement Measure(EchoPath& path, std::size_t size)
{
    Bytes block(size);
    for (std::size_t index = 0; index < size; ++index) {
        block[index] = static_cast<unsigned char>(index % 251);
    }
    Measurement result;
    const int rounds = size <= 64 ? 200 : 40;
    std::vector<double> trips;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        path.write(block.data(), size);
        if (!ReadExactly(path, size)) {
            std::fprintf(stderr, "%s: the echo did not come back\n", path.name.c_str());
            return result;
        }
        trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(trips.begin(), trips.end());
    result.latencyMicroseconds = trips[trips.size() / 2];
    result.throughput = StreamThroughput(path, block, kStreamBytes);
    return result;
}

// vcomsim serve on a converter with a loopback plug, through one front end:
// every front end of a port gets what the port receives, so one that is
// not being read would hold the other back.
class Served {
public:
    Served(bool highSpeed, bool pty)
    {
        char pattern[] = "/tmp/serve_echo_bench.XXXXXX";
        folder_ = ::mkdtemp(pattern);
        link_ = folder_ + "/COM5";
        const std::string config = folder_ + "/serve.json";
        std::ofstream(config) << R"({"host": {"speed": ")" << (highSpeed ? "high" : "full") << R"("}, )"
                              << R"("devices": [{"name": "serial", "model": "converter", "farEnd": "loopbackPlug", )"
                              << R"("registry": {"PortName": "COM5", "EndPointCaps": 2}, )"
                              << R"("drivers": {"function": "zevusbdv", "upperFilters": ["zevvcom"]}, )"
                              << R"("serve": )"
                              << (pty ? R"({"pty": {"link": ")" + link_ + R"("}})" : std::string(R"({"rfc2217": {"port": 0}})"))
                              << "}]}";
        int out[2];
        ::pipe(out);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string vcomsim = std::filesystem::path(VCOMSIM).string();
        std::vector<std::string> arguments = {vcomsim, "serve", "--quiet", "--config", config};
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        posix_spawn(&pid_, vcomsim.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string output;
        const auto deadline = Clock::now() + kBound;
        while (!ready_ && Clock::now() < deadline) {
            unsigned char buffer[512];
            const std::size_t got = ReadWithin(out[0], buffer, sizeof(buffer));
            output.append(reinterpret_cast<char*>(buffer), got);
            const std::size_t at = output.find("rfc2217://127.0.0.1:");
            if (at != std::string::npos && output.find('\n', at) != std::string::npos) {
                port_ = std::atoi(output.c_str() + at + std::strlen("rfc2217://127.0.0.1:"));
            }
            ready_ = port_ != 0 || (pty && output.find(" -> /dev/") != std::string::npos);
        }
        output_ = out[0];
    }
    ~Served()
    {
        ::kill(pid_, SIGINT);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(output_);
        std::filesystem::remove_all(folder_);
    }
    bool Ready() const { return ready_; }
    int Port() const { return port_; }
    const std::string& Link() const { return link_; }

private:
    std::string folder_;
    std::string link_;
    pid_t pid_ = -1;
    int port_ = 0;
    bool ready_ = false;
    int output_ = -1;
};

int ConnectRfc2217(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // The option, binary both ways, and RTS/CTS flow control both ways.
    const unsigned char take[] = {255, 253, 44, 255, 251, 0,  255, 253, 0,   255, 250, 44,
                                  5,   3,   255, 240, 255, 250, 44, 5,  16,  255, 240};
    WriteAll(fd, take, sizeof(take));
    return fd;
}

void Report(const char* name, std::size_t size, const Measurement& path, const Measurement& baseline)
{
    std::printf("%-22s %5zu B  latency %9.1f us (x%6.1f)  throughput %9.1f KiB/s (x%6.3f)\n", name, size,
                path.latencyMicroseconds, path.latencyMicroseconds / baseline.latencyMicroseconds,
                path.throughput / 1024.0, path.throughput / baseline.throughput);
}

}  // namespace

int main(int argc, char** argv)
{
    const bool highSpeed = argc > 1 && std::strcmp(argv[1], "--high-speed") == 0;
    // The baseline: a pty pair whose master a thread echoes.
    int master = -1;
    int slave = -1;
    ::openpty(&master, &slave, nullptr, nullptr, nullptr);
    termios raw{};
    ::tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    std::atomic<bool> echoing{true};
    std::thread echo([&] {
        unsigned char buffer[4096];
        while (echoing) {
            const std::size_t got = ReadWithin(master, buffer, sizeof(buffer));
            WriteAll(master, buffer, got);
        }
    });
    EchoPath pair{"linux pty pair", [&](const unsigned char* data, std::size_t size) { WriteAll(slave, data, size); },
                  [&](unsigned char* buffer, std::size_t size) { return ReadWithin(slave, buffer, size); }};

    Served bridged(highSpeed, true);
    Served server(highSpeed, false);
    if (!bridged.Ready() || !server.Ready()) {
        std::fprintf(stderr, "vcomsim serve did not start\n");
        return 1;
    }
    const int bridge = OpenRawTerminal(bridged.Link());
    EchoPath pty{"pty bridge", [&](const unsigned char* data, std::size_t size) { WriteAll(bridge, data, size); },
                 [&](unsigned char* buffer, std::size_t size) { return ReadWithin(bridge, buffer, size); }};
    const int socket = ConnectRfc2217(server.Port());
    TelnetStripper stripper;
    EchoPath rfc2217{"rfc2217 server",
                     [&](const unsigned char* data, std::size_t size) { WriteAll(socket, data, size); },
                     [&](unsigned char* buffer, std::size_t size) {
                         return stripper.Strip(buffer, ReadWithin(socket, buffer, size));
                     }};

    std::printf("echo through a converter with a loopback plug on a %s-speed bus, against a Linux pty pair\n",
                highSpeed ? "high" : "full");
    for (std::size_t size : {std::size_t{64}, std::size_t{4096}}) {
        const Measurement baseline = Measure(pair, size);
        Report(pair.name.c_str(), size, baseline, baseline);
        Report(pty.name.c_str(), size, Measure(pty, size), baseline);
        Report(rfc2217.name.c_str(), size, Measure(rfc2217, size), baseline);
    }
    // A long stream both ways at once, against the bus's own rate: 19
    // packets of 64 bytes a 1-ms frame at full speed, 13 of 512 a 125-us
    // micro-frame at high speed, the two directions together.
    const double busRate = highSpeed ? 13.0 * 512 * 8000 : 19.0 * 64 * 1000;
    const std::size_t streamed = highSpeed ? kLongStreamBytes * 8 : kLongStreamBytes;
    Bytes block(4096);
    for (std::size_t index = 0; index < block.size(); ++index) {
        block[index] = static_cast<unsigned char>(index % 251);
    }
    std::printf("streaming %zu bytes each way in 4 KiB writes, both ways together against the %s-speed bus "
                "(%.3f MB/s)\n",
                streamed, highSpeed ? "high" : "full", busRate / 1e6);
    const double pairRate = 2 * StreamThroughput(pair, block, streamed);
    for (EchoPath* path : {&pair, &pty, &rfc2217}) {
        const double rate = path == &pair ? pairRate : 2 * StreamThroughput(*path, block, streamed);
        std::printf("%-22s stream  %9.1f KiB/s both ways (x%6.3f of the bus, x%6.3f of the pty pair)\n",
                    path->name.c_str(), rate / 1024.0, rate / busRate, rate / pairRate);
    }
    ::close(bridge);
    ::close(socket);
    echoing = false;
    echo.join();
    return 0;
}
