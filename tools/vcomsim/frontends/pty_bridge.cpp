#include "pty_bridge.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <system_error>
#include <unistd.h>

namespace frontend {
namespace {

constexpr std::size_t kChunk = 4096;

[[noreturn]] void ThrowErrno(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

struct Speed {
    speed_t code;
    std::uint32_t baud;
};

constexpr Speed kSpeeds[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},         {B150, 150},
    {B200, 200},         {B300, 300},         {B600, 600},         {B1200, 1200},       {B1800, 1800},
    {B2400, 2400},       {B4800, 4800},       {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
    {B57600, 57600},     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
    {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

}  // namespace

PortSettings SettingsFromTermios(const termios& attributes)
{
    PortSettings settings;
    const speed_t speed = cfgetospeed(&attributes);
    for (const Speed& entry : kSpeeds) {
        if (entry.code == speed) {
            settings.baudRate = entry.baud;
        }
    }
    switch (attributes.c_cflag & CSIZE) {
    case CS5:
        settings.dataBits = 5;
        break;
    case CS6:
        settings.dataBits = 6;
        break;
    case CS7:
        settings.dataBits = 7;
        break;
    default:
        settings.dataBits = 8;
        break;
    }
    if ((attributes.c_cflag & PARENB) != 0) {
        const bool odd = (attributes.c_cflag & PARODD) != 0;
        if ((attributes.c_cflag & CMSPAR) != 0) {
            settings.parity = odd ? Parity::Mark : Parity::Space;
        } else {
            settings.parity = odd ? Parity::Odd : Parity::Even;
        }
    }
    settings.stopBits = (attributes.c_cflag & CSTOPB) != 0 ? StopBits::Two : StopBits::One;
    const bool hardware = (attributes.c_cflag & CRTSCTS) != 0;
    settings.outbound = hardware                              ? FlowControl::Hardware
                        : (attributes.c_iflag & IXON) != 0 ? FlowControl::XonXoff
                                                              : FlowControl::None;
    settings.inbound = hardware                               ? FlowControl::Hardware
                       : (attributes.c_iflag & IXOFF) != 0 ? FlowControl::XonXoff
                                                              : FlowControl::None;
    return settings;
}

PtyBridge::PtyBridge(SerialPort& port, std::string linkPath) : port_(port), linkPath_(std::move(linkPath))
{
    termios raw{};
    cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    cfsetspeed(&raw, B9600);
    int slave = -1;
    char name[256] = {};
    if (::openpty(&master_, &slave, name, &raw, nullptr) != 0) {
        ThrowErrno("openpty");
    }
    slavePath_ = name;
    // Only programs hold the slave open, so that the master's POLLHUP says
    // whether one does.
    ::close(slave);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    seen_ = SettingsFromTermios(raw);
    try {
        MakeLink();
    } catch (...) {
        ::close(master_);
        master_ = -1;
        throw;
    }
}

PtyBridge::~PtyBridge()
{
    Close();
}

// A link left by an earlier run is replaced; anything else at that path
// belongs to someone and is left alone.
void PtyBridge::MakeLink()
{
    namespace fs = std::filesystem;
    const fs::path link(linkPath_);
    std::error_code error;
    if (link.has_parent_path()) {
        fs::create_directories(link.parent_path(), error);
    }
    const fs::file_status status = fs::symlink_status(link, error);
    if (fs::exists(status)) {
        if (!fs::is_symlink(status)) {
            errno = EEXIST;
            ThrowErrno(linkPath_ + " exists and is not a symbolic link");
        }
        fs::remove(link, error);
    }
    if (::symlink(slavePath_.c_str(), linkPath_.c_str()) != 0) {
        ThrowErrno("making the link " + linkPath_);
    }
}

void PtyBridge::UpdateSlaveOpen()
{
    pollfd probe{master_, POLLIN, 0};
    ::poll(&probe, 1, 0);
    const bool open = (probe.revents & POLLHUP) == 0;
    if (open && !slaveOpen_) {
        ++opens_;
    }
    if (!open) {
        // Bytes a closed terminal cannot take would reach the next program
        // long after they were sent.
        toSlave_.clear();
    }
    slaveOpen_ = open;
}

void PtyBridge::Service()
{
    if (master_ < 0) {
        return;
    }
    UpdateSlaveOpen();
    ReadSlave();
    if (slaveOpen_) {
        WriteSlave();
    }
}

// What the program wrote, while there is room for it: when the port's
// transmit queue is full the bridge stops here, and the program's writes
// wait in the terminal. Settings the program made before it wrote apply
// before its bytes go out (`stty 19200` and then a write, say).
void PtyBridge::ReadSlave()
{
    std::uint8_t buffer[kChunk];
    while (fromSlave_.size() < kBufferLimit) {
        const std::size_t room = std::min(sizeof(buffer), kBufferLimit - fromSlave_.size());
        const ssize_t got = ::read(master_, buffer, room);
        if (got <= 0) {
            return;  // nothing now, or EIO: no program has the slave open
        }
        ApplyTermios();
        fromSlave_.insert(fromSlave_.end(), buffer, buffer + got);
    }
}

void PtyBridge::WriteSlave()
{
    std::uint8_t buffer[kChunk];
    while (!toSlave_.empty()) {
        const std::size_t count = std::min(sizeof(buffer), toSlave_.size());
        std::copy_n(toSlave_.begin(), count, buffer);
        const ssize_t written = ::write(master_, buffer, count);
        if (written <= 0) {
            return;
        }
        toSlave_.erase(toSlave_.begin(), toSlave_.begin() + written);
    }
}

std::vector<FdWatch> PtyBridge::Watches() const
{
    // While no program has the slave open the master reports POLLHUP at
    // every poll; Tick notices the next program instead.
    if (master_ < 0 || !slaveOpen_) {
        return {};
    }
    short events = fromSlave_.size() < kBufferLimit ? POLLIN : 0;
    events |= toSlave_.empty() ? 0 : POLLOUT;
    return {FdWatch{master_, events}};
}

void PtyBridge::Tick()
{
    if (master_ < 0) {
        return;
    }
    UpdateSlaveOpen();
    ApplyTermios();
}

// The master keeps termios of its own, so the slave's are read through a
// descriptor of the slave, held only for the moment: a program holding it
// open is what the master's POLLHUP tells apart.
void PtyBridge::ApplyTermios()
{
    if (!slaveOpen_) {
        return;
    }
    const int slave = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) {
        return;
    }
    termios attributes{};
    const bool read = ::tcgetattr(slave, &attributes) == 0;
    ::close(slave);
    if (!read) {
        return;
    }
    const PortSettings settings = SettingsFromTermios(attributes);
    if (settings != seen_) {
        seen_ = settings;
        port_.Apply(settings);
    }
}

void PtyBridge::FromPort(std::span<const std::uint8_t> data)
{
    if (slaveOpen_) {
        toSlave_.insert(toSlave_.end(), data.begin(), data.end());
    }
}

std::size_t PtyBridge::TakeForPort(std::span<std::uint8_t> room)
{
    const std::size_t count = std::min(room.size(), fromSlave_.size());
    std::copy_n(fromSlave_.begin(), count, room.begin());
    fromSlave_.erase(fromSlave_.begin(), fromSlave_.begin() + static_cast<std::ptrdiff_t>(count));
    return count;
}

std::string PtyBridge::Status() const
{
    return "pty " + linkPath_ + (slaveOpen_ ? " open" : " closed");
}

void PtyBridge::Close()
{
    if (master_ < 0) {
        return;
    }
    std::error_code error;
    if (std::filesystem::read_symlink(linkPath_, error) == slavePath_) {
        std::filesystem::remove(linkPath_, error);
    }
    ::close(master_);
    master_ = -1;
    slaveOpen_ = false;
}

}  // namespace frontend
