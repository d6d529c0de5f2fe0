// Faults and scripted answers a test injects into the converter, and what
// its control log records of them; and the return to the power-on state at
// a port reset.
#include "converter_test_bench.h"

using namespace simtest;
using namespace usbtest;
using namespace usbdevices;
using usbsim::ControlReply;
using usbsim::Handshake;

// With no preemption the stalled command is logged at exactly the time read before it. The fault
// covers only modem-control commands, once. The first one fails, enable still acks, and the second
// modem-control command goes through. The log keeps all three answers, but only the acked command
// reaches the firmware.
TEST(ConverterFaults, AFailedCommandTypeStallsWhileOtherCommandsGoThroughAndTheLogShowsEachAnswer)
{
    RunOnMachine(
        [] {
            ConverterBench bench;
            bench.device->FailControl(ConverterDevice::PortCommandOfType(VCOM_CMD_MODEM_CONTROL), Handshake::Stall,
                                      1);
            const sim::Time sent = sim::Machine::Current().Now();
            EXPECT_EQ(bench.SetModemControl(VCOM_MCR_DTR), STATUS_UNSUCCESSFUL);
            EXPECT_EQ(bench.Enable(), STATUS_SUCCESS);
            EXPECT_EQ(bench.SetModemControl(VCOM_MCR_DTR), STATUS_SUCCESS);
            const std::vector<PortCommandRecord> commands = bench.device->PortCommands();
            ASSERT_EQ(commands.size(), 3u);
            EXPECT_EQ(commands[0].command, VCOM_CMD_MODEM_CONTROL);
            EXPECT_EQ(commands[0].answer, Handshake::Stall);
            EXPECT_EQ(commands[0].time, sent);
            EXPECT_EQ(commands[1].command, VCOM_CMD_PORT_ENABLE);
            EXPECT_EQ(commands[1].parameters, std::vector<UCHAR>{0x01});
            EXPECT_EQ(commands[1].answer, Handshake::Ack);
            EXPECT_EQ(commands[2].answer, Handshake::Ack);
            EXPECT_EQ(bench.device->Firmware().modemControl, VCOM_MCR_DTR);
        },
        OptionsWithSeed(sim::SeedFromEnvironment(1), 0.0));
}

// Two NAKs on any port command are absorbed as retries, so enable succeeds. It appears once in the
// port command log, and the last control-log entry counts the two NAKs.
TEST(ConverterFaults, ACommandNakedTwiceGoesThroughAfterwardsAndIsLoggedOnce)
{
    RunOnMachine([] {
        ConverterBench bench;
        bench.device->FailControl(ConverterDevice::AnyPortCommand(), Handshake::Nak, 2);
        EXPECT_EQ(bench.Enable(), STATUS_SUCCESS);
        const std::vector<PortCommandRecord> commands = bench.device->PortCommands();
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0].answer, Handshake::Ack);
        EXPECT_EQ(bench.device->ControlLog().back().naks, 2);
        EXPECT_TRUE(bench.device->Firmware().enabled);
    });
}

// Only halt clears aimed at the status endpoint stall. That pipe's reset fails while the receive
// pipe's reset succeeds, and the halt clear log keeps both attempts in order with their endpoints.
TEST(ConverterFaults, AStalledHaltClearFailsThePipeResetAndIsLoggedWithItsEndpoint)
{
    RunOnMachine([] {
        ConverterBench bench;
        bench.device->FailControl(ConverterDevice::ClearEndpointHalt(ConverterDevice::kStatusEndpoint),
                                  Handshake::Stall);
        URB resetStatus = PipeUrb(URB_FUNCTION_RESET_PIPE, bench.Pipe(kStatusPipe));
        EXPECT_EQ(SubmitUrb(bench.pdo, &resetStatus), STATUS_UNSUCCESSFUL);
        URB resetReceive = PipeUrb(URB_FUNCTION_RESET_PIPE, bench.Pipe(kReceivePipe));
        EXPECT_EQ(SubmitUrb(bench.pdo, &resetReceive), STATUS_SUCCESS);
        const std::vector<HaltClearRecord> clears = bench.device->HaltClears();
        ASSERT_EQ(clears.size(), 2u);
        EXPECT_EQ(clears[0].endpoint, ConverterDevice::kStatusEndpoint);
        EXPECT_EQ(clears[0].answer, Handshake::Stall);
        EXPECT_EQ(clears[1].endpoint, ConverterDevice::kReceiveEndpoint);
        EXPECT_EQ(clears[1].answer, Handshake::Ack);
    });
}

