// The port's queues as an application handles them on "\\.\COM5":
// PurgeComm on pending requests and buffered bytes, ClearCommError's counts,
// and TransmitCommChar beside the data, on both far ends in both transmit
// modes.
#include "scenario_bench.h"

using namespace simtest;
using namespace scenario;

namespace {

constexpr UCHAR kTransmit = usbdevices::ConverterDevice::kTransmitEndpoint;

// A read that waits until it is full: purged, it ends cancelled with
// nothing; bytes arriving later wait for the next read.
TEST(ComPortQueues, ReceiveAbortEndsThePendingReadAndLaterBytesWait)
{
    OnEveryPort([](ConverterMachine& bench, HANDLE port) {
        win32::COMMTIMEOUTS untimed{0, 0, 0, 0, 0};
        ASSERT_TRUE(win32::SetCommTimeouts(port, &untimed));
        PendingRequest read;
        ASSERT_TRUE(read.StartRead(port, 10));
        SleepMs(20);
        EXPECT_FALSE(read.Ended());
        ASSERT_TRUE(win32::PurgeComm(port, win32::PURGE_RXABORT));
        EXPECT_FALSE(read.Finish(port));
        EXPECT_EQ(read.error, win32::ERROR_OPERATION_ABORTED);
        EXPECT_EQ(read.moved, 0u);

        DeliverToPort(bench, port, StreamBytes(0, 3));
        EXPECT_TRUE(WaitUntil([&] { return QueueState(port).cbInQue == 3; }));
        win32::COMMTIMEOUTS immediate{0xFFFFFFFF, 0, 0, 0, 0};
        ASSERT_TRUE(win32::SetCommTimeouts(port, &immediate));
        EXPECT_EQ(ReadAvailable(port, 3), StreamBytes(0, 3));
    });
}

// Bytes waiting in the port are dropped by a receive clear; only bytes
// arriving after it are read.
TEST(ComPortQueues, ReceiveClearDropsWaitingBytes)
{
    OnEveryPort([](ConverterMachine& bench, HANDLE port) {
        DeliverToPort(bench, port, StreamBytes(0, 100));
        EXPECT_TRUE(WaitUntil([&] { return QueueState(port).cbInQue == 100; }));
        ASSERT_TRUE(win32::PurgeComm(port, win32::PURGE_RXCLEAR));
        EXPECT_EQ(QueueState(port).cbInQue, 0u);
        DeliverToPort(bench, port, StreamBytes(100, 5));
        EXPECT_EQ(ReadAvailable(port, 5), StreamBytes(100, 5));
    });
}

// Bytes the device holds back are thrown away by a transmit abort and
// clear: the direct write ends cancelled, and once the device takes data
// again only what is written after the purge reaches the far end.
TEST(ComPortQueues, TransmitAbortAndClearDropHeldBytesAndLaterWritesGo)
{
    OnEveryPort([](ConverterMachine& bench, HANDLE port) {
        bench.converter->FailEndpoint(kTransmit, usbsim::Handshake::Nak);
        PendingRequest write;
        ASSERT_TRUE(write.StartWrite(port, StreamBytes(0, 300)));
        SleepMs(20);
        ASSERT_TRUE(win32::PurgeComm(port, win32::PURGE_TXABORT | win32::PURGE_TXCLEAR));
        if (bench.transmit == TransmitMode::Buffered) {
            EXPECT_TRUE(write.Finish(port)) << "the write had gone into the ring";
            EXPECT_EQ(write.moved, 300u);
        } else {
            EXPECT_FALSE(write.Finish(port));
            EXPECT_EQ(write.error, win32::ERROR_OPERATION_ABORTED);
        }
        EXPECT_EQ(QueueState(port).cbOutQue, 0u);
        bench.converter->ClearFault(kTransmit);
        SleepMs(20);
        EXPECT_EQ(bench.converter->Counters().transmitted, 0u) << "purged bytes went out";
        ExpectAWriteReachesTheFarEnd(bench, port, 300, 7);
    });
}

// ClearCommError counts what waits in each direction and reports no error
// on a clean line.
TEST(ComPortQueues, ClearCommErrorCountsWhatWaitsEachWay)
{
    OnEveryPort([](ConverterMachine& bench, HANDLE port) {
        DeliverToPort(bench, port, StreamBytes(0, 100));
        EXPECT_TRUE(WaitUntil([&] { return QueueState(port).cbInQue == 100; }));
        EXPECT_EQ(ReadAvailable(port, 40), StreamBytes(0, 40));
        win32::DWORD errors = 0xFF;
        const win32::COMSTAT state = QueueState(port, &errors);
        EXPECT_EQ(state.cbInQue, 60u);
        EXPECT_EQ(state.cbOutQue, 0u);
        EXPECT_EQ(errors, 0u);
        EXPECT_TRUE(win32::PurgeComm(port, win32::PURGE_RXCLEAR));
    });
}

// A direct write is counted as waiting to go until the device has taken it.
TEST(ComPortQueues, ClearCommErrorCountsADirectWriteTheDeviceHolds)
{
    OnPorts(EveryFarEnd(TransmitMode::Direct), [](ConverterMachine& bench, HANDLE port) {
        bench.converter->FailEndpoint(kTransmit, usbsim::Handshake::Nak);
        PendingRequest write;
        ASSERT_TRUE(write.StartWrite(port, StreamBytes(0, 250)));
        SleepMs(20);
        EXPECT_EQ(QueueState(port).cbOutQue, 250u);
        bench.converter->ClearFault(kTransmit);
        EXPECT_TRUE(write.Finish(port));
        EXPECT_EQ(QueueState(port).cbOutQue, 0u);
    });
}

// The immediate character goes out on its own, each value unchanged, and
// the transmit side reports empty once it has gone.
TEST(ComPortQueues, TransmitCommCharSendsEachCharacterAndReportsTxEmpty)
{
    OnEveryPort([](ConverterMachine& bench, HANDLE port) {
        const std::vector<UCHAR> characters = {0x00, 0x11, 'A', 0x13, 0xFF};
        for (UCHAR character : characters) {
            ASSERT_TRUE(win32::TransmitCommChar(port, static_cast<char>(character))) << win32::GetLastError();
        }
        EXPECT_EQ(ReceivedByFarEnd(bench, port, characters.size()), characters);
        ASSERT_TRUE(win32::SetCommMask(port, win32::EV_TXEMPTY));
        win32::DWORD events = 0;
        EXPECT_TRUE(win32::WaitCommEvent(port, &events, nullptr)) << "reported by the characters' completion";
        EXPECT_EQ(events, win32::EV_TXEMPTY);
    });
}

// While one immediate character is held by the device, a second is refused;
// the first goes once the device takes data again.
TEST(ComPortQueues, ASecondImmediateCharacterIsRefusedWhileTheFirstIsHeld)
{
    OnEveryPort([](ConverterMachine& bench, HANDLE port) {
        bench.converter->FailEndpoint(kTransmit, usbsim::Handshake::Nak);
        bool firstSent = false;
        bench.machine.CreateThread("first", [&] { firstSent = win32::TransmitCommChar(port, 'x') != 0; });
        ASSERT_TRUE(WaitUntil([&] { return QueueState(port).fTxim != 0; })) << "the first is in flight";
        EXPECT_FALSE(win32::TransmitCommChar(port, 'y'));
        EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_PARAMETER);
        bench.converter->ClearFault(kTransmit);
        EXPECT_TRUE(WaitUntil([&] { return firstSent; }));
        EXPECT_EQ(ReceivedByFarEnd(bench, port, 1), (std::vector<UCHAR>{'x'}));
    });
}

}  // namespace

