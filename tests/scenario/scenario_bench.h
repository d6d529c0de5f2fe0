// What the scenario tests share: a machine with a loopback device that
// zevusbdv drives, and an application that streams bytes through it with the
// Win32-style API, as a program on the real system would.
#pragma once

#include "campaign_options.h"
#include "sim_test.h"
#include "udv_request_count.h"
#include "vcom_request_count.h"

#include "converter/byte_stream_end.h"
#include "converter/converter_device.h"
#include "converter/loopback_plug.h"
#include "loopback/loopback_device.h"
#include "sim/object_names.h"
#include "sim/pnp_manager.h"
#include "sim/registry.h"
#include "sim/rng.h"
#include "usbsim/host_controller.h"
#include "win32/devices.h"
#include "win32/windows.h"
#include "zevusb_ioctl.h"
#include "zevusbdv.h"
#include "zevvcom.h"
#include "zevvcom_resources.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace scenario {

using Values = std::vector<sim::InstallValue>;

struct DeviceSetup {
    usbsim::BusSpeed speed = usbsim::BusSpeed::Full;
    // Off: a transfer completes on the host controller's next pass. On: data
    // moves in bus frames, so a stream takes time and events land inside it.
    bool timingModel = false;
    USHORT maxPacketSize = 64;
    std::size_t capacity = 4096;
    Values registry;
};

// A host controller on the running machine with a loopback device on port 1,
// installed and started with zevusbdv and the given hardware key values.
struct LoopbackMachine {
    explicit LoopbackMachine(const DeviceSetup& setup)
        : machine(sim::Machine::Current()), pnp(sim::PnpManager::Of(machine)),
          host(usbsim::HostController::Create(machine, HostOptions(setup)))
    {
        host.Capture().KeepRecords(true);  // tests read the bus back
        usbdevices::LoopbackOptions options;
        options.maxPacketSize = setup.maxPacketSize;
        options.capacity = setup.capacity;
        device = usbdevices::LoopbackDevice::Make(options);
        pdo = host.Plug(1, device,
                        sim::InstallDescription{sim::DriverImage{u"\\Driver\\zevusbdv", UdvDriverEntry}, {},
                                                setup.registry});
    }

    static usbsim::HostControllerOptions HostOptions(const DeviceSetup& setup)
    {
        usbsim::HostControllerOptions options;
        options.speed = setup.speed;
        options.timingModel = setup.timingModel;
        return options;
    }

    std::vector<std::string> Interfaces() const { return win32::EnumerateDeviceInterfaces(GUID_DEVINTERFACE_ZEVUSB); }

    // The one interface of the device; empty when it has none.
    std::string InterfacePath() const
    {
        const std::vector<std::string> interfaces = Interfaces();
        return interfaces.size() == 1 ? interfaces.front() : std::string();
    }

    bool Started() const
    {
        const sim::DeviceNode* node = pdo != nullptr ? pnp.Find(pdo) : nullptr;
        return node != nullptr && node->state == sim::DeviceNodeState::Started;
    }

    // Whether the device's stack is gone: no PDO on the port, no interface.
    bool StackRemoved()
    {
        host.WaitForPortChanges();
        pnp.WaitIdle();
        return host.PortPdo(1) == nullptr && Interfaces().empty();
    }

    // The URBs zevusbdv submitted on `endpoint` since record `from`: the
    // length each asked for.
    std::vector<ULONG> UrbLengths(UCHAR endpoint, std::size_t from = 0) const
    {
        std::vector<ULONG> lengths;
        const auto& records = host.Capture().Records();
        for (std::size_t index = from; index < records.size(); ++index) {
            const usbsim::CaptureRecord& record = records[index];
            if (record.event == usbsim::CaptureEvent::Submit && record.endpoint == endpoint &&
                record.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
                lengths.push_back(record.length);
            }
        }
        return lengths;
    }

    sim::Machine& machine;
    sim::PnpManager& pnp;
    usbsim::HostController& host;
    std::shared_ptr<usbdevices::LoopbackDevice> device;
    PDEVICE_OBJECT pdo = nullptr;
    simtest::RequestCountWatch counts{machine, {simtest::CountedZevusbdv()}};
};

