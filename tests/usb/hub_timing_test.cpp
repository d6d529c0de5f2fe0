// The bus timing model in virtual time: bulk throughput at the bus limit for
// full and high speed, interrupt polling intervals, and transfers that
// complete on the next pass when the model is off.
#include "hub_test_bench.h"

using namespace simtest;
using namespace usbtest;

namespace {

struct TimedFixture {
    TimedFixture(usbsim::BusSpeed speed, bool timing, USHORT maxPacketSize, ULONG maximumTransferSize)
        : bench(usbsim::HostControllerOptions{4, speed, timing}), device(MakeBulkDevice(maxPacketSize)),
          pdo(bench.Plug(1, device)), configuration(pdo, BulkConfiguration(maxPacketSize), maximumTransferSize)
    {
        EXPECT_EQ(configuration.Status(), STATUS_SUCCESS);
    }
    ~TimedFixture() { bench.host.Unplug(1); }

    // Virtual time, in 100-ns units, that one bulk write of `length` bytes takes.
    sim::Time TimeToWrite(ULONG length)
    {
        std::vector<UCHAR> data(length, 0x5A);
        URB urb = BulkUrb(configuration.Handle(0, kBulkOut), data.data(), length, 0);
        const sim::Time start = NowTicks();
        EXPECT_EQ(SubmitUrb(pdo, &urb), STATUS_SUCCESS);
        return NowTicks() - start;
    }

    HubBench bench;
    std::shared_ptr<usbdevices::ConfigurableDevice> device;
    PDEVICE_OBJECT pdo;
    Configuration configuration;
};

}  // namespace

TEST(HubTiming, FullSpeedMovesNineteenBulkPacketsPerFrame)
{
    RunOnMachine([] {
        TimedFixture fixture(usbsim::BusSpeed::Full, true, 64, 0x10000);
        SleepMs(10);  // start on a frame boundary
        // 64 packets: frames of 19, 19, 19 and 7; reported at the end of the fourth.
        EXPECT_EQ(fixture.TimeToWrite(4096), 4 * sim::kMillisecond);
        // 19 * 64 * 5 bytes: exactly five full frames.
        EXPECT_EQ(fixture.TimeToWrite(19 * 64 * 5), 5 * sim::kMillisecond);
        EXPECT_EQ(fixture.device->OutData(0x01).size(), 4096u + 19 * 64 * 5);
    });
}

TEST(HubTiming, HighSpeedMovesThirteenPacketsOf512BytesPerMicroFrame)
{
    RunOnMachine([] {
        TimedFixture fixture(usbsim::BusSpeed::High, true, 512, 0x10000);
        SleepMs(10);
        EXPECT_EQ(fixture.TimeToWrite(13 * 512 * 4), 4 * sim::kMillisecond / 8);
        EXPECT_EQ(fixture.device->OutPackets(0x01).front().size(), 512u);
    });
}

TEST(HubTiming, WithoutTheTimingModelTransfersCompleteOnTheNextPassAtTheSameInstant)
{
    RunOnMachine([] {
        TimedFixture fixture(usbsim::BusSpeed::Full, false, 64, 0x10000);
        EXPECT_EQ(fixture.TimeToWrite(0x10000), 0);
    });
}

TEST(HubTiming, AnInterruptPipeIsPolledOncePerInterval)
{
    RunOnMachine([] {
        TimedFixture fixture(usbsim::BusSpeed::Full, true, 64, 4096);
        SleepMs(10);
        for (UCHAR value = 1; value <= 3; ++value) {
            fixture.device->QueueIn(0x82, std::vector<UCHAR>(8, value));
        }
        UCHAR buffers[3][8];
        std::vector<URB> urbs;
        std::vector<std::unique_ptr<InternalRequest>> requests;
        for (auto& buffer : buffers) {
            urbs.push_back(BulkUrb(fixture.configuration.Handle(0, kInterruptIn), buffer, 8,
                                   USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK));
        }
        const LONGLONG start = NowMs();
        std::vector<LONGLONG> completedAt;
        for (URB& urb : urbs) {
            requests.push_back(std::make_unique<InternalRequest>(fixture.pdo));
            requests.back()->SendUrb(&urb);
        }
        for (auto& request : requests) {
            EXPECT_EQ(request->Wait(), STATUS_SUCCESS);
            completedAt.push_back(NowMs() - start);
        }
        // bInterval 4: one transaction every fourth frame, each reported at
        // the end of its frame.
        EXPECT_EQ(completedAt, (std::vector<LONGLONG>{1, 5, 9}));
        EXPECT_EQ(buffers[2][0], 3);
    });
}
