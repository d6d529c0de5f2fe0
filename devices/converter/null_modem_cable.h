// A null-modem cable between two converters' connectors: each one's TX to
// the other's RX, RTS to the other's CTS, DTR to the other's DSR and DCD;
// RI is left open (off).
//
//     auto cable = usbdevices::NullModemCable::Make();
//     first->Connect(cable->EndA());
//     second->Connect(cable->EndB());
#pragma once

#include "converter/serial_link.h"

#include <memory>

namespace usbdevices {

class NullModemCable : public std::enable_shared_from_this<NullModemCable> {
public:
    static std::shared_ptr<NullModemCable> Make();

    std::shared_ptr<FarEnd> EndA() { return a_; }
    std::shared_ptr<FarEnd> EndB() { return b_; }

private:
    // One plug of the cable: what its converter sends goes out of the other.
    class Plug : public FarEnd {
    public:
        void Connected(ConverterPins& pins) override;
        void Disconnected() override;
        void Received(std::span<const UCHAR> bytes) override;
        void OutputLinesChanged(OutputLines lines) override;

        Plug* other = nullptr;
        ConverterPins* pins = nullptr;  // null while this plug is not in a connector
        OutputLines lines;              // what this plug's converter drives
    };

    std::shared_ptr<Plug> a_ = std::make_shared<Plug>();
    std::shared_ptr<Plug> b_ = std::make_shared<Plug>();
};

}  // namespace usbdevices