// What the converter's connector has: a loopback plug (TX to RX, RTS to
// CTS, DTR to DSR and DCD) or a byte stream a test drives as the peer.
enum class FarEndKind { LoopbackPlug, ByteStream };

// How the port sends: each write its own transfers (direct), or writes
// copied into the transmit ring that an engine drains (buffered, "TxAsync").
enum class TransmitMode { Direct, Buffered };

struct PortSetup {
    FarEndKind farEnd = FarEndKind::LoopbackPlug;
    TransmitMode transmit = TransmitMode::Direct;
    // 3: the three-byte line-settings form, which has a code for every rate
    // the port accepts, and a status pipe that is polled.
    ULONG endPointCaps = 3;
    usbdevices::ConverterOptions options = {};
    Values registry = {};
    // Data moves in bus frames, as on a real full-speed bus.
    bool timingModel = false;
};

inline std::string Describe(const PortSetup& setup)
{
    return std::string(setup.farEnd == FarEndKind::LoopbackPlug ? "loopback plug" : "byte stream") +
           (setup.transmit == TransmitMode::Direct ? ", direct transmit" : ", buffered transmit");
}

// Both far ends in both transmit modes.
inline std::vector<PortSetup> EveryFarEndAndTransmitMode()
{
    std::vector<PortSetup> setups;
    for (FarEndKind farEnd : {FarEndKind::LoopbackPlug, FarEndKind::ByteStream}) {
        for (TransmitMode transmit : {TransmitMode::Direct, TransmitMode::Buffered}) {
            setups.push_back(PortSetup{farEnd, transmit});
        }
    }
    return setups;
}

// The converter's line-settings form for a port of `endPointCaps`.
inline usbdevices::LineSettingsForm LineSettingsFormFor(ULONG endPointCaps)
{
    return endPointCaps == 3 ? usbdevices::LineSettingsForm::ThreeByte : usbdevices::LineSettingsForm::TwoByte;
}

// A host controller on the running machine with a serial converter on port
// 1, its far end a loopback plug or a byte stream, installed with zevusbdv
// as its function driver and zevvcom above it as the COM port "PortName"
// names.
struct ConverterMachine {
    explicit ConverterMachine(Values registry = {}, usbdevices::ConverterOptions options = {},
                              std::u16string portName = u"COM5")
        : machine(sim::Machine::Current()), pnp(sim::PnpManager::Of(machine)),
          host(usbsim::HostController::Create(machine))
    {
        registry.push_back(sim::InstallValue::String(u"PortName", portName));
        converter = usbdevices::ConverterDevice::Make(options);
        converter->Connect(usbdevices::LoopbackPlug::Make());
        Plug(std::move(registry));
    }

    explicit ConverterMachine(const PortSetup& setup)
        : machine(sim::Machine::Current()), pnp(sim::PnpManager::Of(machine)),
          host(usbsim::HostController::Create(machine, usbsim::HostControllerOptions{4, usbsim::BusSpeed::Full,
                                                                                    setup.timingModel})),
          transmit(setup.transmit)
    {
        Values registry = setup.registry;
        registry.push_back(sim::InstallValue::String(u"PortName", u"COM5"));
        registry.push_back(sim::InstallValue::Dword(u"EndPointCaps", setup.endPointCaps));
        registry.push_back(sim::InstallValue::Dword(u"TxAsync", setup.transmit == TransmitMode::Buffered ? 1 : 0));
        usbdevices::ConverterOptions options = setup.options;
        options.lineSettingsForm = LineSettingsFormFor(setup.endPointCaps);
        converter = usbdevices::ConverterDevice::Make(options);
        if (setup.farEnd == FarEndKind::ByteStream) {
            stream = usbdevices::ByteStreamEnd::Make();
            converter->Connect(stream);
        } else {
            converter->Connect(usbdevices::LoopbackPlug::Make());
        }
        Plug(std::move(registry));
    }

    static sim::DriverImage PortImage()
    {
        sim::DriverResource mof{VCOM_MOF_RESOURCE_TYPE, VCOM_MOF_RESOURCE_NAME, VCOM_MOF_RESOURCE_LANGUAGE,
                                std::vector<UCHAR>(VcomBinaryMof, VcomBinaryMof + VcomBinaryMofSize)};
        return sim::DriverImage{u"\\Driver\\zevvcom", VcomDriverEntry, {std::move(mof)}};
    }

