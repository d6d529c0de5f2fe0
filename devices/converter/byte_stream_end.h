// A far end that is a byte stream for tests and front ends (a socket, a
// pty): it buffers what the converter sends until taken, sends what it is
// given, and drives the converter's input lines.
//
//     auto far = usbdevices::ByteStreamEnd::Make();
//     converter->Connect(far);
//     far->Write({'h', 'i'});            // arrives on the converter's RX
//     std::vector<UCHAR> got = far->Take();
//     far->SetLines({.cts = false, .dsr = true, .dcd = true});
//
// All of it runs in the simulation's thread of control; a front end that
// lives outside it hands its bytes over from a simulated thread or from a
// watched file descriptor's callback. The listeners run inside the
// converter's callbacks: on the host controller's DPC, or in the model's
// timed events above DISPATCH_LEVEL when the line is paced. They must not
// wait; to wake a thread they queue a DPC that sets its event.
#pragma once

#include "converter/serial_link.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace usbdevices {

class ByteStreamEnd : public FarEnd {
public:
    // Told of characters as they arrive (they are buffered for Take too).
    using ReceiveListener = std::function<void(std::span<const UCHAR> bytes)>;
    using LinesListener = std::function<void(OutputLines lines)>;

    // `lines` are the far end's own outputs as the converter sees them; the
    // default is a ready peer: CTS, DSR and DCD on, RI off.
    explicit ByteStreamEnd(InputLines lines = {true, true, true, false}) : lines_(lines) {}
    static std::shared_ptr<ByteStreamEnd> Make(InputLines lines = {true, true, true, false})
    {
        return std::make_shared<ByteStreamEnd>(lines);
    }

    // --- towards the converter ------------------------------------------
    // Sends `bytes` to the converter's RX; lost while nothing is connected,
    // as on an unplugged cable.
    void Write(std::span<const UCHAR> bytes);
    void Write(std::initializer_list<UCHAR> bytes) { Write(std::span<const UCHAR>(bytes.begin(), bytes.size())); }
    void SetLines(InputLines lines);
    InputLines Lines() const { return lines_; }

    // --- from the converter ----------------------------------------------
    std::size_t Available() const { return received_.size(); }
    // Takes up to `limit` of the buffered characters, oldest first.
    std::vector<UCHAR> Take(std::size_t limit = SIZE_MAX);
    // The converter's RTS, DTR and break as they reach this end.
    OutputLines ConverterLines() const { return converterLines_; }
    void OnReceive(ReceiveListener listener) { onReceive_ = std::move(listener); }
    void OnLinesChanged(LinesListener listener) { onLines_ = std::move(listener); }

    // --- FarEnd ----------------------------------------------------------------
    void Connected(ConverterPins& pins) override;
    void Disconnected() override { pins_ = nullptr; }
    void Received(std::span<const UCHAR> bytes) override;
    void OutputLinesChanged(OutputLines lines) override;
    // The lines change only when told to; a listener may tell them to as
    // each character comes, so with one the characters come one at a time.
    std::size_t CharactersBeforeLinesMayChange() const override { return onReceive_ ? 1 : SIZE_MAX; }

private:
    ConverterPins* pins_ = nullptr;  // null while nothing is connected
    InputLines lines_;
    OutputLines converterLines_;
    std::deque<UCHAR> received_;
    ReceiveListener onReceive_;
    LinesListener onLines_;
};

}  // namespace usbdevices
