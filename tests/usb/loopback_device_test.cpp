// The loopback device through the host controller: what goes out on bulk OUT
// comes back on bulk IN, and a full device holds writes off until reads make
// room.
#include "hub_test_bench.h"

#include "loopback/loopback_device.h"

#include <numeric>

using namespace simtest;
using namespace usbtest;
using usbdevices::LoopbackDevice;

namespace {

// Takes configuration descriptor 0 from a freshly made loopback device, so each test selects
// exactly the configuration the device reports, and its interface 0 has the pipes that Handle(0,
// 0) and Handle(0, 1) look up.
std::vector<UCHAR> LoopbackConfiguration()
{
    return LoopbackDevice::Make()->ConfigurationDescriptor(0).value();
}

}  // namespace

// The read buffer is much larger than what was sent, so the length check on the read shows that it
// returns only what the device holds and does not wait to fill 4096 bytes.
TEST(LoopbackDevice, BulkOutDataComesBackOnBulkIn)
{
    RunOnMachine([] {
        HubBench bench;
        auto device = LoopbackDevice::Make();
        PDEVICE_OBJECT pdo = bench.Plug(1, device);
        Configuration configuration(pdo, LoopbackConfiguration());
        ASSERT_EQ(configuration.Status(), STATUS_SUCCESS);

        std::vector<UCHAR> sent(100);
        // Fills the buffer with 1, 2, ..., 100, so bytes come back in a checkable order. Starting
        // at 1 means no sent byte equals the zeroes the receive buffer starts with.
        std::iota(sent.begin(), sent.end(), UCHAR{1});
        URB write = BulkUrb(configuration.Handle(0, 0), sent.data(), 100, 0);
        EXPECT_EQ(SubmitUrb(pdo, &write), STATUS_SUCCESS);
        // The write has already completed here, and all 100 bytes sit in the device before any
        // read is issued.
        EXPECT_EQ(device->BufferedBytes(), 100u);

        std::vector<UCHAR> received(4096);
        URB read = BulkUrb(configuration.Handle(0, 1), received.data(), 4096, kReadFlags);
        EXPECT_EQ(SubmitUrb(pdo, &read), STATUS_SUCCESS);
        // On completion TransferBufferLength holds the bytes actually moved, not the 4096 asked
        // for.
        ASSERT_EQ(read.UrbBulkOrInterruptTransfer.TransferBufferLength, 100u);
        EXPECT_EQ(std::vector<UCHAR>(received.begin(), received.begin() + 100), sent);
        bench.host.Unplug(1);
    });
}

TEST(LoopbackDevice, AReadWaitingForDataCompletesWhenTheWriteArrives)
{
    RunOnMachine([] {
        HubBench bench;
        PDEVICE_OBJECT pdo = bench.Plug(1, LoopbackDevice::Make());
        Configuration configuration(pdo, LoopbackConfiguration());
        std::vector<UCHAR> received(64);
        URB read = BulkUrb(configuration.Handle(0, 1), received.data(), 64, kReadFlags);
        // InternalRequest sends without waiting, so the test can see the read still pending after
        // 10 ms with no data to return.
        InternalRequest reading(pdo);
        reading.SendUrb(&read);
        SleepMs(10);
        EXPECT_FALSE(reading.Done());
        UCHAR byte = 0x42;
        URB write = BulkUrb(configuration.Handle(0, 0), &byte, 1, 0);
        EXPECT_EQ(SubmitUrb(pdo, &write), STATUS_SUCCESS);
        // A one-byte write wakes the waiting read, which ends with a length of 1 rather than the
        // 64 it asked for.
        EXPECT_EQ(reading.Wait(), STATUS_SUCCESS);
        EXPECT_EQ(read.UrbBulkOrInterruptTransfer.TransferBufferLength, 1u);
        EXPECT_EQ(received[0], 0x42);
        bench.host.Unplug(1);
    });
}

TEST(LoopbackDevice, AFullDeviceHoldsAWriteOffUntilAReadMakesRoom)
{
    RunOnMachine([] {
        HubBench bench;
        LoopbackDevice::Options options;
        // A capacity of 128 with a 256-byte write means the device can take only half of the write
        // until a read drains it.
        options.capacity = 128;
        auto device = LoopbackDevice::Make(options);
        PDEVICE_OBJECT pdo = bench.Plug(1, device);
        Configuration configuration(pdo, LoopbackConfiguration());

        std::vector<UCHAR> sent(256, 0x77);
        URB write = BulkUrb(configuration.Handle(0, 0), sent.data(), 256, 0);
        InternalRequest writing(pdo);
        writing.SendUrb(&write);
        SleepMs(10);
        EXPECT_FALSE(writing.Done());
        // The device has taken the first 128 bytes and holds the write open for the rest.
        EXPECT_EQ(device->BufferedBytes(), 128u);

        std::vector<UCHAR> received(256);
        URB read = BulkUrb(configuration.Handle(0, 1), received.data(), 256, kReadFlags);
        EXPECT_EQ(SubmitUrb(pdo, &read), STATUS_SUCCESS);
        EXPECT_EQ(writing.Wait(), STATUS_SUCCESS);
        EXPECT_EQ(write.UrbBulkOrInterruptTransfer.TransferBufferLength, 256u);
        // The write's remainder may arrive after the read has already ended, so the read can
        // return fewer than 256 bytes. Whatever it did not take stays buffered; for example, a
        // read of 128 leaves 128 in the device, and 128 + 128 = 256.
        const ULONG first = read.UrbBulkOrInterruptTransfer.TransferBufferLength;
        EXPECT_EQ(first + device->BufferedBytes(), 256u);
        bench.host.Unplug(1);
    });
}