    bool Started() const
    {
        const sim::DeviceNode* node = pdo != nullptr ? pnp.Find(pdo) : nullptr;
        return node != nullptr && node->state == sim::DeviceNodeState::Started;
    }

    static constexpr const char* kComPath = "\\\\.\\COM5";

    // Opens the port as a terminal program does; overlapped when asked.
    static HANDLE OpenPort(const char* name = kComPath, bool overlapped = false)
    {
        return win32::CreateFile(name, win32::GENERIC_READ | win32::GENERIC_WRITE, 0, nullptr, win32::OPEN_EXISTING,
                                 overlapped ? win32::FILE_FLAG_OVERLAPPED : 0, nullptr);
    }

    // Whether every name of COM5 is gone: its DOS link, its SERIALCOMM
    // value and its interface.
    static bool PortNamesGone()
    {
        sim::Machine& current = sim::Machine::Current();
        return !sim::ObjectNames::Of(current).LinkTarget(u"\\DosDevices\\COM5").has_value() &&
               sim::Registry::Of(current).DeviceMapValues(u"SERIALCOMM").empty() &&
               win32::EnumerateDeviceInterfaces(GUID_DEVINTERFACE_COMPORT).empty();
    }

    // The converter leaves; its stack and the port's names go.
    void UnplugAndExpectNamesGone()
    {
        host.Unplug(1);
        pnp.WaitIdle();
        EXPECT_EQ(host.PortPdo(1), nullptr);
        EXPECT_TRUE(PortNamesGone());
    }

    // The application closes the port and the converter leaves.
    void CloseAndUnplug(HANDLE port)
    {
        EXPECT_TRUE(win32::CloseHandle(port));
        UnplugAndExpectNamesGone();
    }

    sim::Machine& machine;
    sim::PnpManager& pnp;
    usbsim::HostController& host;
    std::shared_ptr<usbdevices::ConverterDevice> converter;
    // The peer when the far end is a byte stream; null with the plug.
    std::shared_ptr<usbdevices::ByteStreamEnd> stream;
    TransmitMode transmit = TransmitMode::Direct;
    PDEVICE_OBJECT pdo = nullptr;
    simtest::RequestCountWatch counts{machine, {simtest::CountedZevusbdv(), simtest::CountedZevvcom()}};

private:
    void Plug(Values registry)
    {
        pdo = host.Plug(1, converter,
                        sim::InstallDescription{sim::DriverImage{u"\\Driver\\zevusbdv", UdvDriverEntry},
                                                {PortImage()}, std::move(registry)});
    }
};

// The bytes of the stream: position `offset` always holds the same byte, and
// no packet or segment size makes them repeat, so a lost, doubled or
// reordered packet shows.
inline UCHAR StreamByte(std::size_t offset)
{
    return static_cast<UCHAR>(offset * 131 + offset / 251 + 7);
}

// `count` bytes of the stream from position `from` on.
inline std::vector<UCHAR> StreamBytes(std::size_t from, std::size_t count)
{
    std::vector<UCHAR> bytes(count);
    for (std::size_t index = 0; index < count; ++index) {
        bytes[index] = StreamByte(from + index);
    }
    return bytes;
}

// One transfer on a port opened either way, waited for: whether it
// succeeded, and the bytes it moved.
inline bool TransferOnPort(HANDLE port, bool read, UCHAR* buffer, win32::DWORD length, win32::DWORD* moved)
{
    win32::OVERLAPPED overlapped{};
    overlapped.hEvent = win32::CreateEvent(nullptr, TRUE, FALSE, nullptr);
    win32::BOOL done = read ? win32::ReadFile(port, buffer, length, moved, &overlapped)
                            : win32::WriteFile(port, buffer, length, moved, &overlapped);
    if (!done && win32::GetLastError() == win32::ERROR_IO_PENDING) {
        done = win32::GetOverlappedResult(port, &overlapped, moved, TRUE);
    }
    const win32::DWORD error = win32::GetLastError();
    win32::CloseHandle(overlapped.hEvent);
    win32::SetLastError(error);
    return done != 0;
}

// Writes `bytes` on the port; whether all of them went.
inline bool WriteAll(HANDLE port, std::vector<UCHAR> bytes)
{
    win32::DWORD written = 0;
    return TransferOnPort(port, false, bytes.data(), static_cast<win32::DWORD>(bytes.size()), &written) &&
           written == bytes.size();
}

