// The converter's serial connector and what can be plugged into it.
//
// The converter drives TX, RTS, DTR (and break on TX); the far end drives
// RX, CTS, DSR, DCD and RI. A far end learns what the converter sends
// through the FarEnd callbacks and answers through the ConverterPins the
// converter hands it when the two are connected. Everything runs in the
// simulation's single thread of control: callbacks come from the host
// controller's DPC, from the converter's timed events, or from whoever
// called the pins, and must not wait.
#pragma once

#include "kernel/basetypes.h"

#include <cstddef>
#include <span>

namespace usbdevices {

struct LineSettings;

// The lines the converter drives, as the far end sees them: all off while
// the converter's port is disabled.
struct OutputLines {
    bool rts = false;
    bool dtr = false;
    bool breakOn = false;
    bool operator==(const OutputLines&) const = default;
};

// The lines the far end drives, which the converter reports in its status
// byte.
struct InputLines {
    bool cts = false;
    bool dsr = false;
    bool dcd = false;
    bool ri = false;
    bool operator==(const InputLines&) const = default;
};

// What a far end can do to the converter. Valid from FarEnd::Connected to
// FarEnd::Disconnected.
class ConverterPins {
public:
    virtual ~ConverterPins() = default;
    // The far end's transmitter starts sending `bytes` now. When the
    // converter paces its line the bytes arrive one character time apart,
    // after what the far end sent before; otherwise at once.
    virtual void Send(std::span<const UCHAR> bytes) = 0;
    // Complete characters arriving on RX now, already clocked by a
    // transmitter elsewhere (the converter's own, through a plug's wires).
    virtual void Arrive(std::span<const UCHAR> bytes) = 0;
    virtual void SetInputLines(InputLines lines) = 0;
    virtual const LineSettings& Line() const = 0;
    // How many characters can arrive now before the converter's output
    // lines may change in answer (its RTS dropping under RTS/CTS flow
    // control as its receive FIFO fills); at least 1, and 1 when the pins
    // cannot tell.
    virtual std::size_t ArrivalsBeforeLinesMayChange() const { return 1; }
};

class FarEnd {
public:
    virtual ~FarEnd() = default;
    // `pins` stays valid until Disconnected. The converter reports its
    // current output lines right after.
    virtual void Connected(ConverterPins& pins) = 0;
    virtual void Disconnected() = 0;
    // Characters the converter finished sending on TX (each one at the end
    // of its character time when the line is paced).
    virtual void Received(std::span<const UCHAR> bytes) = 0;
    virtual void OutputLinesChanged(OutputLines lines) = 0;
    // How many characters the converter can send in one Received before
    // what this end drives may change in answer. An unpaced transmitter
    // sends that many at once: no character goes out that a change of CTS
    // after an earlier one would have held back. 1 (one at a time) unless a
    // far end knows better.
    virtual std::size_t CharactersBeforeLinesMayChange() const { return 1; }
};

}  // namespace usbdevices
