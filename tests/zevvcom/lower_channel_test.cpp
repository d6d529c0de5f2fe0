// The port's channel to zevusbdv: pipes opened and closed with the port's
// own file objects, pipe reset, abort and packet size on them, and class and
// vendor control requests with their validation and buffers, checked where
// zevusbdv receives them (the observer filter) and where the device does
// (the converter's log).
#include "vcom_test_bench.h"

#include "sim/io_open.h"
#include "udv_extension.h"
#include "zevusb_ioctl.h"

#include <optional>

using namespace simtest;
using namespace vcomtest;

namespace {

// The port's pipe routines take a file object, and each VCOM_PIPE holds its own embedded in it;
// this hands out its address.
PFILE_OBJECT FileOf(VCOM_PIPE& pipe)
{
    return &pipe.FileObject;
}

// A bench with a started converter and its port, the port's record at hand.
struct ChannelBench {
    // Plugs a converter built with these install values and options, then fetches the port's
    // extension so tests can reach its pipes and flags directly.
    explicit ChannelBench(Values values = {}, usbdevices::ConverterOptions options = {})
    {
        port = bench.Plug(std::move(values), options);
        EXPECT_NE(port, nullptr);
        extension = VcomExtension(port);
    }

    std::size_t SentCount(RequestSelector selector) const { return bench.Sent(selector).size(); }
    // Dereferences the last match, so it needs at least one request matching the selector to have
    // gone down.
    const ObservedRequest& LastSent(RequestSelector selector) const { return *bench.Sent(selector).back(); }

    // Owns the simulated machine, the request log and the converter; port and extension point into
    // it and are only valid while it lives.
    VcomBench bench;
    PDEVICE_OBJECT port = nullptr;
    PVCOM_DEVICE_EXTENSION extension = nullptr;
};

}  // namespace

TEST(LowerChannel, PipesOpenAndCloseThroughZevusbdvWithThePortsOwnFileObjects)
{
    RunOnMachine([] {
        // Caps 1 gives the port all three pipes, transmit, receive and status, to open.
        ChannelBench t({sim::InstallValue::Dword(u"EndPointCaps", 1)});
        VCOM_PIPE* pipes[] = {&t.extension->TxPipe, &t.extension->RxPipe, &t.extension->StatusPipe};
        for (VCOM_PIPE* pipe : pipes) {
            EXPECT_EQ(VcomOpenClosePipe(t.port, FileOf(*pipe), TRUE), STATUS_SUCCESS);
            EXPECT_NE(pipe->FileObject.FsContext, nullptr) << "zevusbdv bound the file object";
            const ObservedRequest& create = t.LastSent(RequestSelector::Major(IRP_MJ_CREATE));
            EXPECT_EQ(create.file, FileOf(*pipe));
            // The create that reaches zevusbdv carries the pipe file object's own name, which
            // chooses the pipe.
            EXPECT_EQ(create.fileName, sim::ToU16String(pipe->FileObject.FileName));
            EXPECT_EQ(create.status, STATUS_SUCCESS);
        }
        for (VCOM_PIPE* pipe : pipes) {
            EXPECT_EQ(VcomOpenClosePipe(t.port, FileOf(*pipe), FALSE), STATUS_SUCCESS);
            EXPECT_EQ(pipe->FileObject.FsContext, nullptr) << "zevusbdv unbound the file object";
            EXPECT_EQ(t.LastSent(RequestSelector::Major(IRP_MJ_CLOSE)).file, FileOf(*pipe));
        }
        // Three creates in all, one per pipe: closing sends no further create.
        EXPECT_EQ(t.SentCount(RequestSelector::Major(IRP_MJ_CREATE)), 3u);
        t.bench.Unplug();
    });
}

TEST(LowerChannel, APipeAnotherClientHoldsOpenIsRefused)
{
    RunOnMachine([] {
        ChannelBench t;
        // Opens PIPE01 under the USB device's interface name as a second client, the pipe the
        // receive file object names.
        const std::u16string usbInterface(UdvExtension(t.bench.UsbDevice())->InterfaceName);
        PFILE_OBJECT other = nullptr;
        ASSERT_EQ(sim::OpenFileObject(usbInterface + u"\\PIPE01", sim::OpenParameters{}, &other), STATUS_SUCCESS);
        // The create fails below with STATUS_INVALID_HANDLE, and the port returns that same
        // status; the other client's file object is closed afterwards.
        EXPECT_EQ(VcomOpenClosePipe(t.port, FileOf(t.extension->RxPipe), TRUE), STATUS_INVALID_HANDLE);
        EXPECT_EQ(t.LastSent(RequestSelector::Major(IRP_MJ_CREATE)).status, STATUS_INVALID_HANDLE);
        sim::CloseFileObject(other);
        t.bench.Unplug();
    });
}