// Reads from a port in its default mode, in which a read returns at once
// with what has arrived, until `count` bytes are in, a read fails, or
// `limitMs` of virtual time have passed; what arrived.
inline std::vector<UCHAR> ReadAvailable(HANDLE port, std::size_t count, LONGLONG limitMs = 1000)
{
    std::vector<UCHAR> received;
    const LONGLONG until = simtest::NowMs() + limitMs;
    while (received.size() < count && simtest::NowMs() <= until) {
        std::vector<UCHAR> chunk(count - received.size());
        win32::DWORD read = 0;
        if (!TransferOnPort(port, true, chunk.data(), static_cast<win32::DWORD>(chunk.size()), &read)) {
            break;
        }
        received.insert(received.end(), chunk.begin(), chunk.begin() + read);
        if (received.size() < count) {
            simtest::SleepMs(1);
        }
    }
    return received;
}

// `count` bytes through the loopback plug and back, in order.
inline bool Echoes(HANDLE port, std::size_t count)
{
    const std::vector<UCHAR> bytes = StreamBytes(0, count);
    return WriteAll(port, bytes) && ReadAvailable(port, count) == bytes;
}


// Makes `bytes` arrive at the port: sent by the peer on a byte stream, or
// by the port itself through the plug.
inline void DeliverToPort(ConverterMachine& bench, HANDLE port, const std::vector<UCHAR>& bytes)
{
    if (bench.stream != nullptr) {
        bench.stream->Write(bytes);
    } else {
        EXPECT_TRUE(WriteAll(port, bytes));
    }
}

// What the far end got from the port: the bytes the peer holds, or what
// came back through the plug; waits up to 100 ms for `count` of them.
inline std::vector<UCHAR> ReceivedByFarEnd(ConverterMachine& bench, HANDLE port, std::size_t count)
{
    if (bench.stream != nullptr) {
        simtest::WaitUntil([&] { return bench.stream->Available() >= count; }, 100);
        return bench.stream->Take();
    }
    return ReadAvailable(port, count, 100);
}

// Bytes `from` to `from + count` of the stream, written on the port, reach
// the far end whole.
inline void ExpectAWriteReachesTheFarEnd(ConverterMachine& bench, HANDLE port, std::size_t from, std::size_t count)
{
    EXPECT_TRUE(WriteAll(port, StreamBytes(from, count)));
    EXPECT_EQ(ReceivedByFarEnd(bench, port, count), StreamBytes(from, count));
}

// The port's queues and errors as ClearCommError reports them.
inline win32::COMSTAT QueueState(HANDLE port, win32::DWORD* errors = nullptr)
{
    win32::COMSTAT status{};
    EXPECT_TRUE(win32::ClearCommError(port, errors, &status));
    return status;
}

// One request left pending on an overlapped handle.
struct PendingRequest {
    PendingRequest() { overlapped.hEvent = win32::CreateEvent(nullptr, TRUE, FALSE, nullptr); }
    ~PendingRequest() { win32::CloseHandle(overlapped.hEvent); }
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;

    // Whether the call that started it left it pending or ended it at once.
    static bool Started(win32::BOOL result) { return result || win32::GetLastError() == win32::ERROR_IO_PENDING; }
    bool Ended() const { return win32::HasOverlappedIoCompleted(&overlapped); }
    // Writes `bytes`, or reads up to `length` bytes, left pending; whether
    // the port took the request.
    bool StartWrite(HANDLE port, std::vector<UCHAR> bytes)
    {
        buffer = std::move(bytes);
        return Started(win32::WriteFile(port, buffer.data(), static_cast<win32::DWORD>(buffer.size()), nullptr,
                                        &overlapped));
    }
    bool StartRead(HANDLE port, win32::DWORD length)
    {
        buffer.assign(length, 0);
        return Started(win32::ReadFile(port, buffer.data(), length, nullptr, &overlapped));
    }
    // Waits for its end; whether it succeeded. `moved` and `error` (the
    // Win32 error when it failed) tell the rest.
    bool Finish(HANDLE port)
    {
        const bool succeeded = win32::GetOverlappedResult(port, &overlapped, &moved, TRUE) != 0;
        error = succeeded ? 0 : win32::GetLastError();
        return succeeded;
    }