// The responder acks every vendor request it is offered with two bytes, so a 4-byte query comes
// back trimmed to 2. Port command requests never reach it: an IN port command fails, and an
// unknown command still stalls.
TEST(ConverterFaults, TheVendorResponderAnswersOtherRequestsButNeverThePortCommand)
{
    RunOnMachine([] {
        ConverterBench bench;
        bench.device->SetVendorResponder([](const USB_DEFAULT_PIPE_SETUP_PACKET&, std::span<const UCHAR>) {
            return std::optional<ControlReply>(ControlReply::Ack({0x12, 0x34}));
        });
        UCHAR data[4] = {};
        URB query = VendorUrb(URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN, 0x01, 0, 0, data, 4);
        EXPECT_EQ(SubmitUrb(bench.pdo, &query), STATUS_SUCCESS);
        EXPECT_EQ(query.UrbControlVendorClassRequest.TransferBufferLength, 2u);
        EXPECT_EQ(data[0], 0x12);
        EXPECT_EQ(data[1], 0x34);
        URB portCommandIn = VendorUrb(URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN,
                                      VCOM_REQ_PORT_COMMAND, 0, 0, data, 2);
        EXPECT_EQ(SubmitUrb(bench.pdo, &portCommandIn), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(bench.Command({0x07, 0x00}), STATUS_UNSUCCESSFUL) << "an unknown command still stalls";
    });
}

// The written bytes are already on their way back before the raw packets are queued. Yet the raw
// packets come out first, an empty one as a zero-length read and then 0xEE, with the written bytes
// after them. The raw status byte likewise goes ahead of the one queued at enable.
TEST(ConverterFaults, RawInDataGoesAheadOfTheFirmwaresAndAnEmptyOneIsAZeroLengthPacket)
{
    RunOnMachine([] {
        ConverterBench bench({}, LoopbackPlug::Make());
        ASSERT_EQ(bench.Enable(), STATUS_SUCCESS);
        ASSERT_EQ(bench.Write({1, 2, 3}), STATUS_SUCCESS);
        bench.device->QueueRawIn(ConverterDevice::kReceiveEndpoint, {});
        bench.device->QueueRawIn(ConverterDevice::kReceiveEndpoint, {0xEE});
        EXPECT_EQ(bench.Read(64), std::vector<UCHAR>{});
        EXPECT_EQ(bench.Read(64), std::vector<UCHAR>{0xEE});
        EXPECT_EQ(bench.Read(64), (std::vector<UCHAR>{1, 2, 3}));
        bench.device->QueueRawIn(ConverterDevice::kStatusEndpoint, {0xF3});
        EXPECT_EQ(bench.ReadStatus(), UCHAR{0xF3});
        EXPECT_EQ(bench.ReadStatus(), UCHAR{0}) << "then the status queued at enable";
    });
}

// The far end's bytes are waiting, but the NAK fault holds the read. A control command still
// completes in the meantime, so the read is shown stuck rather than merely slow. Clearing the
// fault delivers exactly those bytes.
TEST(ConverterFaults, ANakFaultHoldsTheReceivePipeWhateverWaitsUntilCleared)
{
    RunOnMachine([] {
        auto far = ByteStreamEnd::Make();
        ConverterBench bench({}, far);
        ASSERT_EQ(bench.Enable(), STATUS_SUCCESS);
        bench.device->FailEndpoint(ConverterDevice::kReceiveEndpoint, Handshake::Nak);
        far->Write({7, 8});
        std::unique_ptr<Transfer> read = bench.StartRead(64);
        ASSERT_EQ(bench.SetModemControl(0), STATUS_SUCCESS);
        EXPECT_FALSE(read->request.Done());
        bench.device->ClearFault(ConverterDevice::kReceiveEndpoint);
        EXPECT_EQ(read->request.Wait(), STATUS_SUCCESS);
        EXPECT_EQ(read->Data(), (std::vector<UCHAR>{7, 8}));
    });
}

// The first read gives the current status. A stall fails the read already waiting with a STALL_PID
// status, and after a pipe reset the same current status is read again.
TEST(ConverterFaults, AStalledStatusEndpointFailsTheWaitingReadAndAResetBringsTheCurrentStatus)
{
    RunOnMachine([] {
        ConverterBench bench({}, ByteStreamEnd::Make());
        ASSERT_EQ(bench.Enable(), STATUS_SUCCESS);
        EXPECT_EQ(bench.ReadStatus(), UCHAR{0x07});
        std::unique_ptr<Transfer> status = bench.StartRead(1, kStatusPipe);
        bench.device->StallEndpoint(ConverterDevice::kStatusEndpoint);
        EXPECT_EQ(status->request.Wait(), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(status->UsbdStatus(), USBD_STATUS_STALL_PID);
        URB reset = PipeUrb(URB_FUNCTION_RESET_PIPE, bench.Pipe(kStatusPipe));
        ASSERT_EQ(SubmitUrb(bench.pdo, &reset), STATUS_SUCCESS);
        EXPECT_EQ(bench.ReadStatus(), UCHAR{0x07});
    });
}

// The test builds up state first: the port enabled, both lines raised, line settings changed and
// five bytes sent from the far end. The reset must bring the firmware back to a default
// FirmwareState, empty the receive FIFO and drop the lines the far end sees. The three port
// commands stay in the log.
TEST(ConverterFaults, APortResetReturnsTheFirmwareToItsPowerOnState)
{
    RunOnMachine([] {
        auto far = ByteStreamEnd::Make();
        ConverterBench bench({}, far);
        ASSERT_EQ(bench.Enable(), STATUS_SUCCESS);
        ASSERT_EQ(bench.SetModemControl(VCOM_MCR_RTS | VCOM_MCR_DTR), STATUS_SUCCESS);
        ASSERT_EQ(bench.Command({VCOM_CMD_LINE_SETTINGS, 0x07}), STATUS_SUCCESS);
        far->Write(Ramp(5));
        ASSERT_EQ(SendPortRequest(bench.pdo, IOCTL_INTERNAL_USB_RESET_PORT), STATUS_SUCCESS);
        EXPECT_EQ(bench.device->Firmware(), FirmwareState{});
        EXPECT_EQ(bench.device->ReceiveFifoBytes(), 0u);
        EXPECT_EQ(far->ConverterLines(), OutputLines{});
        EXPECT_EQ(bench.device->PortCommands().size(), 3u) << "the log outlives the reset";
    });
}