TEST(LowerChannel, TheStatusPipeOfADeviceWithTwoPipesIsRefused)
{
    RunOnMachine([] {
        usbdevices::ConverterOptions twoPipes;
        // A converter without the status endpoint has only the two data pipes.
        twoPipes.statusEndpoint = false;
        ChannelBench t({sim::InstallValue::Dword(u"EndPointCaps", 1)}, twoPipes);
        EXPECT_EQ(VcomOpenClosePipe(t.port, FileOf(t.extension->StatusPipe), TRUE), STATUS_INVALID_HANDLE);
        t.bench.Unplug();
    });
}

TEST(LowerChannel, ResetAbortAndPacketSizeCarryThePipesFileObject)
{
    RunOnMachine([] {
        ChannelBench t;
        PFILE_OBJECT rx = FileOf(t.extension->RxPipe);
        // Each of the following requests names rx, so the pipe has to be open first; it is closed
        // again at the end.
        ASSERT_EQ(VcomOpenClosePipe(t.port, rx, TRUE), STATUS_SUCCESS);
        EXPECT_EQ(VcomResetPipe(t.port, rx), STATUS_SUCCESS);
        EXPECT_EQ(t.LastSent(RequestSelector::Control(IOCTL_ZEVUSB_RESET_PIPE)).file, rx);
        EXPECT_EQ(VcomAbortPipe(t.port, rx), STATUS_SUCCESS);
        EXPECT_EQ(t.LastSent(RequestSelector::Control(IOCTL_ZEVUSB_ABORT_PIPE)).file, rx);
        ULONG packetSize = 0;
        EXPECT_EQ(VcomGetMaxPacketSize(t.port, rx, &packetSize), STATUS_SUCCESS);
        // 64 is the packet size the converter reports for this pipe, and the query's output buffer
        // is exactly one ULONG.
        EXPECT_EQ(packetSize, 64u);
        const ObservedRequest& query = t.LastSent(RequestSelector::Control(IOCTL_ZEVUSB_GET_MAX_PACKET_SIZE));
        EXPECT_EQ(query.file, rx);
        EXPECT_EQ(query.outputLength, sizeof(ULONG));
        EXPECT_EQ(VcomOpenClosePipe(t.port, rx, FALSE), STATUS_SUCCESS);
        t.bench.Unplug();
    });
}

