// Transfers through a port's PDO: packets, short and zero-length packets,
// cancellation and abort with the bytes moved so far, stalls, halts and pipe
// resets, device faults, pipe handles, and the requests refused before they
// reach the bus.
#include "hub_test_bench.h"

#include <numeric>

using namespace simtest;
using namespace usbtest;
using usbsim::Handshake;

namespace {

// A bulk device plugged into port 1 with its configuration selected.
struct ConfiguredDevice {
    // Defaults of 4096 for the maximum transfer size and 64 for the maximum packet size; the
    // transfer-size tests pass a smaller first argument to put the refusal limit where they can
    // reach it.
    explicit ConfiguredDevice(ULONG maximumTransferSize = 4096, USHORT maxPacketSize = 64)
        : device(MakeBulkDevice(maxPacketSize)), pdo(bench.Plug(1, device)),
          configuration(pdo, BulkConfiguration(maxPacketSize), maximumTransferSize)
    {
        // EXPECT rather than ASSERT: a failed selection is reported but the constructor still
        // finishes, so the test body runs and reports its own failures against the unconfigured
        // device.
        EXPECT_EQ(configuration.Status(), STATUS_SUCCESS);
    }

    // Looks up a pipe of interface 0 by its index in the bulk configuration, so every test names
    // pipes by kBulkIn, kBulkOut or kInterruptIn rather than by handle.
    USBD_PIPE_HANDLE Pipe(std::size_t index) const { return configuration.Handle(0, index); }

    // Members are initialized in declaration order, not initializer-list order: the bench must
    // exist before Plug, the device before it is plugged, and the PDO before the configuration is
    // selected on it. Reordering these fields would use them before they are built.
    HubBench bench;
    std::shared_ptr<usbdevices::ConfigurableDevice> device;
    PDEVICE_OBJECT pdo;
    Configuration configuration;
};

}  // namespace

// Only 100 bytes are queued for a 4096-byte read with 64-byte packets, so the second packet is
// short (36 bytes) and ends the transfer early.
TEST(HubTransfers, BulkInEndsAtAShortPacketAndCompletesFromTheHostControllersDpc)
{
    RunOnMachine([] {
        ConfiguredDevice fixture;
        fixture.device->QueueIn(0x81, Ramp(100));
        Transfer read(fixture.pdo, fixture.Pipe(kBulkIn), 4096, kReadFlags);
        // The data is already queued before Send, yet the call must still return pending; the
        // completion is delivered later rather than on the caller's stack.
        EXPECT_EQ(read.Send(), STATUS_PENDING) << "completion never comes inside the submitting call";
        EXPECT_EQ(read.request.Wait(), STATUS_SUCCESS);
        // Checks which kind of activity ran the completion, not just that it happened.
        EXPECT_EQ(read.request.CompletedBy(), sim::ActivityKind::DpcProcessor);
        EXPECT_EQ(read.UsbdStatus(), USBD_STATUS_SUCCESS);
        EXPECT_EQ(read.Moved(), 100u);
        EXPECT_EQ(std::vector<UCHAR>(read.buffer.begin(), read.buffer.begin() + 100), Ramp(100));
        fixture.bench.host.Unplug(1);
    });
}

// One case of the bulk-in parameterized test. completes is whether the read must be done after 5
// ms, and moved is the byte count it must report, whether it finished on its own or by cancel.
struct InCase {
    const char* name;
    // Each entry becomes one QueueIn on 0x81; a 0 entry is queued as an empty packet, which the
    // cases treat as a zero-length packet.
    std::vector<std::size_t> queued;  // one QueueIn per entry
    std::size_t readLength;
    bool completes;
    ULONG moved;
};

// Printed by name: the default byte dump would read the record's padding.
void PrintTo(const InCase& c, std::ostream* out)
{
    *out << c.name;
}

// Parameterized over InCase; the cases are listed in the INSTANTIATE_TEST_SUITE_P below.
class HubBulkIn : public ::testing::TestWithParam<InCase> {};