    win32::OVERLAPPED overlapped{};
    std::vector<UCHAR> buffer;
    win32::DWORD moved = 0;
    win32::DWORD error = 0;
};

// Runs `body(seed)` on a fresh machine, preempted at seeded switch points
// and with time skips, for each of `count` campaign seeds.
template <class Body>
void ForEachSeed(int count, Body body, std::initializer_list<std::uint64_t> pinned = {})
{
    for (std::uint64_t seed : simtest::CampaignSeedsWith(pinned, count)) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        simtest::RunOnMachine([&] { body(seed); }, simtest::CampaignOptions(seed));
    }
}

// As ForEachSeed, for bodies that bound how much virtual time passes: the
// scheduler still preempts at seeded switch points, but never lets a
// deadline pass while work is runnable. Such a skip stands for a thread
// descheduled until the next timer fires: the application that has posted
// a read and is about to write could sleep through the read's whole
// time-out, so no bound on an echo's round trip would hold.
template <class Body>
void ForEachSeedOnTime(int count, Body body)
{
    for (std::uint64_t seed : simtest::CampaignSeedsWith({}, count)) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        sim::MachineOptions options = simtest::CampaignOptions(seed);
        options.timeSkipRate = 0.0;
        simtest::RunOnMachine([&] { body(seed); }, options);
    }
}

// Runs `body(bench, port)` for each of `setups`, on fresh machines
// preempted at seeded switch points, with the port opened overlapped; then
// closes the port (the handle the body leaves in `port`) and unplugs the
// converter, also when the body stopped at a failed assertion.
template <class Body>
void OnPorts(const std::vector<PortSetup>& setups, Body body)
{
    for (const PortSetup& setup : setups) {
        SCOPED_TRACE(Describe(setup));
        ForEachSeed(2, [&](std::uint64_t) {
            ConverterMachine bench(setup);
            HANDLE port = ConverterMachine::OpenPort(ConverterMachine::kComPath, true);
            ASSERT_NE(port, win32::INVALID_HANDLE_VALUE);
            body(bench, port);
            bench.CloseAndUnplug(port);
        });
    }
}

template <class Body>
void OnEveryPort(Body body)
{
    OnPorts(EveryFarEndAndTransmitMode(), body);
}

// Both far ends in one transmit mode.
inline std::vector<PortSetup> EveryFarEnd(TransmitMode transmit)
{
    return {PortSetup{FarEndKind::LoopbackPlug, transmit}, PortSetup{FarEndKind::ByteStream, transmit}};
}

// One far end in both transmit modes.
inline std::vector<PortSetup> EveryTransmitMode(FarEndKind farEnd)
{
    return {PortSetup{farEnd, TransmitMode::Direct}, PortSetup{farEnd, TransmitMode::Buffered}};
}

// A wait for an event that never comes and a read that waits until it is
// full (the port's read mode is made untimed), both left pending.
struct ParkedWaitAndRead {
    ParkedWaitAndRead(HANDLE port, win32::DWORD readLength)
    {
        win32::COMMTIMEOUTS untimed{0, 0, 0, 0, 0};
        EXPECT_TRUE(win32::SetCommTimeouts(port, &untimed));
        EXPECT_TRUE(win32::SetCommMask(port, win32::EV_RING));
        EXPECT_TRUE(wait.Started(win32::WaitCommEvent(port, &events, &wait.overlapped)));
        EXPECT_TRUE(read.StartRead(port, readLength));
    }

    PendingRequest wait;
    win32::DWORD events = 0;
    PendingRequest read;
};

// One request as the application saw it end.
struct Completion {
    bool write = false;
    bool succeeded = false;
    win32::DWORD error = 0;  // GetLastError when it failed
    win32::DWORD asked = 0;
    win32::DWORD moved = 0;
};

