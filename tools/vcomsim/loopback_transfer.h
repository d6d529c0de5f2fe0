// A bulk loopback transfer as an application makes it: the bulk OUT and bulk
// IN pipes of a loopback device opened for overlapped I/O, one write and one
// read always pending together (the device holds only so much, so the writes
// go on only while the reads drain it), every byte compared on the way back.
#pragma once

#include "device_listing.h"

#include "sim/machine.h"
#include "usbsim/bus_capture.h"

#include <cstdint>
#include <string>

namespace vcomsim {

struct TransferSettings {
    std::uint32_t bytes = 64 * 1024;
    std::uint32_t ioSize = 4096;  // bytes per ReadFile and WriteFile
};

struct TransferResult {
    bool ok = false;
    std::string error;
    std::string outPipe;
    std::string inPipe;
    std::uint64_t bytes = 0;  // written, and read back intact
    sim::Time elapsed = 0;    // from the first request to the last byte back
    // The URBs zevusbdv sent for it, as the bus counted them (the largest
    // over the endpoint's life, which before the transfer carried none).
    unsigned outUrbs = 0;
    unsigned inUrbs = 0;
    ULONG largestOutUrb = 0;
    ULONG largestInUrb = 0;
};

TransferResult RunLoopbackTransfer(const std::string& interfacePath, const DeviceView& view, int port,
                                   const TransferSettings& settings, const usbsim::BusCapture& capture);

// The same through a COM port ("COM5") whose converter has a loopback plug:
// one handle, opened for overlapped I/O, a write and a read pending on it
// together through the serial API.
TransferResult RunComPortLoop(const std::string& portName, int port, const TransferSettings& settings,
                              const usbsim::BusCapture& capture);

std::string FormatTransfer(const TransferResult& result, bool realTime);

}  // namespace vcomsim