// A read that has not ended after 5 ms is cancelled, so every case still reaches Wait and can
// compare the bytes moved.
TEST_P(HubBulkIn, CompletesAtAShortPacketAZeroLengthPacketOrWhenFullAndOtherwiseWaits)
{
    const InCase& c = GetParam();
    RunOnMachine([&c] {
        ConfiguredDevice fixture;
        for (std::size_t bytes : c.queued) {
            fixture.device->QueueIn(0x81, Ramp(bytes));
        }
        Transfer read(fixture.pdo, fixture.Pipe(kBulkIn), c.readLength, kReadFlags);
        read.Send();
        // Long enough for every queued packet to reach the host, so a read still pending here is
        // one the stack is holding open, not one still in flight.
        SleepMs(5);
        EXPECT_EQ(read.request.Done(), c.completes) << c.name;
        if (!c.completes) {
            read.request.Cancel();  // ends the wait with what arrived
        }
        // The status is not checked: cancelled and completed cases end with different statuses,
        // and only the byte count is common to both.
        read.request.Wait();
        EXPECT_EQ(read.Moved(), c.moved) << c.name;
        fixture.bench.host.Unplug(1);
    });
}

// Worked cases with 64-byte packets: {128} with a 128-byte read fills it exactly; {128} with 4096
// moves two full packets and then waits; {64, 10, 64} stops at the 10-byte short packet, giving 64
// + 10 = 74, and the last 64 bytes are never read.
INSTANTIATE_TEST_SUITE_P(
    Packets, HubBulkIn,
    ::testing::Values(InCase{"exactly full", {128}, 128, true, 128},
                      InCase{"two full packets then nothing", {128}, 4096, false, 128},
                      InCase{"full packets then a zero-length packet", {128, 0}, 4096, true, 128},
                      InCase{"short packet in the middle ends it", {64, 10, 64}, 4096, true, 74},
                      InCase{"nothing queued", {}, 64, false, 0},
                      InCase{"a zero-length packet alone", {0}, 64, true, 0}),
    [](const ::testing::TestParamInfo<InCase>& info) {
        // The case name doubles as the generated test name, which gtest allows only letters,
        // digits and underscores in, so every other character is replaced.
        std::string name = info.param.name;
        for (char& c : name) {
            // The cast to unsigned char keeps std::isalnum defined for characters with the high
            // bit set.
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

// With 64-byte packets, 130 bytes split as 64, 64 and 2; the empty write then adds one zero-length
// packet, giving the four packets checked below.
TEST(HubTransfers, BulkOutMovesMaximumSizePacketsAndAnEmptyTransferIsOneZeroLengthPacket)
{
    RunOnMachine([] {
        ConfiguredDevice fixture;
        Transfer write(fixture.pdo, fixture.Pipe(kBulkOut), 130, 0);
        const std::vector<UCHAR> data = Ramp(130);
        std::copy(data.begin(), data.end(), write.buffer.begin());
        write.Send();
        EXPECT_EQ(write.request.Wait(), STATUS_SUCCESS);
        EXPECT_EQ(write.Moved(), 130u);
        Transfer empty(fixture.pdo, fixture.Pipe(kBulkOut), 0, 0);
        empty.Send();
        EXPECT_EQ(empty.request.Wait(), STATUS_SUCCESS);
        const auto packets = fixture.device->OutPackets(0x01);
        // ASSERT stops the test here so the indexing below cannot run past a shorter vector.
        ASSERT_EQ(packets.size(), 4u);
        EXPECT_EQ(packets[0].size(), 64u);
        EXPECT_EQ(packets[1].size(), 64u);
        EXPECT_EQ(packets[2].size(), 2u);
        EXPECT_TRUE(packets[3].empty()) << "the zero-length packet";
        EXPECT_EQ(fixture.device->OutData(0x01), Ramp(130));
        fixture.bench.host.Unplug(1);
    });
}

// The first read asks for 128 bytes and gets 36, which is an error without USBD_SHORT_TRANSFER_OK;
// the second read shows the pipe still works afterwards.
TEST(HubTransfers, ShortBulkInWithoutShortTransferOkFailsWithTheBytesReceivedAndLeavesThePipeUsable)
{
    RunOnMachine([] {
        ConfiguredDevice fixture;
        fixture.device->QueueIn(0x81, Ramp(36));
        // Only the direction flag, without USBD_SHORT_TRANSFER_OK, so the short answer fails the
        // transfer while the 36 bytes are still reported as moved.
        Transfer strict(fixture.pdo, fixture.Pipe(kBulkIn), 128, USBD_TRANSFER_DIRECTION_IN);
        strict.Send();
        EXPECT_EQ(strict.request.Wait(), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(strict.UsbdStatus(), USBD_STATUS_ERROR_SHORT_TRANSFER);
        EXPECT_EQ(strict.Moved(), 36u);

        fixture.device->QueueIn(0x81, Ramp(5));
        Transfer next(fixture.pdo, fixture.Pipe(kBulkIn), 64, kReadFlags);
        next.Send();
        EXPECT_EQ(next.request.Wait(), STATUS_SUCCESS) << "a short transfer does not halt the pipe";
        EXPECT_EQ(next.Moved(), 5u);
        fixture.bench.host.Unplug(1);
    });
}

// One full 64-byte packet of a 256-byte read arrives and no short packet follows, so the read
// stays open until it is cancelled.
TEST(HubTransfers, CancellingAPendingInCompletesItWithTheBytesMovedSoFar)
{
    RunOnMachine([] {
        ConfiguredDevice fixture;
        fixture.device->QueueIn(0x81, Ramp(64));
        Transfer read(fixture.pdo, fixture.Pipe(kBulkIn), 256, kReadFlags);
        read.Send();
        SleepMs(1);
        EXPECT_FALSE(read.request.Done());
        read.request.Cancel();
        EXPECT_EQ(read.request.Wait(), STATUS_CANCELLED);
        EXPECT_EQ(read.UsbdStatus(), USBD_STATUS_CANCELED);
        EXPECT_EQ(read.Moved(), 64u);
        EXPECT_EQ(std::vector<UCHAR>(read.buffer.begin(), read.buffer.begin() + 64), Ramp(64));
        fixture.bench.host.Unplug(1);
    });
}

// IoCancelIrp runs before the request is submitted, so Send must see the already-cancelled IRP and
// complete it at once with nothing moved.
TEST(HubTransfers, ARequestCancelledBeforeItArrivesCompletesAtOnce)
{
    RunOnMachine([] {
        ConfiguredDevice fixture;
        Transfer read(fixture.pdo, fixture.Pipe(kBulkIn), 64, kReadFlags);
        IoCancelIrp(read.request.Irp());
        EXPECT_EQ(read.Send(), STATUS_CANCELLED);
        EXPECT_TRUE(read.request.Done());
        EXPECT_EQ(read.UsbdStatus(), USBD_STATUS_CANCELED);
        EXPECT_EQ(read.Moved(), 0u);
        fixture.bench.host.Unplug(1);
    });
}

// The first read takes the 64 queued bytes and waits for more; the second has moved nothing. Both
// must be done by the time the abort itself completes.
TEST(HubTransfers, AbortPipeCompletesThePipesTransfersFirstThenItself)
{
    RunOnMachine([] {
        ConfiguredDevice fixture;
        fixture.device->QueueIn(0x81, Ramp(64));
        Transfer first(fixture.pdo, fixture.Pipe(kBulkIn), 128, kReadFlags);
        Transfer second(fixture.pdo, fixture.Pipe(kBulkIn), 128, kReadFlags);
        first.Send();
        second.Send();
        SleepMs(1);
        URB abort = PipeUrb(URB_FUNCTION_ABORT_PIPE, fixture.Pipe(kBulkIn));
        InternalRequest abortRequest(fixture.pdo);
        // The abort is asynchronous too: it returns pending and completes only after the pipe's
        // transfers have completed.
        EXPECT_EQ(abortRequest.SendUrb(&abort), STATUS_PENDING);
        EXPECT_EQ(abortRequest.Wait(), STATUS_SUCCESS);
        EXPECT_TRUE(first.request.Done());
        EXPECT_TRUE(second.request.Done());
        EXPECT_EQ(first.request.Wait(), STATUS_CANCELLED);
        EXPECT_EQ(first.Moved(), 64u);
        EXPECT_EQ(second.request.Wait(), STATUS_CANCELLED);
        EXPECT_EQ(second.UsbdStatus(), USBD_STATUS_CANCELED);
        EXPECT_EQ(second.Moved(), 0u);
        fixture.bench.host.Unplug(1);
    });
}

// Three steps on one pipe: a device stall fails the first read, the host's halt fails the second
// even with data queued, and RESET_PIPE clears both sides.
TEST(HubTransfers, AStallHaltsThePipeUntilResetPipeClearsItOnBothSides)
{
    RunOnMachine([] {
        ConfiguredDevice fixture;
        fixture.device->StallEndpoint(0x81);
        Transfer stalled(fixture.pdo, fixture.Pipe(kBulkIn), 64, kReadFlags);
        stalled.Send();
        EXPECT_EQ(stalled.request.Wait(), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(stalled.UsbdStatus(), USBD_STATUS_STALL_PID);

        fixture.device->QueueIn(0x81, Ramp(8));
        Transfer halted(fixture.pdo, fixture.Pipe(kBulkIn), 64, kReadFlags);
        halted.Send();
        EXPECT_EQ(halted.request.Wait(), STATUS_UNSUCCESSFUL);
        // The 8 queued bytes are not read while the pipe is halted; the read after the reset
        // receives them.
        EXPECT_EQ(halted.UsbdStatus(), USBD_STATUS_ENDPOINT_HALTED);

        URB reset = PipeUrb(URB_FUNCTION_RESET_PIPE, fixture.Pipe(kBulkIn));
        EXPECT_EQ(SubmitUrb(fixture.pdo, &reset), STATUS_SUCCESS);
        EXPECT_FALSE(fixture.device->IsHalted(0x81)) << "the hub cleared the device's halt too";
        Transfer after(fixture.pdo, fixture.Pipe(kBulkIn), 64, kReadFlags);
        after.Send();
        EXPECT_EQ(after.request.Wait(), STATUS_SUCCESS);
        EXPECT_EQ(after.Moved(), 8u);
        fixture.bench.host.Unplug(1);
    });
}

// RESET_PIPE is sent while a read is pending and must neither cancel nor complete it; the read
// then finishes when data arrives.
TEST(HubTransfers, ResetPipeLeavesAPendingTransferPending)
{
    RunOnMachine([] {
        ConfiguredDevice fixture;
        Transfer read(fixture.pdo, fixture.Pipe(kBulkIn), 64, kReadFlags);
        read.Send();
        URB reset = PipeUrb(URB_FUNCTION_RESET_PIPE, fixture.Pipe(kBulkIn));
        EXPECT_EQ(SubmitUrb(fixture.pdo, &reset), STATUS_SUCCESS);
        SleepMs(2);
        EXPECT_FALSE(read.request.Done());
        fixture.device->QueueIn(0x81, Ramp(3));
        EXPECT_EQ(read.request.Wait(), STATUS_SUCCESS);
        EXPECT_EQ(read.Moved(), 3u);
        fixture.bench.host.Unplug(1);
    });
}

// Maps a handshake fault injected by the device to the USBD status the transfer must report.
struct FaultCase {
    const char* name;
    Handshake fault;
    USBD_STATUS usbd;
};

class HubEndpointFaults : public ::testing::TestWithParam<FaultCase> {};

// Every fault fails the write and halts the pipe, so a second write fails as halted.
TEST_P(HubEndpointFaults, FailTheTransferWithTheStacksStatusAndHaltThePipe)
{
    const FaultCase& c = GetParam();
    RunOnMachine([&c] {
        ConfiguredDevice fixture;
        // The third argument limits the fault to one occurrence (NakEndCase uses negative for
        // until cleared), so the second write's halted status comes from the host's pipe state,
        // not from the device.
        fixture.device->FailEndpoint(0x01, c.fault, 1);
        Transfer write(fixture.pdo, fixture.Pipe(kBulkOut), 100, 0);
        write.Send();
        EXPECT_EQ(write.request.Wait(), STATUS_UNSUCCESSFUL) << c.name;
        EXPECT_EQ(write.UsbdStatus(), c.usbd) << c.name;
        Transfer next(fixture.pdo, fixture.Pipe(kBulkOut), 10, 0);
        next.Send();
        EXPECT_EQ(next.request.Wait(), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(next.UsbdStatus(), USBD_STATUS_ENDPOINT_HALTED) << c.name;
        fixture.bench.host.Unplug(1);
    });
}

INSTANTIATE_TEST_SUITE_P(Faults, HubEndpointFaults,
                         ::testing::Values(FaultCase{"stall", Handshake::Stall, USBD_STATUS_STALL_PID},
                                           FaultCase{"no response", Handshake::NoResponse,
                                                     USBD_STATUS_DEV_NOT_RESPONDING},
                                           FaultCase{"transaction error", Handshake::TransactionError,
                                                     USBD_STATUS_XACT_ERROR}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             // The names here hold only letters and spaces, so replacing spaces
                             // alone is enough to make valid test names.
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 c = c == ' ' ? '_' : c;
                             }
                             return name;
                         });

TEST(HubTransfers, AnEndpointThatNeverAnswersKeepsTheTransferPendingUntilCancelled)
{
    RunOnMachine([] {
        ConfiguredDevice fixture;
        // No count is passed, and the test later cancels the write rather than clearing the fault.
        fixture.device->FailEndpoint(0x01, Handshake::Nak);
        Transfer write(fixture.pdo, fixture.Pipe(kBulkOut), 10, 0);
        write.Send();
        // Thirty seconds of virtual time with the endpoint still answering Nak: the write must
        // still be pending, so no timeout ends it.
        SleepMs(30'000);
        EXPECT_FALSE(write.request.Done());
        write.request.Cancel();
        EXPECT_EQ(write.request.Wait(), STATUS_CANCELLED);
        EXPECT_EQ(write.Moved(), 0u);
        fixture.bench.host.Unplug(1);
    });
}

// One scenario for a Nak fault on the bulk-out endpoint; times is passed straight to FailEndpoint.
struct NakEndCase {
    const char* name;
    int times;        // negative: until cleared
    bool clearFault;
};

// The host stops asking an endpoint that answered Nak until the device says
// it can move again; a Nak fault that ends must say so.
TEST(HubTransfers, ATransferHeldByANakFaultMovesOnWhenTheFaultEnds)
{
    // The cases run in a plain loop, each on its own machine, rather than through a parameterized
    // suite.
    const NakEndCase cases[] = {
        {"cleared by the test", -1, true},
        {"two Naks, then the data", 2, false},
    };
    for (const NakEndCase& c : cases) {
        RunOnMachine([&c] {
            ConfiguredDevice fixture;
            fixture.device->FailEndpoint(0x01, Handshake::Nak, c.times);
            Transfer write(fixture.pdo, fixture.Pipe(kBulkOut), 10, 0);
            const std::vector<UCHAR> sent = Ramp(10);
            std::copy(sent.begin(), sent.end(), write.buffer.begin());
            write.Send();
            // While the write is held, a read on the bulk-in pipe must still complete, and the
            // write must still be pending afterwards; only then is the fault cleared.
            if (c.clearFault) {
                fixture.device->QueueIn(0x81, Ramp(1));
                Transfer read(fixture.pdo, fixture.Pipe(kBulkIn), 64, kReadFlags);
                read.Send();
                EXPECT_EQ(read.request.Wait(), STATUS_SUCCESS);
                EXPECT_FALSE(write.request.Done()) << c.name;
                fixture.device->ClearFault(0x01);
            }
            // In the two-Nak case nothing clears the fault; the write must finish once the fault
            // has run out.
            EXPECT_EQ(write.request.Wait(), STATUS_SUCCESS) << c.name;
            EXPECT_EQ(fixture.device->OutData(0x01), sent) << c.name;
            fixture.bench.host.Unplug(1);
        });
    }
}

// Pending reads on the bulk and interrupt pipes, and a read sent after the unplug, all fail as
// device gone with nothing moved.
TEST(HubTransfers, UnplugFailsPendingAndLaterTransfersAsDeviceGone)
{
    RunOnMachine([] {
        ConfiguredDevice fixture;
        Transfer read(fixture.pdo, fixture.Pipe(kBulkIn), 64, kReadFlags);
        Transfer interrupt(fixture.pdo, fixture.Pipe(kInterruptIn), 8, kReadFlags);
        read.Send();
        interrupt.Send();
        // The stack above keeps the PDO while the test holds its requests.
        ObReferenceObject(fixture.pdo);
        PDEVICE_OBJECT top = IoGetAttachedDevice(fixture.pdo);
        ObReferenceObject(top);
        fixture.bench.host.Unplug(1);
        // Sent after the unplug with a handle that was valid before it.
        Transfer later(fixture.pdo, fixture.Pipe(kBulkIn), 64, kReadFlags);
        later.Send();
        for (Transfer* transfer : {&read, &interrupt, &later}) {
            EXPECT_EQ(transfer->request.Wait(), STATUS_DEVICE_NOT_CONNECTED);
            EXPECT_EQ(transfer->UsbdStatus(), USBD_STATUS_DEVICE_GONE);
            EXPECT_EQ(transfer->Moved(), 0u) << "a transfer the device never saw moved nothing";
        }
        ObDereferenceObject(top);
        ObDereferenceObject(fixture.pdo);
    });
}

// Selecting a configuration again cancels transfers on the old pipes and gives new handles; the
// old handles, and after unconfiguring every handle, are refused as invalid.
TEST(HubTransfers, PipeHandlesOfAFormerConfigurationAreRefusedAndItsTransfersAborted)
{
    RunOnMachine([] {
        ConfiguredDevice fixture;
        Transfer pending(fixture.pdo, fixture.Pipe(kBulkIn), 64, kReadFlags);
        pending.Send();
        Configuration again(fixture.pdo, BulkConfiguration());
        ASSERT_EQ(again.Status(), STATUS_SUCCESS);
        EXPECT_EQ(pending.request.Wait(), STATUS_CANCELLED);
        EXPECT_NE(again.Handle(0, kBulkIn), fixture.Pipe(kBulkIn)) << "every selection gives new handles";

        Transfer stale(fixture.pdo, fixture.Pipe(kBulkIn), 64, kReadFlags);
        // A stale handle is refused inside Send, so the status comes back directly rather than
        // through a pending completion.
        EXPECT_EQ(stale.Send(), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(stale.UsbdStatus(), USBD_STATUS_INVALID_PIPE_HANDLE);

        // No configuration at all: every pipe handle is stale.
        URB unconfigure{};
        // A null configuration descriptor builds the request that deselects the configuration; the
        // device's configuration value is checked as 0 below.
        UsbBuildSelectConfigurationRequest(&unconfigure, sizeof(_URB_SELECT_CONFIGURATION), nullptr);
        Transfer waiting(fixture.pdo, again.Handle(0, kBulkIn), 64, kReadFlags);
        waiting.Send();
        EXPECT_EQ(SubmitUrb(fixture.pdo, &unconfigure), STATUS_SUCCESS);
        EXPECT_EQ(waiting.request.Wait(), STATUS_CANCELLED);
        Transfer none(fixture.pdo, again.Handle(0, kBulkIn), 64, kReadFlags);
        EXPECT_EQ(none.Send(), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(none.UsbdStatus(), USBD_STATUS_INVALID_PIPE_HANDLE);
        EXPECT_EQ(fixture.device->ConfigurationValue(), 0);
        fixture.bench.host.Unplug(1);
    });
}

// The pipe's maximum transfer size is 256 here, so 257 bytes is one byte over the limit and is
// refused at submission, while 256 exactly is accepted.
TEST(HubTransfers, ATransferLongerThanThePipesMaximumTransferSizeIsRefused)
{
    RunOnMachine([] {
        ConfiguredDevice fixture(256);
        Transfer tooLong(fixture.pdo, fixture.Pipe(kBulkOut), 257, 0);
        EXPECT_EQ(tooLong.Send(), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(tooLong.UsbdStatus(), USBD_STATUS_INVALID_PARAMETER);
        Transfer fits(fixture.pdo, fixture.Pipe(kBulkOut), 256, 0);
        fits.Send();
        EXPECT_EQ(fits.request.Wait(), STATUS_SUCCESS);
        fixture.bench.host.Unplug(1);
    });
}

// The buffer is given only through an MDL with a null buffer pointer. The read asks for 200 and
// receives 70, and TransferBufferLength is rewritten to the 70 actually moved.
TEST(HubTransfers, TransferBufferMayBeAnMdl)
{
    RunOnMachine([] {
        ConfiguredDevice fixture;
        auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 200, PoolTag("UTst")));
        // The MDL covers the whole 200-byte pool buffer; MmBuildMdlForNonPagedPool fills in its
        // pages.
        PMDL mdl = IoAllocateMdl(buffer, 200, FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(mdl);
        fixture.device->QueueIn(0x81, Ramp(70, 9));
        URB urb = BulkUrb(fixture.Pipe(kBulkIn), nullptr, 200, kReadFlags);
        urb.UrbBulkOrInterruptTransfer.TransferBufferMDL = mdl;
        EXPECT_EQ(SubmitUrb(fixture.pdo, &urb), STATUS_SUCCESS);
        EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 70u);
        EXPECT_EQ(std::vector<UCHAR>(buffer, buffer + 70), Ramp(70, 9));

        // An MDL shorter than the transfer would be read past its end.
        URB tooLong = BulkUrb(fixture.Pipe(kBulkIn), nullptr, 300, kReadFlags);
        tooLong.UrbBulkOrInterruptTransfer.TransferBufferMDL = mdl;
        EXPECT_EQ(SubmitUrb(fixture.pdo, &tooLong), STATUS_INVALID_PARAMETER);
        // The MDL is freed before the pool buffer it describes.
        IoFreeMdl(mdl);
        ExFreePool(buffer);
        fixture.bench.host.Unplug(1);
    });
}

// Each URB here is rejected with STATUS_INVALID_PARAMETER at submission: a header length too small
// for a bulk URB, an unhandled function code, a nonzero length with no buffer or MDL, and no URB
// at all.
TEST(HubTransfers, MalformedUrbsAreRefusedBeforeTheyReachTheBus)
{
    RunOnMachine([] {
        ConfiguredDevice fixture;
        URB shortHeader = BulkUrb(fixture.Pipe(kBulkOut), nullptr, 0, 0);
        // The length is cut down to the header alone, shorter than the bulk-transfer URB the
        // function code calls for.
        shortHeader.UrbHeader.Length = sizeof(_URB_HEADER);
        EXPECT_EQ(SubmitUrb(fixture.pdo, &shortHeader), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(shortHeader.UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);

        URB unknown{};
        unknown.UrbHeader.Function = 0x0016;
        unknown.UrbHeader.Length = sizeof(URB);
        EXPECT_EQ(SubmitUrb(fixture.pdo, &unknown), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(unknown.UrbHeader.Status, USBD_STATUS_INVALID_URB_FUNCTION);

        // Ten bytes requested with neither a buffer pointer nor an MDL.
        URB noBuffer = BulkUrb(fixture.Pipe(kBulkOut), nullptr, 10, 0);
        EXPECT_EQ(SubmitUrb(fixture.pdo, &noBuffer), STATUS_INVALID_PARAMETER);

        EXPECT_EQ(SendPortRequest(fixture.pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, nullptr), STATUS_INVALID_PARAMETER);
        fixture.bench.host.Unplug(1);
    });
}

// The data is scheduled to appear 7 ms after the start, after the read is set to be sent; the read
// must end exactly when the data appears, 7 ms after start.
TEST(HubTransfers, DataADeviceProducesLaterCompletesAWaitingReadAtThatInstant)
{
    RunOnMachine([] {
        ConfiguredDevice fixture;
        Transfer read(fixture.pdo, fixture.Pipe(kBulkIn), 64, kReadFlags);
        const LONGLONG start = NowMs();
        fixture.device->QueueInLater(7 * sim::kMillisecond, 0x81, Ramp(3));
        read.Send();
        EXPECT_EQ(read.request.Wait(), STATUS_SUCCESS);
        EXPECT_EQ(NowMs() - start, 7);
        EXPECT_EQ(read.Moved(), 3u);
        fixture.bench.host.Unplug(1);
    });
}