// An application streaming through the loopback device: the bulk OUT pipe
// ("\PIPE00") and the bulk IN pipe ("\PIPE01") opened for overlapped I/O,
// with at most one write and one read pending (two on one pipe would
// interleave their segments on the bus). Writes send the next bytes of the
// stream after those already accepted; reads append what comes back.
class StreamClient {
public:
    explicit StreamClient(std::string interfacePath) : path_(std::move(interfacePath))
    {
        event_ = win32::CreateEvent(nullptr, FALSE, FALSE, nullptr);
        write_.overlapped.hEvent = event_;
        read_.overlapped.hEvent = event_;
    }
    ~StreamClient()
    {
        if (sim::Machine::CurrentHalted()) {
            return;  // unwound after the verifier stopped the machine
        }
        Close();
        win32::CloseHandle(event_);
    }

    bool Open()
    {
        write_.file = OpenPipe("\\PIPE00");
        read_.file = OpenPipe("\\PIPE01");
        return write_.file != win32::INVALID_HANDLE_VALUE && read_.file != win32::INVALID_HANDLE_VALUE;
    }

    // Closes both pipes; nothing may be pending.
    void Close()
    {
        for (Direction* direction : {&write_, &read_}) {
            EXPECT_FALSE(direction->pending) << "closing a pipe with a request pending";
            if (direction->file != win32::INVALID_HANDLE_VALUE) {
                EXPECT_TRUE(win32::CloseHandle(direction->file));
                direction->file = win32::INVALID_HANDLE_VALUE;
            }
        }
    }

    // The next `size` bytes of the stream; false when WriteFile refused at once.
    bool Write(std::size_t size)
    {
        write_.buffer.resize(size);
        for (std::size_t index = 0; index < size; ++index) {
            write_.buffer[index] = StreamByte(accepted_ + index);
        }
        return Start(write_, win32::WriteFile(write_.file, write_.buffer.data(), static_cast<win32::DWORD>(size),
                                              nullptr, &write_.overlapped));
    }

    bool Read(std::size_t size)
    {
        read_.buffer.assign(size, 0);
        return Start(read_, win32::ReadFile(read_.file, read_.buffer.data(), static_cast<win32::DWORD>(size), nullptr,
                                            &read_.overlapped));
    }

    bool Writing() const { return write_.pending; }
    bool Reading() const { return read_.pending; }

    // Waits until a pending request ends and collects what ended. A request
    // that never ends leaves every activity waiting: the machine stops with
    // a deadlock report. (A time-out would not do: with preemption the
    // scheduler lets deadlines pass early, so that timers race with work.)
    void Settle()
    {
        while (!Collect() && (write_.pending || read_.pending)) {
            win32::WaitForSingleObject(event_, win32::INFINITE);
        }
    }

    void SettleAll()
    {
        while (write_.pending || read_.pending) {
            Settle();
        }
    }

    const std::vector<Completion>& Completions() const { return completions_; }
    std::size_t Failures() const
    {
        return static_cast<std::size_t>(std::count_if(completions_.begin(), completions_.end(),
                                                      [](const Completion& done) { return !done.succeeded; }));
    }
    const Completion& Last() const { return completions_.back(); }
    // Bytes the device took, by the writes' own account.
    std::size_t Accepted() const { return accepted_; }
    const std::vector<UCHAR>& Received() const { return received_; }
    // The first `count` bytes of the stream.
    static std::vector<UCHAR> Expected(std::size_t count) { return StreamBytes(0, count); }

private:
    struct Direction {
        HANDLE file = win32::INVALID_HANDLE_VALUE;
        win32::OVERLAPPED overlapped{};
        std::vector<UCHAR> buffer;
        bool pending = false;
    };

    HANDLE OpenPipe(const char* name) const
    {
        return win32::CreateFile(path_ + name, win32::GENERIC_READ | win32::GENERIC_WRITE, 0, nullptr,
                                 win32::OPEN_EXISTING, win32::FILE_FLAG_OVERLAPPED, nullptr);
    }

    bool Start(Direction& direction, win32::BOOL result)
    {
        if (!result && win32::GetLastError() != win32::ERROR_IO_PENDING) {
            completions_.push_back(
                Completion{&direction == &write_, false, win32::GetLastError(),
                           static_cast<win32::DWORD>(direction.buffer.size()), 0});
            return false;
        }
        // Done at once or not, its outcome is collected from the OVERLAPPED.
        direction.pending = true;
        return true;
    }

    bool Collect()
    {
        bool collected = false;
        for (Direction* direction : {&write_, &read_}) {
            if (direction->pending && win32::HasOverlappedIoCompleted(&direction->overlapped)) {
                Finish(*direction);
                collected = true;
            }
        }
        return collected;
    }

