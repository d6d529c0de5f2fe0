// What the transmit-side and status tests of zevvcom share: the receive
// bench's open port, writes sent to the port device as a kernel client
// sends them, and views of what reached the transmit pipe.
#pragma once

#include "receive_test_bench.h"

#include "usb/urb.h"
#include "zevusb_ioctl.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace vcomtest {

// A write of `data` on the port, sent at construction.
struct PortWrite : RequestBuffer, ClientIrp {
    explicit PortWrite(PDEVICE_OBJECT port, std::vector<UCHAR> data, const simtest::PrepareRequest& prepare = {})
        : RequestBuffer{std::move(data)},
          ClientIrp(port, IRP_MJ_WRITE, nullptr, IrpBuffers{buffer.empty() ? nullptr : buffer.data()},
                    [&](PIRP request, PIO_STACK_LOCATION location) {
                        location->Parameters.Write.Length = static_cast<ULONG>(buffer.size());
                        if (prepare) {
                            prepare(request, location);
                        }
                    })
    {
    }
};

inline Values BufferedMode() { return {sim::InstallValue::Dword(u"TxAsync", 1)}; }
inline Values WithStatusPipe(LONG period = 10)
{
    return {sim::InstallValue::Dword(u"EndPointCaps", 1),
            sim::InstallValue::Dword(u"CtlPollPeriod", static_cast<ULONG>(period))};
}

struct TransmitBench : ReceiveBench {
    explicit TransmitBench(Values values = {}) : ReceiveBench(std::move(values)) {}

    // The status of the port open's first read of the status byte, the
    // first read it sent on the status pipe.
    NTSTATUS InitialStatus() const
    {
        for (const simtest::ObservedRequest* request : Sent(simtest::RequestSelector::Major(IRP_MJ_READ))) {
            if (request->file == &Port()->StatusPipe.FileObject) {
                return request->status;
            }
        }
        return STATUS_PENDING;
    }

    // The purge of SERIAL_PURGE_TXABORT: stop, purge, start.
    void PurgeTxAbort()
    {
        VcomStopTransmit(port);
        VcomPurgeWrites(port);
        VcomStartTransmit(port);
    }

    std::unique_ptr<PortWrite> Write(std::vector<UCHAR> data, const simtest::PrepareRequest& prepare = {})
    {
        return std::make_unique<PortWrite>(port, std::move(data), prepare);
    }

    void SetWriteTimeouts(ULONG multiplier, ULONG constant)
    {
        Port()->Timeouts.WriteTotalTimeoutMultiplier = multiplier;
        Port()->Timeouts.WriteTotalTimeoutConstant = constant;
    }

    // The transmit pipe takes no data until Accept: every bulk-out
    // transaction is answered Nak, holding the transfer.
    void RefuseData() { converter->FailEndpoint(usbdevices::ConverterDevice::kTransmitEndpoint, usbsim::Handshake::Nak); }
    void AcceptData() { converter->ClearFault(usbdevices::ConverterDevice::kTransmitEndpoint); }

    // Lengths of the bulk-out URBs submitted so far, zero-length packets
    // included, in order.
    std::vector<ULONG> BulkOutLengths() const
    {
        std::vector<ULONG> lengths;
        for (const usbsim::CaptureRecord& record :
             host.Capture().Select(usbsim::CaptureEvent::Submit, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)) {
            if (record.endpoint == usbdevices::ConverterDevice::kTransmitEndpoint) {
                lengths.push_back(record.length);
            }
        }
        return lengths;
    }

    // Input lengths of the write-pipe requests the port sent down, in order.
    std::vector<ULONG> WritePipeLengths() const
    {
        std::vector<ULONG> lengths;
        for (const simtest::ObservedRequest* request : Sent(simtest::RequestSelector::Control(IOCTL_ZEVUSB_WRITE_PIPE))) {
            lengths.push_back(request->inputLength);
        }
        return lengths;
    }

    ULONG OutQueue() const { return Port()->CommStatus.AmountInOutQueue; }
    bool TransmitterIdle() { return KeReadStateEvent(&Port()->TxIdleEvent) != 0; }
};

// Runs `body` on a fresh machine with a port opened for transmitting.
template <class Body>
void WithTransmitPort(Body body, Values values = {}, sim::MachineOptions options = sim::MachineOptions::ForTest())
{
    simtest::RunOnMachine(
        [&] {
            TransmitBench bench(values);
            bench.Open();
            body(bench);
        },
        options);
}

}  // namespace vcomtest
