// The converter's status pipe: the current status reaches the first status
// read after the port is enabled or the pipe's halt is cleared, and every
// change of an input line sends one status byte, in order.
#include "converter_test_bench.h"

using namespace simtest;
using namespace usbtest;
using namespace usbdevices;

namespace {

// The status byte for CTS, DSR and DCD on with RI off. The InputLines below list CTS, DSR, DCD and
// RI in that order, so {true, true, true, false} reads back as this value.
constexpr UCHAR kReadyPeer = VCOM_STATUS_CTS | VCOM_STATUS_DSR | VCOM_STATUS_DCD;

}  // namespace

TEST(ConverterStatus, AStatusReadWaitingBeforeEnableIsAnsweredWithTheCurrentLinesAtEnable)
{
    RunOnMachine([] {
        auto far = ByteStreamEnd::Make();
        ConverterBench bench({}, far);
        // Started before the port is enabled and left waiting.
        std::unique_ptr<Transfer> status = bench.StartRead(1, kStatusPipe);
        far->SetLines({true, false, false, true});  // a disabled port reports no change
        // A port command other than enable runs a whole control transfer while the status read
        // waits, and it must not answer that read.
        ASSERT_EQ(bench.Command({VCOM_CMD_FLOW_CHARS, 0x11, 0x13}), STATUS_SUCCESS);
        EXPECT_FALSE(status->request.Done()) << "answered before enable";
        // Changed again just before enable: the answer must carry these lines, not the ones set
        // while the port was disabled.
        far->SetLines({true, true, true, false});
        ASSERT_EQ(bench.Enable(), STATUS_SUCCESS);
        EXPECT_EQ(status->request.Wait(), STATUS_SUCCESS);
        EXPECT_EQ(status->Data(), std::vector<UCHAR>{kReadyPeer});
        // Only the current status: nothing else waits.
        std::unique_ptr<Transfer> next = bench.StartRead(1, kStatusPipe);
        // The far end is not a loopback plug, so changing DTR changes no input line and the read
        // has to stay pending.
        ASSERT_EQ(bench.SetModemControl(VCOM_MCR_DTR), STATUS_SUCCESS);
        EXPECT_FALSE(next->request.Done());
        // Cancelled rather than waited on, since no status byte is due.
        next->request.Cancel();
        EXPECT_EQ(next->request.Wait(), STATUS_CANCELLED);
    });
}

TEST(ConverterStatus, EveryInputLineChangeSendsOneStatusByteInOrder)
{
    RunOnMachine([] {
        auto far = ByteStreamEnd::Make();
        ConverterBench bench({}, far);
        ASSERT_EQ(bench.Enable(), STATUS_SUCCESS);
        EXPECT_EQ(bench.ReadStatus(), kReadyPeer);
        // A ring pulse and a lost carrier, before the host reads any of it.
        far->SetLines({true, true, true, true});
        far->SetLines({true, true, true, false});
        far->SetLines({true, true, false, false});
        EXPECT_EQ(bench.ReadStatus(), kReadyPeer | VCOM_STATUS_RI);
        EXPECT_EQ(bench.ReadStatus(), kReadyPeer);
        EXPECT_EQ(bench.ReadStatus(), VCOM_STATUS_CTS | VCOM_STATUS_DSR);
    });
}

TEST(ConverterStatus, SettingTheSameLinesAgainSendsNothing)
{
    RunOnMachine([] {
        auto far = ByteStreamEnd::Make();
        ConverterBench bench({}, far);
        ASSERT_EQ(bench.Enable(), STATUS_SUCCESS);
        EXPECT_EQ(bench.ReadStatus(), kReadyPeer);
        // Sets the lines to the values they already have, which must queue no byte.
        far->SetLines(far->Lines());
        std::unique_ptr<Transfer> status = bench.StartRead(1, kStatusPipe);
        // A completed control round trip gives the device time to answer the status read if it
        // wrongly had something queued.
        ASSERT_EQ(bench.SetModemControl(0), STATUS_SUCCESS);
        EXPECT_FALSE(status->request.Done());
        status->request.Cancel();
        EXPECT_EQ(status->request.Wait(), STATUS_CANCELLED);
    });
}

TEST(ConverterStatus, ResettingTheStatusPipeQueuesTheCurrentStatusForTheNextRead)
{
    RunOnMachine([] {
        ConverterBench bench({}, ByteStreamEnd::Make());
        ASSERT_EQ(bench.Enable(), STATUS_SUCCESS);
        EXPECT_EQ(bench.ReadStatus(), kReadyPeer);
        // The reset reaches the device as one clear of the status endpoint's halt. It queues the
        // current status again even though that status was already read.
        URB reset = PipeUrb(URB_FUNCTION_RESET_PIPE, bench.Pipe(kStatusPipe));
        ASSERT_EQ(SubmitUrb(bench.pdo, &reset), STATUS_SUCCESS);
        EXPECT_EQ(bench.ReadStatus(), kReadyPeer);
        const std::vector<HaltClearRecord> clears = bench.device->HaltClears();
        ASSERT_EQ(clears.size(), 1u);
        EXPECT_EQ(clears[0].endpoint, ConverterDevice::kStatusEndpoint);
    });
}

TEST(ConverterStatus, ManyUnreadChangesKeepTheNewestStatusLast)
{
    RunOnMachine([] {
        auto far = ByteStreamEnd::Make();
        ConverterBench bench({}, far);
        ASSERT_EQ(bench.Enable(), STATUS_SUCCESS);
        // More changes than the queue holds, alternating RI: odd-numbered changes turn it on,
        // even-numbered ones turn it off.
        const std::size_t changes = ConverterDevice::kStatusQueueDepth + 5;
        for (std::size_t change = 1; change <= changes; ++change) {
            far->SetLines({true, true, true, change % 2 == 1});
        }
        std::optional<UCHAR> last;
        // Reads only as many bytes as the queue holds. The last one must carry the status after
        // the final change, which the device's current StatusByte confirms.
        for (std::size_t read = 0; read < ConverterDevice::kStatusQueueDepth; ++read) {
            last = bench.ReadStatus();
        }
        EXPECT_EQ(last, kReadyPeer | VCOM_STATUS_RI) << "the newest change is an odd one: RI on";
        EXPECT_EQ(bench.device->StatusByte(), kReadyPeer | VCOM_STATUS_RI);
    });
}
