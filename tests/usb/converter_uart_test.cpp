// The converter's UART against a byte-stream far end: the transmit and
// receive FIFOs, RTS/CTS flow control, break, a disabled port, and a line
// paced at its character time in virtual time.
#include "converter_test_bench.h"

using namespace simtest;
using namespace usbtest;
using namespace usbdevices;

namespace {

// CTS off with DSR and DCD on, so a write under RTS/CTS has to wait for the peer.
constexpr InputLines kCtsOff{false, true, true, false};
// Every input line but RI on; setting these lines raises CTS.
constexpr InputLines kReadyPeer{true, true, true, false};

// Rounded to the nearest microsecond.
sim::Time Microseconds(sim::Time ticks)
{
    // Ticks are 100 ns, so adding five before dividing by ten rounds half up: (10417 + 5) / 10 =
    // 1042 us.
    return (ticks + 5) / 10;
}

// Timing tests run without preemption, so that virtual time moves only
// when every activity waits and the start of a transfer is the moment the
// test reads the clock.
sim::MachineOptions Unpreempted()
{
    return OptionsWithSeed(sim::SeedFromEnvironment(1), 0.0);
}

// Signals when the far end has received `count` characters, and keeps the
// time of each arrival. Characters of a paced line arrive in the model's
// timed events, above DISPATCH_LEVEL, so the event is set from a DPC.
struct ArrivalWatch {
    ArrivalWatch(ByteStreamEnd& far, std::size_t count) : expected(count)
    {
        // A notification event stays signalled, so Wait also returns at once when the count was
        // reached before it was called.
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        KeInitializeDpc(&signal, Signal, this);
        far.OnReceive([this](std::span<const UCHAR> bytes) {
            // Every byte of a batch is stamped with the same arrival time. The DPC is queued once
            // the running total reaches the count.
            times.insert(times.end(), bytes.size(), NowTicks());
            if (times.size() >= expected) {
                KeInsertQueueDpc(&signal, nullptr, nullptr);
            }
        });
    }
    // Blocks the calling thread until the DPC has set the event.
    void Wait() { KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr); }

    static void Signal(PKDPC, PVOID context, PVOID, PVOID)
    {
        KeSetEvent(&static_cast<ArrivalWatch*>(context)->done, 0, FALSE);
    }

    // Number of arrivals that releases Wait.
    std::size_t expected;
    // One tick stamp per byte received, in arrival order.
    std::vector<sim::Time> times;
    KEVENT done;
    KDPC signal;
};

}  // namespace

// --- flow control ---------------------------------------------------------------

struct CtsCase {
    const char* name;
    UCHAR lineByte;
    // Whether the write must wait for CTS; true when the line byte carries RTS/CTS.
    bool heldWhileCtsOff;
};

class ConverterCtsHandshake : public ::testing::TestWithParam<CtsCase> {};

