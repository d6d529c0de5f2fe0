// A loopback plug on the converter's connector: TX wired to RX, RTS to CTS,
// DTR to DSR and DCD; RI is left open (off). What the converter sends comes
// back to it, and its output lines come back as its input lines.
#pragma once

#include "converter/serial_link.h"

#include <memory>

namespace usbdevices {

class LoopbackPlug : public FarEnd {
public:
    static std::shared_ptr<LoopbackPlug> Make() { return std::make_shared<LoopbackPlug>(); }

    void Connected(ConverterPins& pins) override { pins_ = &pins; }
    void Disconnected() override { pins_ = nullptr; }
    void Received(std::span<const UCHAR> bytes) override;
    void OutputLinesChanged(OutputLines lines) override;

private:
    ConverterPins* pins_ = nullptr;  // null while unplugged
};

// Nothing on the connector: what the converter sends is lost, and every
// input line reads off.
class OpenLine : public FarEnd {
public:
    static std::shared_ptr<OpenLine> Make() { return std::make_shared<OpenLine>(); }

    void Connected(ConverterPins&) override {}
    void Disconnected() override {}
    void Received(std::span<const UCHAR>) override {}
    void OutputLinesChanged(OutputLines) override {}
};

}  // namespace usbdevices