namespace {

// Buffered transmit with the device holding data: a write larger than the
// ring waits partly copied, another waits behind it. The abort cancels
// both and the transmitter runs again for what comes after.
TEST(ComPortQueues, TransmitAbortCancelsTheWritesWaitingForTheRingAndSendingGoesOn)
{
    OnPorts(EveryFarEnd(TransmitMode::Buffered), [](ConverterMachine& bench, HANDLE port) {
        bench.converter->FailEndpoint(kTransmit, usbsim::Handshake::Nak);
        PendingRequest large;
        ASSERT_TRUE(large.StartWrite(port, StreamBytes(0, 6000)));
        PendingRequest behind;
        ASSERT_TRUE(behind.StartWrite(port, StreamBytes(6000, 100)));
        SleepMs(20);
        EXPECT_FALSE(large.Ended());
        EXPECT_FALSE(behind.Ended());
        ASSERT_TRUE(win32::PurgeComm(port, win32::PURGE_TXABORT | win32::PURGE_TXCLEAR));
        for (PendingRequest* write : {&large, &behind}) {
            EXPECT_FALSE(write->Finish(port));
            EXPECT_EQ(write->error, win32::ERROR_OPERATION_ABORTED);
        }
        bench.converter->ClearFault(kTransmit);
        ExpectAWriteReachesTheFarEnd(bench, port, 9000, 300);
    });
}

// Growing the receive queue stops and restarts reception: the bytes already
// in and those arriving around it are all read, in order.
TEST(ComPortQueues, GrowingTheReceiveQueueKeepsWhatHasArrived)
{
    OnEveryPort([](ConverterMachine& bench, HANDLE port) {
        DeliverToPort(bench, port, StreamBytes(0, 3000));
        EXPECT_TRUE(WaitUntil([&] { return QueueState(port).cbInQue == 3000; }));
        ASSERT_TRUE(win32::SetupComm(port, 16384, 4096));
        DeliverToPort(bench, port, StreamBytes(3000, 3000));
        EXPECT_TRUE(WaitUntil([&] { return QueueState(port).cbInQue == 6000; }))
            << "the grown queue holds more than the first ring did: " << QueueState(port).cbInQue;
        EXPECT_EQ(ReadAvailable(port, 6000), StreamBytes(0, 6000));
    });
}

// Closing the port with a write held by the device, a read waiting and an
// event wait parked ends all three, and the port opens and works again.
TEST(ComPortQueues, ClosingWithRequestsPendingEndsThemAndTheNextOpenWorks)
{
    OnEveryPort([](ConverterMachine& bench, HANDLE& port) {
        ParkedWaitAndRead parked(port, 10);
        PendingRequest& wait = parked.wait;
        PendingRequest& read = parked.read;
        bench.converter->FailEndpoint(kTransmit, usbsim::Handshake::Nak);
        PendingRequest write;
        ASSERT_TRUE(write.StartWrite(port, StreamBytes(0, 200)));
        SleepMs(20);

        bool closed = false;
        bench.machine.CreateThread("close", [&] { closed = win32::CloseHandle(port) != 0; });
        EXPECT_FALSE(read.Finish(port));
        EXPECT_EQ(read.error, win32::ERROR_OPERATION_ABORTED);
        EXPECT_TRUE(wait.Finish(port));
        EXPECT_EQ(wait.moved, 0u);
        write.Finish(port);
        if (bench.transmit == TransmitMode::Direct) {
            EXPECT_EQ(write.error, win32::ERROR_OPERATION_ABORTED);
        }
        ASSERT_TRUE(WaitUntil([&] { return closed; }, 60'000));
        bench.converter->ClearFault(kTransmit);

        port = ConverterMachine::OpenPort(ConverterMachine::kComPath, true);
        ASSERT_NE(port, win32::INVALID_HANDLE_VALUE);
        ExpectAWriteReachesTheFarEnd(bench, port, 500, 64);
    });
}

}  // namespace
