/*
 * Serves one COM port. Start opens the port overlapped, sets its timeouts, event mask and queues,
 * builds the configured front ends and starts Loop on a simulated thread. Each pass of Loop
 * services the front ends and lets MoveData collect the finished read, write and WaitCommEvent and
 * issue new ones. Every 250 ms of simulated time it ticks the front ends, and when nothing moved
 * it waits on the waker's event. Stop sets stopping_, wakes the loop and waits for finished_,
 * which Loop sets after CloseAll. A recorded failure_ ends data movement, but the loop keeps
 * running until Stop.
 */
#include "port_service.h"

#include "com_port_listing.h"
#include "pty_bridge.h"
#include "rfc2217_server.h"

#include <system_error>

namespace vcomsim {
namespace {

// kChunk is the size of each read and write buffer, so it caps every single request. It is also
// the output queue size given to SetupComm.
constexpr std::size_t kChunk = 4096;
// The port's receive ring: room for several receive transfers, so that one
// arriving while this loop is busy elsewhere finds the ring open and the
// port reads on from the bus without a pause.
constexpr win32::DWORD kReceiveQueue = 16384;
// A read returns as soon as a byte is there, or after this long with none.
constexpr win32::DWORD kReadPatienceMilliseconds = 1000;
constexpr win32::DWORD kLoopWaitMilliseconds = 250;
// The tick interval is measured on the simulation's clock, not the host's.
constexpr sim::Time kTickPeriod = 250 * sim::kMillisecond;

// These are the events WaitCommEvent reports. On any of them, OnCommEvent reads the modem lines
// again; break and error also fetch the line errors.
constexpr win32::DWORD kEvents =
    win32::EV_CTS | win32::EV_DSR | win32::EV_RLSD | win32::EV_RING | win32::EV_BREAK | win32::EV_ERR;

std::string Win32Failure(const std::string& what)
{
    return what + " failed: Win32 error " + std::to_string(win32::GetLastError());
}

// Started, or pending: either way the OVERLAPPED gives the outcome.
bool Started(win32::BOOL result)
{
    return result || win32::GetLastError() == win32::ERROR_IO_PENDING;
}

// Below 10 KiB a count prints as whole bytes, below 10 MiB as KiB with one decimal, and above that
// as MiB. For example, 5000 gives "5000 B" and 10240 gives "10.0 KiB".
std::string Size(std::uint64_t bytes)
{
    char text[32];
    if (bytes < 10 * 1024) {
        std::snprintf(text, sizeof(text), "%llu B", static_cast<unsigned long long>(bytes));
    } else if (bytes < 10ull * 1024 * 1024) {
        std::snprintf(text, sizeof(text), "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    } else {
        std::snprintf(text, sizeof(text), "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    }
    return text;
}

// For example, 9600 baud, 8 data bits, parity 1, stop bits 1 and outbound flow 0 give "9600 8N1
// flow none". The modulo keeps a large enum value inside each table, and index 0 of parity and
// stop prints "?".
std::string Describe(const frontend::PortSettings& settings)
{
    static const char kParity[] = "?NOEMS";
    static const char* const kStop[] = {"?", "1", "2", "1.5"};
    static const char* const kFlow[] = {"none", "xon/xoff", "rts/cts"};
    return std::to_string(settings.baudRate) + " " + std::to_string(settings.dataBits) +
           kParity[static_cast<int>(settings.parity) % 6] + kStop[static_cast<int>(settings.stopBits) % 4] +
           " flow " + kFlow[static_cast<int>(settings.outbound) % 3];
}

}  // namespace

PortService::PortService(const PluggedDevice& device)
    : device_(device), portName_(ConfiguredPortName(*device.config)), readBuffer_(kChunk), writeBuffer_(kChunk)
{
}

PortService::~PortService()
{
    if (finished_ != nullptr) {
        win32::CloseHandle(finished_);
    }
}

bool PortService::Start(std::string& error)
{
    const std::string path = "\\\\.\\" + portName_;
    port_ = win32::CreateFile(path, win32::GENERIC_READ | win32::GENERIC_WRITE, 0, nullptr, win32::OPEN_EXISTING,
                              win32::FILE_FLAG_OVERLAPPED, nullptr);
    if (port_ == win32::INVALID_HANDLE_VALUE) {
        error = Win32Failure("opening " + path);
        return false;
    }
    // Zero write timeouts mean a write never times out. It ends only when the port has taken all
    // the bytes.
    win32::COMMTIMEOUTS timeouts{win32::MAXDWORD, win32::MAXDWORD, kReadPatienceMilliseconds, 0, 0};
    if (!win32::SetCommTimeouts(port_, &timeouts) || !win32::SetCommMask(port_, kEvents) ||
        !win32::SetupComm(port_, kReceiveQueue, kChunk)) {
        error = Win32Failure("setting up " + portName_);
        // CloseAll releases the handle, so a failed Start leaves nothing open. finished_ is still
        // null then, so a later Stop returns at once.
        CloseAll();
        return false;
    }
    serial_ = std::make_unique<Win32SerialPort>(port_);
    const FrontEndConfig& serve = device_.config->serve;
    try {
        if (serve.rfc2217) {
            auto server = std::make_unique<frontend::Rfc2217Server>(
                *serial_, frontend::ListenAddress{serve.rfc2217Address, serve.rfc2217Port}, portName_);
            // The address shows the port the server reports having, not the configured number.
            addresses_.push_back("rfc2217://" + serve.rfc2217Address + ":" + std::to_string(server->LocalPort()));
            frontEnds_.push_back(std::move(server));
        }
        if (!serve.ptyLink.empty()) {
            auto bridge = std::make_unique<frontend::PtyBridge>(*serial_, serve.ptyLink);
            addresses_.push_back(serve.ptyLink + " -> " + bridge->SlavePath());
            frontEnds_.push_back(std::move(bridge));
        }
    } catch (const std::system_error& failure) {
        // Front ends built before the throw are closed by CloseAll, together with the port.
        error = portName_ + ": " + failure.what();
        CloseAll();
        return false;
    }
    waker_ = std::make_unique<EventWaker>(portName_);
    // The event is manual-reset and starts unsignalled. Once Loop sets it, it stays set, so Stop's
    // wait returns even if the loop ended first.
    finished_ = win32::CreateEvent(nullptr, TRUE, FALSE, nullptr);
    // The thread uses this. Stop must therefore return before the object is destroyed; the
    // destructor only closes finished_.
    sim::Machine::Current().CreateThread("serve " + portName_, [this] { Loop(); });
    return true;
}

void PortService::Stop()
{
    // finished_ is created only at the end of a successful Start, so Stop without one does
    // nothing.
    if (finished_ == nullptr) {
        return;
    }
    stopping_ = true;
    // Signalling the shared event cuts the loop's wait short, so stopping_ is seen on the next
    // pass rather than after up to 250 ms.
    win32::SetEvent(waker_->Event());
    win32::WaitForSingleObject(finished_, win32::INFINITE);
    // The waker is stopped only after the loop has finished, because the loop waits on its event
    // until then.
    waker_->Stop();
}

std::vector<std::string> PortService::Addresses() const
{
    return addresses_;
}

// --- the loop ------------------------------------------------------------------------

void PortService::Loop()
{
    // The first snapshot of the input lines, so the status line is right before any comm event
    // arrives.
    modemLines_ = serial_->ModemLines();
    nextTick_ = sim::Machine::Current().Now();
    while (!stopping_) {
        for (auto& frontEnd : frontEnds_) {
            frontEnd->Service();
        }
        // With failure_ set, MoveData is skipped: moved stays false and every pass ends in the
        // wait, while the front ends are still serviced and ticked.
        const bool moved = failure_.empty() && MoveData();
        sim::Machine& machine = sim::Machine::Current();
        // nextTick_ starts at the current time, so the first pass ticks at once. Each later tick
        // is due kTickPeriod after the previous one.
        if (machine.Now() >= nextTick_) {
            nextTick_ = machine.Now() + kTickPeriod;
            for (auto& frontEnd : frontEnds_) {
                frontEnd->Tick();
            }
        }
        if (!moved) {
            // The watch list is rebuilt from the front ends on every idle pass, so descriptors
            // they added or dropped since the last pass are picked up.
            std::vector<frontend::FdWatch> watches;
            for (auto& frontEnd : frontEnds_) {
                const std::vector<frontend::FdWatch> more = frontEnd->Watches();
                watches.insert(watches.end(), more.begin(), more.end());
            }
            watched_.Rewatch(watches, *waker_);
            // The wait ends when a port request finishes, a watched descriptor signals, Stop is
            // called, or 250 ms pass.
            win32::WaitForSingleObject(waker_->Event(), kLoopWaitMilliseconds);
            // Clearing the flag after the wait lets an empty read be issued again on the next
            // pass.
            readAfterWait_ = false;
        }
    }
    CloseAll();
    win32::SetEvent(finished_);
}

// Collects what the port finished and starts what can start; whether
// anything moved.
bool PortService::MoveData()
{
    bool moved = false;
    win32::DWORD count = 0;
    // A read that came back empty is no progress, and the next waits for
    // the loop's next wake-up: retried at once, reads that end at once
    // would keep this thread from ever letting the others run.
    if (Collect(read_, count)) {
        // For example, a read that returns 0 bytes sets the flag. IssueRead then skips, the pass
        // counts no progress, and the loop waits before reading again.
        readAfterWait_ = count == 0;
        moved = moved || count > 0;
        counters_.fromPort += count;
        for (auto& frontEnd : frontEnds_) {
            // Every front end receives the same bytes, even a count of 0. IssueRead reuses
            // readBuffer_ later in this call, so a front end must take the bytes during FromPort.
            frontEnd->FromPort(std::span<const std::uint8_t>(readBuffer_.data(), count));
        }
    }
    if (Collect(write_, count)) {
        moved = true;
        counters_.toPort += count;
    }
    if (Collect(event_, count)) {
        moved = true;
        OnCommEvent();
    }
    // A new write starts only after the previous one is collected, because writeBuffer_ belongs to
    // the outstanding request until then.
    if (!write_.active) {
        IssueWrite();
        moved = moved || write_.active;
    }
    // Both are attempted on every pass; each returns at once while its request is outstanding.
    IssueRead();
    IssueWaitEvent();
    return moved;
}

// Only while every front end can hold what comes: a full one holds the
// port back, and the port's flow control the far end.
void PortService::IssueRead()
{
    if (read_.active || readAfterWait_ || !failure_.empty()) {
        return;
    }
    for (auto& frontEnd : frontEnds_) {
        // One front end that cannot take more data holds back the read for all of them.
        if (!frontEnd->AcceptsPortData()) {
            return;
        }
    }
    // The OVERLAPPED is zeroed before each request, and its event is the waker's, so completion
    // wakes the loop.
    read_.overlapped = win32::OVERLAPPED{};
    read_.overlapped.hEvent = waker_->Event();
    // No byte count is passed, because an immediate success and a pending request both report
    // their count through the OVERLAPPED in Collect.
    if (!Started(win32::ReadFile(port_, readBuffer_.data(), kChunk, nullptr, &read_.overlapped))) {
        failure_ = Win32Failure("ReadFile");
        return;
    }
    read_.active = true;
}

void PortService::IssueWrite()
{
    if (!failure_.empty()) {
        return;
    }
    std::size_t length = 0;
    for (auto& frontEnd : frontEnds_) {
        // Front ends fill the buffer in turn, each into the room the earlier ones left. If the
        // first takes 100 bytes, the second is offered 3996 from offset 100.
        length += frontEnd->TakeForPort(std::span<std::uint8_t>(writeBuffer_).subspan(length));
    }
    if (length == 0) {
        return;
    }
    write_.overlapped = win32::OVERLAPPED{};
    write_.overlapped.hEvent = waker_->Event();
    if (!Started(win32::WriteFile(port_, writeBuffer_.data(), static_cast<win32::DWORD>(length), nullptr,
                                  &write_.overlapped))) {
        failure_ = Win32Failure("WriteFile");
        return;
    }
    write_.active = true;
}

void PortService::IssueWaitEvent()
{
    if (event_.active || !failure_.empty()) {
        return;
    }
    event_.overlapped = win32::OVERLAPPED{};
    event_.overlapped.hEvent = waker_->Event();
    // eventMask_ is written when the wait completes, and OnCommEvent reads it only after Collect
    // has reported the wait done.
    if (!Started(win32::WaitCommEvent(port_, &eventMask_, &event_.overlapped))) {
        failure_ = Win32Failure("WaitCommEvent");
        return;
    }
    event_.active = true;
}

bool PortService::Collect(Pending& pending, win32::DWORD& moved)
{
    moved = 0;
    // A request that is idle or still running is left alone, and the count stays 0.
    if (!pending.active || !win32::HasOverlappedIoCompleted(&pending.overlapped)) {
        return false;
    }
    pending.active = false;
    // A failed request still counts as collected and returns true. It is not collected twice, and
    // failure_ stops any further requests.
    if (!win32::GetOverlappedResult(port_, &pending.overlapped, &moved, FALSE)) {
        failure_ = Win32Failure("a transfer on the port");
    }
    return true;
}

void PortService::OnCommEvent()
{
    modemLines_ = serial_->ModemLines();
    for (auto& frontEnd : frontEnds_) {
        frontEnd->ModemLinesChanged(modemLines_);
    }
    // The break bit comes from the event mask; the other bits come from TakeLineErrors.
    if ((eventMask_ & (win32::EV_BREAK | win32::EV_ERR)) != 0) {
        std::uint8_t bits = serial_->TakeLineErrors();
        bits |= (eventMask_ & win32::EV_BREAK) != 0 ? frontend::line::kBreak : 0;
        for (auto& frontEnd : frontEnds_) {
            frontEnd->LineEvents(bits);
        }
    }
}

void PortService::Abandon(Pending& pending)
{
    if (pending.active) {
        win32::DWORD moved = 0;
        // The wait (TRUE) lets the request end, which is prompt after CancelIo. Its OVERLAPPED and
        // buffer are then out of use before the handle closes.
        win32::GetOverlappedResult(port_, &pending.overlapped, &moved, TRUE);
        pending.active = false;
    }
}

// Every descriptor unwatched before it closes; every request on the port
// ended before the handle goes.
void PortService::CloseAll()
{
    watched_.Clear();
    for (auto& frontEnd : frontEnds_) {
        frontEnd->Close();
    }
    if (port_ != win32::INVALID_HANDLE_VALUE) {
        if (read_.active || write_.active || event_.active) {
            // CancelIo is called only when something is outstanding on the port.
            win32::CancelIo(port_);
        }
        Abandon(read_);
        Abandon(write_);
        Abandon(event_);
        win32::CloseHandle(port_);
        port_ = win32::INVALID_HANDLE_VALUE;
    }
}

std::string PortService::StatusLine()
{
    // For example, "COM3  9600 8N1 flow none  DTR RTS cts DSR dcd  to port 1536 B, from port 0 B",
    // followed by each front end's status. Capitals mean a line is on.
    std::string line = portName_ + "  ";
    // serial_ is null when Start failed before creating it. The line then shows only the counters
    // and front ends.
    if (serial_ != nullptr) {
        line += Describe(serial_->Settings());
        line += serial_->Dtr() ? "  DTR" : "  dtr";
        line += serial_->Rts() ? " RTS" : " rts";
        line += (modemLines_ & frontend::modem::kCts) != 0 ? " CTS" : " cts";
        line += (modemLines_ & frontend::modem::kDsr) != 0 ? " DSR" : " dsr";
        line += (modemLines_ & frontend::modem::kDcd) != 0 ? " DCD" : " dcd";
    }
    line += "  to port " + Size(counters_.toPort) + ", from port " + Size(counters_.fromPort);
    for (auto& frontEnd : frontEnds_) {
        line += "  " + frontEnd->Status();
    }
    if (!failure_.empty()) {
        line += "  ** " + failure_;
    }
    return line;
}

}  // namespace vcomsim
