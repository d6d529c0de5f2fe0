/*
 * Runs the TCP side of a served converter on its own simulated thread. Start opens the connection,
 * registers a receive callback that only wakes the loop, and starts Loop. Loop services the line,
 * moves bytes both ways with Move and mirrors the connection onto the converter's input lines with
 * UpdateLines, sleeping on the waker when idle. Stop sets stopping_, wakes the loop and waits on
 * finished_, which Loop signals once it has torn down.
 */
#include "tcp_far_end.h"

#include "sim/machine.h"

#include <system_error>

namespace vcomsim {
namespace {

constexpr std::size_t kChunk = 4096;
// Bounds each idle wait, so stopping_ and the line's tick are looked at again within 250 ms.
constexpr win32::DWORD kLoopWaitMilliseconds = 250;
// What the connector may hold for a peer that does not read, beyond the
// line's own buffer: a converter that ignores CTS loses the rest, as a
// transmitter does that sends into a receiver that is not keeping up.
constexpr std::size_t kHeldLimit = 64 * 1024;

}  // namespace

TcpFarEnd::TcpFarEnd(const PluggedDevice& device) : device_(device) {}

TcpFarEnd::~TcpFarEnd()
{
    if (finished_ != nullptr) {
        win32::CloseHandle(finished_);
    }
}

bool TcpFarEnd::Start(std::string& error)
{
    const ConverterConfig& config = device_.config->converter;
    try {
        line_ = std::make_unique<frontend::TcpLine>(config.tcpListen, config.tcpPort);
    } catch (const std::system_error& failure) {
        error = failure.what();
        return false;
    }
    // The waker must exist before the callback that kicks it is registered, and finished_ before
    // the thread that signals it starts.
    waker_ = std::make_unique<EventWaker>(device_.config->name + " line");
    finished_ = win32::CreateEvent(nullptr, TRUE, FALSE, nullptr);
    // Called on the converter's callbacks (DPC or timed events): only a kick.
    device_.tcpLine->OnReceive([this](std::span<const UCHAR>) { waker_->Kick(); });
    sim::Machine::Current().CreateThread("line " + device_.config->name, [this] { Loop(); });
    return true;
}

void TcpFarEnd::Stop()
{
    if (finished_ == nullptr) {
        return;
    }
    stopping_ = true;
    // The loop may be waiting on this event; signalling it lets the loop see stopping_ at once.
    win32::SetEvent(waker_->Event());
    win32::WaitForSingleObject(finished_, win32::INFINITE);
    waker_->Stop();
}

std::string TcpFarEnd::Address() const
{
    const ConverterConfig& config = device_.config->converter;
    return "line of " + device_.config->name + (config.tcpListen ? " at" : " to") + " 127.0.0.1:" +
           std::to_string(config.tcpListen ? line_->LocalPort() : config.tcpPort);
}

std::string TcpFarEnd::StatusLine() const
{
    return device_.config->name + "  " + line_->Status() + (lost_ != 0 ? "  lost " + std::to_string(lost_) : "");
}

void TcpFarEnd::Loop()
{
    sim::Machine& machine = sim::Machine::Current();
    sim::Time nextTick = machine.Now();
    while (!stopping_) {
        line_->Service();
        if (machine.Now() >= nextTick) {
            // Ticks by the machine's simulated clock, not the wall clock.
            nextTick = machine.Now() + 250 * sim::kMillisecond;
            line_->Tick();
        }
        const bool moved = Move();
        UpdateLines();
        if (!moved) {
            watched_.Rewatch(line_->Watches(), *waker_);
            win32::WaitForSingleObject(waker_->Event(), kLoopWaitMilliseconds);
        }
    }
    // Removes the callback first so no kick reaches the waker during teardown; the final
    // UpdateLines sees stopping_ and drops every line.
    device_.tcpLine->OnReceive(nullptr);
    watched_.Clear();
    line_->Close();
    UpdateLines();
    win32::SetEvent(finished_);
}

bool TcpFarEnd::Move()
{
    usbdevices::ByteStreamEnd& end = *device_.tcpLine;
    bool moved = false;
    while (line_->AcceptsPortData() && end.Available() > 0) {
        const std::vector<UCHAR> bytes = end.Take(kChunk);
        line_->FromPort(bytes);
        moved = true;
    }
    // Bytes the peer has not taken are held up to kHeldLimit and the excess is taken and counted:
    // with 70000 bytes held, 4464 are lost.
    if (end.Available() > kHeldLimit) {
        lost_ += end.Take(end.Available() - kHeldLimit).size();
    }
    UCHAR buffer[kChunk];
    // At most kChunk bytes from the connection reach the converter per pass; the loop repeats
    // without waiting while anything moved.
    const std::size_t count = line_->TakeForPort(buffer);
    if (count > 0) {
        end.Write(std::span<const UCHAR>(buffer, count));
        moved = true;
    }
    return moved;
}

void TcpFarEnd::UpdateLines()
{
    const bool up = !stopping_ && line_->Connected();
    const usbdevices::InputLines lines{up && line_->AcceptsPortData(), up, up, false};
    // The converter is told only when a line changes.
    if (!(lines == lines_)) {
        lines_ = lines;
        device_.tcpLine->SetLines(lines);
    }
}

}  // namespace vcomsim