TEST_P(ConverterCtsHandshake, AWriteWhileCtsIsOff)
{
    const CtsCase& c = GetParam();
    RunOnMachine([&c] {
        auto far = ByteStreamEnd::Make(kCtsOff);
        ConverterBench bench({}, far);
        ASSERT_EQ(bench.Enable(), STATUS_SUCCESS);
        ASSERT_EQ(bench.Command({VCOM_CMD_LINE_SETTINGS, c.lineByte}), STATUS_SUCCESS);
        // The write starts while CTS is off.
        std::unique_ptr<Transfer> write = bench.StartWrite(Ramp(10));
        // Raising RTS and DTR is also a completed round trip, after which a write that is not held
        // has already reached the far end.
        ASSERT_EQ(bench.SetModemControl(VCOM_MCR_RTS | VCOM_MCR_DTR), STATUS_SUCCESS);
        EXPECT_EQ(write->request.Done(), !c.heldWhileCtsOff);
        EXPECT_EQ(far->Available(), c.heldWhileCtsOff ? 0u : 10u);
        // Raising CTS releases a held write; without flow control it changes nothing.
        far->SetLines(kReadyPeer);
        EXPECT_EQ(write->request.Wait(), STATUS_SUCCESS);
        EXPECT_EQ(far->Take(), Ramp(10));
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, ConverterCtsHandshake,
                         ::testing::Values(CtsCase{"rts_cts_holds_it", VCOM_LINE_DATA_8 | VCOM_LINE_RTS_CTS, true},
                                           CtsCase{"no_flow_control_sends_it", VCOM_LINE_DATA_8, false}),
                         [](const ::testing::TestParamInfo<CtsCase>& info) { return std::string(info.param.name); });

TEST(ConverterUart, UnderRtsCtsRtsFallsAtThreeQuartersOfTheReceiveFifoAndRisesWhenReadsDrainIt)
{
    RunOnMachine([] {
        ConverterOptions options;
        // Three quarters of 16 is 12: RTS stays up after 11 characters and falls on the 12th.
        options.receiveFifoSize = 16;
        auto far = ByteStreamEnd::Make();
        ConverterBench bench(options, far);
        ASSERT_EQ(bench.Enable(), STATUS_SUCCESS);
        ASSERT_EQ(bench.SetModemControl(VCOM_MCR_RTS), STATUS_SUCCESS);
        ASSERT_EQ(bench.Command({VCOM_CMD_LINE_SETTINGS, VCOM_LINE_DATA_8 | VCOM_LINE_RTS_CTS}), STATUS_SUCCESS);
        EXPECT_TRUE(far->ConverterLines().rts);
        far->Write(Ramp(11));
        EXPECT_TRUE(far->ConverterLines().rts) << "11 of 16";
        far->Write({11});
        EXPECT_FALSE(far->ConverterLines().rts) << "12 of 16";
        // Only the driven line falls; the firmware's modem-control byte keeps the host's RTS bit.
        EXPECT_TRUE(bench.device->Firmware().modemControl & VCOM_MCR_RTS) << "the host's RTS stays asserted";
        // Reading the 12 characters drains the FIFO below the mark, and RTS rises again.
        EXPECT_EQ(bench.Read(64), Ramp(12));
        EXPECT_TRUE(far->ConverterLines().rts);
    });
}

// --- the receive FIFO and the port's state ----------------------------------------

TEST(ConverterUart, CharactersBeyondAFullReceiveFifoAreCountedAsOverruns)
{
    RunOnMachine([] {
        ConverterOptions options;
        options.receiveFifoSize = 16;
        auto far = ByteStreamEnd::Make();
        ConverterBench bench(options, far);
        ASSERT_EQ(bench.Enable(), STATUS_SUCCESS);
        // Twenty characters into a 16-character FIFO: the first 16 are kept and the last 4 are
        // counted as overruns, as the read confirms.
        far->Write(Ramp(20));
        EXPECT_EQ(bench.device->Counters().received, 16u);
        EXPECT_EQ(bench.device->Counters().overruns, 4u);
        EXPECT_EQ(bench.Read(64), Ramp(16));
    });
}

TEST(ConverterUart, ADisabledPortHoldsWritesAndDropsWhatArrives)
{
    RunOnMachine([] {
        auto far = ByteStreamEnd::Make();
        ConverterBench bench({}, far);
        // Before enable, the write is held and the three arriving characters are dropped and
        // counted.
        std::unique_ptr<Transfer> write = bench.StartWrite(Ramp(5));
        far->Write({1, 2, 3});
        // Any port command other than enable serves as a completed round trip before checking that
        // nothing moved.
        ASSERT_EQ(bench.Command({VCOM_CMD_FLOW_CHARS, 0x11, 0x13}), STATUS_SUCCESS);
        EXPECT_FALSE(write->request.Done());
        EXPECT_EQ(far->Available(), 0u);
        EXPECT_EQ(bench.device->Counters().droppedWhileDisabled, 3u);
        ASSERT_EQ(bench.Enable(), STATUS_SUCCESS);
        EXPECT_EQ(write->request.Wait(), STATUS_SUCCESS);
        EXPECT_EQ(far->Take(), Ramp(5));
        // Dropped characters are not kept for later, so the receive FIFO is empty after enable.
        EXPECT_EQ(bench.device->ReceiveFifoBytes(), 0u);
    });
}

TEST(ConverterUart, DisablingThePortEmptiesItsReceiveFifoAndDropsItsOutputLinesUntilReenabled)
{
    RunOnMachine([] {
        auto far = ByteStreamEnd::Make();
        ConverterBench bench({}, far);
        ASSERT_EQ(bench.Enable(), STATUS_SUCCESS);
        ASSERT_EQ(bench.SetModemControl(VCOM_MCR_RTS | VCOM_MCR_DTR), STATUS_SUCCESS);
        far->Write(Ramp(5));
        EXPECT_EQ(far->ConverterLines(), (OutputLines{true, true, false}));
        // Disabling clears the five received characters and drives every output line off.
        ASSERT_EQ(bench.Command({VCOM_CMD_PORT_ENABLE, 0x00}), STATUS_SUCCESS);
        EXPECT_EQ(bench.device->ReceiveFifoBytes(), 0u);
        EXPECT_EQ(far->ConverterLines(), OutputLines{});
        // Re-enabling drives RTS and DTR again from the stored modem-control byte, with no new
        // modem-control command.
        ASSERT_EQ(bench.Enable(), STATUS_SUCCESS);
        EXPECT_EQ(far->ConverterLines(), (OutputLines{true, true, false}));
    });
}

TEST(ConverterUart, ABreakHoldsTheTransmitterUntilItEnds)
{
    RunOnMachine([] {
        auto far = ByteStreamEnd::Make();
        ConverterBench bench({}, far);
        ASSERT_EQ(bench.Enable(), STATUS_SUCCESS);
        ASSERT_EQ(bench.SetModemControl(VCOM_MCR_BREAK), STATUS_SUCCESS);
        EXPECT_TRUE(far->ConverterLines().breakOn);
        // The write completes because the transmit FIFO accepts the five characters, even though
        // the break keeps them off the line.
        EXPECT_EQ(bench.Write(Ramp(5)), STATUS_SUCCESS) << "the transmit FIFO takes the packet";
        EXPECT_EQ(far->Available(), 0u);
        EXPECT_EQ(bench.device->TransmitFifoBytes(), 5u);
        // Ending the break releases the held characters to the far end.
        ASSERT_EQ(bench.SetModemControl(0), STATUS_SUCCESS);
        EXPECT_FALSE(far->ConverterLines().breakOn);
        EXPECT_EQ(far->Take(), Ramp(5));
    });
}

// --- pacing ---------------------------------------------------------------------------

TEST(ConverterUart, APacedLineAt9600Baud8N1SendsACharacterEvery1042Microseconds)
{
    RunOnMachine(
        [] {
            ConverterOptions options;
            options.paced = true;
            auto far = ByteStreamEnd::Make();
            ConverterBench bench(options, far);
            ASSERT_EQ(bench.Enable(), STATUS_SUCCESS);  // the power-on line is 9600 8N1
            ArrivalWatch watch(*far, 10);
            // Without preemption the clock does not move between this reading and the start of the
            // write.
            const sim::Time start = NowTicks();
            ASSERT_EQ(bench.Write(Ramp(10)), STATUS_SUCCESS);
            watch.Wait();
            // Ten bit times a character: 10 / 9600 s = 1041.67 us.
            EXPECT_EQ(Microseconds(watch.times[0] - start), 1042);
            EXPECT_EQ(Microseconds(watch.times[1] - start), 2083);
            EXPECT_EQ(Microseconds(watch.times[9] - start), 10417);
            EXPECT_EQ(far->Take(), Ramp(10));
        },
        Unpreempted());
}

TEST(ConverterUart, APacedTransmitFifoTakesTheNextPacketOnlyWhenAWholePacketFits)
{
    RunOnMachine(
        [] {
            ConverterOptions options;
            options.paced = true;
            options.transmitFifoSize = 64;
            auto far = ByteStreamEnd::Make();
            ConverterBench bench(options, far);
            ASSERT_EQ(bench.Enable(), STATUS_SUCCESS);
            // 128 characters make two 64-byte packets.
            ArrivalWatch watch(*far, 128);
            const sim::Time start = NowTicks();
            // The write completes when the FIFO accepts the second packet, which needs all 64
            // places free.
            ASSERT_EQ(bench.Write(Ramp(128)), STATUS_SUCCESS);
            // The first packet's last character left the FIFO for the line
            // 63 characters after the first one started.
            EXPECT_EQ(Microseconds(NowTicks() - start), 65625);
            watch.Wait();
            // The last of the 128 characters arrives 128 character times after the start: 128 ×
            // 1041.67 us = 133333 us.
            EXPECT_EQ(Microseconds(watch.times[127] - start), 133333);
            EXPECT_EQ(far->Take(), Ramp(128));
        },
        Unpreempted());
}

TEST(ConverterUart, APacedFarEndsCharactersArriveOneCharacterTimeApart)
{
    RunOnMachine(
        [] {
            ConverterOptions options;
            options.paced = true;
            auto far = ByteStreamEnd::Make();
            ConverterBench bench(options, far);
            ASSERT_EQ(bench.Enable(), STATUS_SUCCESS);
            // Switches the line from the power-on 9600 baud to the 115200 8N1 named below, so the
            // far end's characters arrive 86.8 us apart.
            ASSERT_EQ(bench.Command({VCOM_CMD_LINE_SETTINGS, 0x03 | VCOM_LINE_DATA_8}), STATUS_SUCCESS);
            const sim::Time start = NowTicks();
            far->Write(Ramp(3));
            // A read with less than a packet ends as soon as the first character is in, so each
            // read returns a single character.
            EXPECT_EQ(bench.Read(64), Ramp(1));
            // 115200 8N1: 86.8 us a character.
            EXPECT_EQ(Microseconds(NowTicks() - start), 87);
            EXPECT_EQ(bench.Read(64), Ramp(1, 1));
            // Two character times from the start: 173.6 us rounds to 174.
            EXPECT_EQ(Microseconds(NowTicks() - start), 174);
        },
        Unpreempted());
}

TEST(ConverterLine, CharacterTimeFollowsTheBaudRateAndFrameFormat)
{
    struct FrameCase {
        LineSettings line;
        unsigned bits;
        // At 9600 baud, 10 bits take 10416.67 ticks, which round up to 10417.
        sim::Time oneCharacter;       // 100-ns units, rounded up
        // Computed from the count rather than as 1000 rounded characters: 10416666.7 ticks rounds
        // up to 10416667, not 10417000.
        sim::Time thousandCharacters;  // from the count, with no drift
    };
    // Frame bits are one start bit plus the data, parity and stop bits: 1 + 8 + 0 + 1 = 10, 1 + 7
    // + 1 + 2 = 11, and 1 + 8 + 1 + 2 = 12.
    const FrameCase cases[] = {
        {{9600, 8, 1, Parity::None}, 10, 10417, 10416667},
        {{115200, 8, 1, Parity::None}, 10, 869, 868056},
        {{600, 7, 2, Parity::Even}, 11, 183334, 183333334},
        {{38400, 8, 2, Parity::Odd}, 12, 3125, 3125000},
    };
    for (const FrameCase& c : cases) {
        EXPECT_EQ(c.line.FrameBits(), c.bits) << c.line.baudRate;
        EXPECT_EQ(c.line.FramesDuration(1), c.oneCharacter) << c.line.baudRate;
        EXPECT_EQ(c.line.FramesDuration(1000), c.thousandCharacters) << c.line.baudRate;
    }
}