// zevusbdv refuses requests for a file object it has not bound; the port
// hands its status back unchanged.
TEST(LowerChannel, RequestsOnAnUnopenedPipeReturnZevusbdvsRefusal)
{
    RunOnMachine([] {
        ChannelBench t;
        PFILE_OBJECT tx = FileOf(t.extension->TxPipe);
        EXPECT_EQ(VcomResetPipe(t.port, tx), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(VcomAbortPipe(t.port, tx), STATUS_INVALID_PARAMETER);
        // One abort request was logged, so the port sent the abort down and did not refuse it on
        // its own.
        EXPECT_EQ(t.SentCount(RequestSelector::Control(IOCTL_ZEVUSB_ABORT_PIPE)), 1u);
        t.bench.Unplug();
    });
}

TEST(LowerChannel, PacketSizeQueryIsRefusedWithoutSendingAnythingOnADepartingDeviceOrWithoutAResult)
{
    RunOnMachine([] {
        ChannelBench t;
        PFILE_OBJECT rx = FileOf(t.extension->RxPipe);
        const RequestSelector query = RequestSelector::Control(IOCTL_ZEVUSB_GET_MAX_PACKET_SIZE);
        // A null result pointer is refused at once.
        EXPECT_EQ(VcomGetMaxPacketSize(t.port, rx, nullptr), STATUS_INVALID_PARAMETER);
        ULONG packetSize = 0xABCD;
        // SurpriseRemoved and Removed each make the query fail with STATUS_DELETE_PENDING; each
        // flag is cleared again before the next check.
        t.extension->SurpriseRemoved = TRUE;
        EXPECT_EQ(VcomGetMaxPacketSize(t.port, rx, &packetSize), STATUS_DELETE_PENDING);
        t.extension->SurpriseRemoved = FALSE;
        t.extension->Removed = TRUE;
        EXPECT_EQ(VcomGetMaxPacketSize(t.port, rx, &packetSize), STATUS_DELETE_PENDING);
        t.extension->Removed = FALSE;
        // The result stays as it was and no query went down in any of the three refusals.
        EXPECT_EQ(packetSize, 0xABCDu);
        EXPECT_EQ(t.SentCount(query), 0u);
        t.bench.Unplug();
    });
}

// An open the device below completes later: the port's completion routine
// then runs with PendingReturned set on a request that has no stack
// location of the port's, and must not mark one.
TEST(LowerChannel, AnOpenCompletedLaterWakesThePortWithoutMarkingALocationItDoesNotHave)
{
    RunOnMachine([] {
        ChannelBench t;
        // Holds every create at the log until released, so zevusbdv completes the open only later.
        RequestHold& creates = t.bench.log.Hold(RequestSelector::Major(IRP_MJ_CREATE));
        // The release thread waits for the create to arrive before releasing it, so the open
        // cannot finish before it has been held.
        t.bench.machine.CreateThread("release", [&] {
            creates.WaitArrival();
            creates.Release();
        });
        EXPECT_EQ(VcomOpenClosePipe(t.port, FileOf(t.extension->TxPipe), TRUE), STATUS_SUCCESS);
        const ObservedRequest& create = t.LastSent(RequestSelector::Major(IRP_MJ_CREATE));
        EXPECT_TRUE(create.held);
        EXPECT_EQ(create.status, STATUS_SUCCESS);
        EXPECT_EQ(VcomOpenClosePipe(t.port, FileOf(t.extension->TxPipe), FALSE), STATUS_SUCCESS);
        t.bench.Unplug();
    });
}

TEST(LowerChannel, TheStatusFromBelowComesBackUnchanged)
{
    RunOnMachine([] {
        ChannelBench t;
        // Makes the log answer every create and every pipe reset with these statuses, so the
        // port's return value can be compared against them.
        t.bench.log.Answer(RequestSelector::Major(IRP_MJ_CREATE), STATUS_DEVICE_BUSY);
        t.bench.log.Answer(RequestSelector::Control(IOCTL_ZEVUSB_RESET_PIPE), STATUS_IO_TIMEOUT);
        EXPECT_EQ(VcomOpenClosePipe(t.port, FileOf(t.extension->TxPipe), TRUE), STATUS_DEVICE_BUSY);
        EXPECT_EQ(VcomResetPipe(t.port, FileOf(t.extension->TxPipe)), STATUS_IO_TIMEOUT);
        t.bench.Unplug();
    });
}

TEST(LowerChannel, NoRequestForTheOpenIsInsufficientResources)
{
    RunOnMachine([] {
        ChannelBench t;
        // Fails only the next request allocation: first the open's, then the reset's.
        sim::IoManager::Of(t.bench.machine).FailIrpAllocation(1);
        EXPECT_EQ(VcomOpenClosePipe(t.port, FileOf(t.extension->TxPipe), TRUE), STATUS_INSUFFICIENT_RESOURCES);
        sim::IoManager::Of(t.bench.machine).FailIrpAllocation(1);
        EXPECT_EQ(VcomResetPipe(t.port, FileOf(t.extension->TxPipe)), STATUS_INSUFFICIENT_RESOURCES);
        // No create was logged, so the port gave up before sending anything.
        EXPECT_EQ(t.SentCount(RequestSelector::Major(IRP_MJ_CREATE)), 0u);
        t.bench.Unplug();
    });
}

// A request of a major function the port has no routine for reaches
// zevusbdv as it came, also on a device that is departing.
TEST(LowerChannel, AnUnknownMajorFunctionReachesZevusbdvUnchanged)
{
    RunOnMachine([] {
        ChannelBench t;
        // The same request is sent while present and while surprise-removed.
        for (BOOLEAN departing : {FALSE, TRUE}) {
            t.extension->SurpriseRemoved = departing;
            FILE_OBJECT file{};
            // A query-information request on a local file object, with an arbitrary minor function
            // and first argument, so that passing it on unchanged can be checked field by field.
            ClientIrp request(t.port, IRP_MJ_QUERY_INFORMATION, &file, IrpBuffers{},
                              [](PIRP, PIO_STACK_LOCATION location) {
                                  location->MinorFunction = 0x07;
                                  location->Parameters.Others.Argument1 = reinterpret_cast<PVOID>(0x1234);
                              });
            const RequestOutcome outcome = request.Finish();
            const ObservedRequest& seen = t.LastSent(RequestSelector::Major(IRP_MJ_QUERY_INFORMATION));
            EXPECT_EQ(seen.irp, request.irp);
            EXPECT_EQ(seen.minor, 0x07);
            EXPECT_EQ(seen.file, &file);
            // Went to the USB device itself, the same IRP, minor function and file object.
            EXPECT_EQ(seen.below, t.bench.UsbDevice());
            // zevusbdv has no routine for it either and refuses it.
            EXPECT_EQ(seen.status, STATUS_INVALID_DEVICE_REQUEST);
            EXPECT_EQ(outcome.status, STATUS_INVALID_DEVICE_REQUEST) << "departing " << int(departing);
        }
        t.extension->SurpriseRemoved = FALSE;
        // Both passes reached zevusbdv; the flag is reset so the unplug runs on a present device.
        EXPECT_EQ(t.SentCount(RequestSelector::Major(IRP_MJ_QUERY_INFORMATION)), 2u);
        t.bench.Unplug();
    });
}