    void Finish(Direction& direction)
    {
        direction.pending = false;
        Completion completion;
        completion.write = &direction == &write_;
        completion.asked = static_cast<win32::DWORD>(direction.buffer.size());
        completion.succeeded =
            win32::GetOverlappedResult(direction.file, &direction.overlapped, &completion.moved, FALSE) != 0;
        completion.error = completion.succeeded ? 0 : win32::GetLastError();
        completion.moved = std::min(completion.moved, completion.asked);
        if (completion.write) {
            accepted_ += completion.moved;
        } else {
            received_.insert(received_.end(), direction.buffer.begin(),
                             direction.buffer.begin() + static_cast<std::ptrdiff_t>(completion.moved));
        }
        completions_.push_back(completion);
    }

    std::string path_;
    HANDLE event_ = nullptr;
    Direction write_;
    Direction read_;
    std::size_t accepted_ = 0;
    std::vector<UCHAR> received_;
    std::vector<Completion> completions_;
};

// Sizes that a stream draws from: each read is whole packets (a packet larger
// than the room left in a read overruns it) and never more than is still to
// come back (a read of whole packets the device cannot fill waits for ever).
struct StreamPlan {
    std::size_t total = 0;
    std::vector<std::size_t> writeSizes;
    std::size_t packetSize = 64;
    std::size_t maxReadPackets = 8;

    std::size_t NextWrite(sim::Rng& rng, std::size_t written) const
    {
        return std::min(writeSizes[rng.Below(writeSizes.size())], total - written);
    }
    std::size_t NextRead(sim::Rng& rng, std::size_t received) const
    {
        return std::min((1 + rng.Below(maxReadPackets)) * packetSize, total - received);
    }
};

// Streams until every byte of the plan is back or a request fails, keeping
// one write and one read pending; then waits for what is still pending.
inline void RunStream(StreamClient& client, const StreamPlan& plan, sim::Rng& rng)
{
    const std::size_t failuresBefore = client.Failures();
    for (;;) {
        if (client.Failures() != failuresBefore || client.Received().size() == plan.total) {
            client.SettleAll();
            return;
        }
        if (!client.Writing() && client.Accepted() < plan.total) {
            client.Write(plan.NextWrite(rng, client.Accepted()));
        }
        if (!client.Reading() && client.Received().size() < plan.total) {
            client.Read(plan.NextRead(rng, client.Received().size()));
        }
        client.Settle();
    }
}

// A device whose data moves in bus frames, cut in 512-byte segments: a
// stream on it takes long enough for a seeded event to land in any part.
inline DeviceSetup PacedSetup()
{
    DeviceSetup setup;
    setup.timingModel = true;
    setup.registry = {sim::InstallValue::Dword(u"EP1_SegmentSize", 512)};
    return setup;
}

// The plan a stream interrupted at a seeded moment follows.
inline StreamPlan InterruptedStreamPlan()
{
    return StreamPlan{30'000, {1, 64, 333, 4096, 7000}, 64, 16};
}

// After whatever interrupted it: a stream of 12,000 bytes moves without a
// failed request (`why` tells which handles it ran on) and comes out whole.
inline void ExpectAStreamComesOutWhole(StreamClient& client, sim::Rng& rng, const char* why = "")
{
    const std::size_t failures = client.Failures();
    RunStream(client, StreamPlan{12'000, {1, 64, 700, 4096}, 64, 8}, rng);
    EXPECT_EQ(client.Failures(), failures) << why;
    EXPECT_TRUE(client.Received() == StreamClient::Expected(12'000)) << "the stream did not come out whole";
}

// What came back is all of `total` bytes, in the order they were sent.
inline void ExpectAllInOrder(const StreamClient& client, std::size_t total)
{
    EXPECT_EQ(client.Received().size(), total);
    EXPECT_TRUE(client.Received() == StreamClient::Expected(client.Received().size()))
        << "the stream did not come out in order";
}

// The application closes its handles and the device leaves: its stack goes.
inline void CloseAndUnplug(LoopbackMachine& bench, StreamClient& client)
{
    client.Close();
    bench.host.Unplug(1);
    EXPECT_TRUE(bench.StackRemoved());
}

}  // namespace scenario
