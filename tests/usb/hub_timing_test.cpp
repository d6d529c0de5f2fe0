// The bus timing model in virtual time: bulk throughput at the bus limit for
// full and high speed, a frame shared by the transfers queued for it (bulk
// pipes a packet each in turn, small packets at their own cost, every
// control transfer), interrupt polling intervals, and transfers that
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

    // Sends every URB at once and waits for all; when each completed, in ms
    // from the start.
    std::vector<LONGLONG> CompletionTimes(std::vector<URB>& urbs)
    {
        std::vector<std::unique_ptr<InternalRequest>> requests;
        const LONGLONG start = NowMs();
        for (URB& urb : urbs) {
            requests.push_back(std::make_unique<InternalRequest>(pdo));
            requests.back()->SendUrb(&urb);
        }
        std::vector<LONGLONG> times;
        for (auto& request : requests) {
            EXPECT_EQ(request->Wait(), STATUS_SUCCESS);
            times.push_back(NowMs() - start);
        }
        return times;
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

// A write and a read of 64 packets each, queued together: the two pipes
// take the frames' 19 packets in turn, so both end in the seventh frame; a
// pipe that kept the frame to itself would end the write in the fourth.
TEST(HubTiming, BulkPipesWithTransfersQueuedShareEachFrameAPacketAtATime)
{
    RunOnMachine([] {
        TimedFixture fixture(usbsim::BusSpeed::Full, true, 64, 0x10000);
        fixture.device->QueueIn(0x81, Ramp(4096));
        SleepMs(10);
        std::vector<UCHAR> out(4096, 0x5A);
        std::vector<UCHAR> in(4096);
        std::vector<URB> urbs = {
            BulkUrb(fixture.configuration.Handle(0, kBulkOut), out.data(), 4096, 0),
            BulkUrb(fixture.configuration.Handle(0, kBulkIn), in.data(), 4096, USBD_TRANSFER_DIRECTION_IN),
        };
        EXPECT_EQ(fixture.CompletionTimes(urbs), (std::vector<LONGLONG>{7, 7}));
        EXPECT_EQ(in, Ramp(4096));
    });
}

// A transaction costs its data and its overhead: a frame that holds 19
// packets of 64 bytes holds 107 of one byte (14 byte times each of 1500),
// and every transfer queued before the frame that fits moves in it.
TEST(HubTiming, SmallPacketsCostOnlyTheirOwnBusTime)
{
    RunOnMachine([] {
        TimedFixture fixture(usbsim::BusSpeed::Full, true, 64, 0x10000);
        SleepMs(10);
        std::vector<UCHAR> byte(1, 0x5A);
        std::vector<URB> urbs(120, BulkUrb(fixture.configuration.Handle(0, kBulkOut), byte.data(), 1, 0));
        const std::vector<LONGLONG> times = fixture.CompletionTimes(urbs);
        EXPECT_EQ(std::count(times.begin(), times.end(), 1), 107);
        EXPECT_EQ(std::count(times.begin(), times.end(), 2), 13);
        EXPECT_EQ(fixture.device->OutData(0x01).size(), 120u);
    });
}

// Control transfers queued together all move in the frame they wait for.
TEST(HubTiming, EveryControlTransferQueuedForAFrameMovesInIt)
{
    RunOnMachine([] {
        TimedFixture fixture(usbsim::BusSpeed::Full, true, 64, 0x10000);
        SleepMs(10);
        std::vector<std::vector<UCHAR>> buffers(4, std::vector<UCHAR>(sizeof(USB_DEVICE_DESCRIPTOR)));
        std::vector<URB> urbs(buffers.size());
        for (std::size_t index = 0; index < urbs.size(); ++index) {
            UsbBuildGetDescriptorRequest(&urbs[index], sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                                         USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffers[index].data(), nullptr,
                                         static_cast<ULONG>(buffers[index].size()), nullptr);
        }
        EXPECT_EQ(fixture.CompletionTimes(urbs), (std::vector<LONGLONG>{1, 1, 1, 1}));
        EXPECT_EQ(buffers[3][1], USB_DEVICE_DESCRIPTOR_TYPE);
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
        for (auto& buffer : buffers) {
            urbs.push_back(BulkUrb(fixture.configuration.Handle(0, kInterruptIn), buffer, 8,
                                   USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK));
        }
        // bInterval 4: one transaction every fourth frame, each reported at
        // the end of its frame.
        EXPECT_EQ(fixture.CompletionTimes(urbs), (std::vector<LONGLONG>{1, 5, 9}));
        EXPECT_EQ(buffers[2][0], 3);
    });
}
