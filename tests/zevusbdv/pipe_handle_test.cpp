// Pipe handles: the file-name grammar, one handle per pipe whatever name
// opened it, and close.
#include "udv_test_bench.h"

using namespace simtest;
using namespace udvtest;

namespace {

// Must match ManyPipeConfiguration: eight IN/OUT pairs plus 0x89 gives 17.
constexpr ULONG kPipes = 17;

// Seventeen pipes, so that two-digit numbers above 0x0F select one: bulk IN
// 0x81, bulk OUT 0x01, bulk IN 0x82, bulk OUT 0x02, ... up to 0x88 and 0x08,
// then bulk IN 0x89.
std::vector<UCHAR> ManyPipeConfiguration()
{
    // Pipe indices follow the order endpoints are added: index 2(n-1) is IN 0x80|n, index 2n-1 is
    // OUT n, and index 16 is 0x89.
    usbsim::ConfigurationBuilder builder;
    builder.Interface(0, 0, 0xFF, 0, 0);
    for (UCHAR number = 1; number <= 8; ++number) {
        builder.Bulk(static_cast<UCHAR>(0x80 | number), 64).Bulk(number, 64);
    }
    builder.Bulk(0x89, 64);
    return builder.Build();
}

// Marks a case where no pipe may end up bound.
constexpr LONG kNoPipe = -1;

struct NameCase {
    const char16_t* name;
    NTSTATUS status;
    // Signed so that it can hold kNoPipe.
    LONG pipe;  // the index bound, or kNoPipe

    // Converts the UTF-16 name to UTF-8 so gtest can print the case.
    friend void PrintTo(const NameCase& value, std::ostream* os) { *os << sim::ToUtf8(value.name); }
};

class PipeName : public ::testing::TestWithParam<NameCase> {};

// Unplugging in the destructor still runs when an ASSERT returns early from the test body.
struct PipeFixture {
    UdvBench bench;
    PipeFixture() { bench.Plug(MakeDevice(ManyPipeConfiguration())); }
    ~PipeFixture() { bench.host.Unplug(1); }
};

}  // namespace

TEST_P(PipeName, TheNameSelectsItsPipeOrNothing)
{
    const NameCase& param = GetParam();
    RunOnMachine([&] {
        PipeFixture fixture;
        UdvBench& bench = fixture.bench;
        // The index checks below only hold if all 17 pipes were configured.
        ASSERT_EQ(bench.Configuration()->InterfaceInformation->NumberOfPipes, kPipes);
        PFILE_OBJECT file = nullptr;
        EXPECT_EQ(bench.Open(param.name, &file), param.status);
        // A name that selects no pipe may still open successfully, as the empty name does; the
        // file object then has no FsContext.
        if (param.pipe == kNoPipe) {
            if (file != nullptr) {
                EXPECT_EQ(file->FsContext, nullptr);
            }
        } else {
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(file->FsContext, bench.Pipe(static_cast<ULONG>(param.pipe)));
        }
        // Exactly the bound pipe is flagged open, so a refused name leaves every pipe closed.
        for (ULONG index = 0; index < kPipes; ++index) {
            const ULONG expected = static_cast<LONG>(index) == param.pipe ? UDV_PIPE_OPEN : UDV_PIPE_CLOSED;
            EXPECT_EQ(bench.Pipe(index)->PipeInformation->PipeFlags, expected) << "pipe " << index;
        }
        bench.Close(file);
        EXPECT_EQ(bench.Extension()->OutstandingIo, 1);
    });
}

// PIPE takes two hex digits as the pipe index in either case: 0a is 10 and 10 is 16, while 11 is
// 17 and past the last index. EA takes the full endpoint address, so EA01 is index 1 and EA02 is
// index 3. EP01, ep02 and EP09 land on the IN pipes 0x81, 0x82 and 0x89, and EA09 and EP81 name
// nothing. One digit, three digits or a non-hex character are refused.
INSTANTIATE_TEST_SUITE_P(
    Grammar, PipeName,
    ::testing::Values(NameCase{u"", STATUS_SUCCESS, kNoPipe}, NameCase{u"\\PIPE00", STATUS_SUCCESS, 0},
                      NameCase{u"\\PIPE01", STATUS_SUCCESS, 1}, NameCase{u"\\PIPE02", STATUS_SUCCESS, 2},
                      NameCase{u"\\pipe01", STATUS_SUCCESS, 1}, NameCase{u"\\PiPe01", STATUS_SUCCESS, 1},
                      NameCase{u"\\PIPE0a", STATUS_SUCCESS, 10}, NameCase{u"\\PIPE0A", STATUS_SUCCESS, 10},
                      NameCase{u"\\PIPE10", STATUS_SUCCESS, 16}, NameCase{u"\\PIPE11", STATUS_INVALID_HANDLE, kNoPipe},
                      NameCase{u"\\PIPEff", STATUS_INVALID_HANDLE, kNoPipe},
                      NameCase{u"\\PIPE1", STATUS_INVALID_HANDLE, kNoPipe},
                      NameCase{u"\\PIPE001", STATUS_INVALID_HANDLE, kNoPipe},
                      NameCase{u"\\EP01", STATUS_SUCCESS, 0}, NameCase{u"\\EA01", STATUS_SUCCESS, 1},
                      NameCase{u"\\EA81", STATUS_SUCCESS, 0}, NameCase{u"\\ep02", STATUS_SUCCESS, 2},
                      NameCase{u"\\ea02", STATUS_SUCCESS, 3}, NameCase{u"\\EP09", STATUS_SUCCESS, 16},
                      NameCase{u"\\EA09", STATUS_INVALID_HANDLE, kNoPipe},
                      NameCase{u"\\EP81", STATUS_INVALID_HANDLE, kNoPipe},
                      NameCase{u"\\EP1", STATUS_INVALID_HANDLE, kNoPipe},
                      NameCase{u"\\EP001", STATUS_INVALID_HANDLE, kNoPipe},
                      // Two characters that are not both hexadecimal digits.
                      NameCase{u"\\PIPE0g", STATUS_INVALID_HANDLE, kNoPipe},
                      NameCase{u"\\PIPE 1", STATUS_INVALID_HANDLE, kNoPipe},
                      NameCase{u"\\PIPE-1", STATUS_INVALID_HANDLE, kNoPipe},
                      NameCase{u"\\PIPE+1", STATUS_INVALID_HANDLE, kNoPipe},
                      NameCase{u"\\PIPE1 ", STATUS_INVALID_HANDLE, kNoPipe},
                      NameCase{u"\\EPx1", STATUS_INVALID_HANDLE, kNoPipe},
                      NameCase{u"\\EA8\u0000", STATUS_INVALID_HANDLE, kNoPipe},
                      // Other names.
                      NameCase{u"\\PIPEXX", STATUS_INVALID_HANDLE, kNoPipe},
                      NameCase{u"\\EQ01", STATUS_INVALID_HANDLE, kNoPipe},
                      NameCase{u"\\", STATUS_INVALID_HANDLE, kNoPipe}));

// PIPE00, EA81 and EP01 all resolve to pipe 0, so while the first handle holds it each further
// open is refused with STATUS_INVALID_HANDLE, whichever name it uses.
TEST(PipeHandle, APipeHasOneHandleAtATimeWhicheverNameOpenedIt)
{
    RunOnMachine([] {
        UdvBench bench;
        bench.Plug(MakeDevice(SerialConfiguration()));
        PFILE_OBJECT first = bench.OpenPipe(u"\\PIPE00");
        for (const char16_t* name : {u"\\PIPE00", u"\\EA81", u"\\EP01"}) {
            PFILE_OBJECT second = nullptr;
            EXPECT_EQ(bench.Open(name, &second), STATUS_INVALID_HANDLE) << sim::ToUtf8(name);
        }
        bench.Close(first);
        // After the close the pipe can be opened again, this time through another name for it.
        PFILE_OBJECT again = bench.OpenPipe(u"\\EA81");
        EXPECT_EQ(again->FsContext, bench.Pipe(0));
        bench.Close(again);
        bench.host.Unplug(1);
    });
}

// The first close unbinds the file object (FsContext becomes null) and marks the pipe closed, so a
// second close on the same object finds no pipe and fails with Information 0.
TEST(PipeHandle, ASecondCloseOfTheSameHandleFindsThePipeClosed)
{
    RunOnMachine([] {
        UdvBench bench;
        bench.Plug(MakeDevice(SerialConfiguration()));
        PFILE_OBJECT file = bench.OpenPipe(u"\\PIPE01");
        const RequestOutcome first = SendIrp(Top(bench.pdo), IRP_MJ_CLOSE, file);
        EXPECT_EQ(first.status, STATUS_SUCCESS);
        EXPECT_EQ(file->FsContext, nullptr);
        EXPECT_EQ(bench.Pipe(1)->PipeInformation->PipeFlags, UDV_PIPE_CLOSED);
        const RequestOutcome second = SendIrp(Top(bench.pdo), IRP_MJ_CLOSE, file);
        EXPECT_EQ(second.status, STATUS_INVALID_HANDLE);
        EXPECT_EQ(second.information, 0u);
        bench.Close(file);
        EXPECT_EQ(bench.Extension()->OutstandingIo, 1);
        bench.host.Unplug(1);
    });
}

// A handle opened with the empty name carries no pipe, so abort, reset and close, which each need
// one, all fail.
TEST(PipeHandle, AHandleThatNamesNoPipeFailsItsCloseAndItsPipeRequests)
{
    RunOnMachine([] {
        UdvBench bench;
        bench.Plug(MakeDevice(SerialConfiguration()));
        PFILE_OBJECT file = bench.OpenPipe(u"");
        for (ULONG code : {IOCTL_ZEVUSB_ABORT_PIPE, IOCTL_ZEVUSB_RESET_PIPE}) {
            EXPECT_EQ(SendControl(Top(bench.pdo), code, file).status, STATUS_INVALID_PARAMETER);
        }
        EXPECT_EQ(SendControl(Top(bench.pdo), IOCTL_ZEVUSB_ABORT_PIPE, nullptr).status, STATUS_INVALID_PARAMETER)
            << "a request without a file object has no pipe";
        EXPECT_EQ(SendIrp(Top(bench.pdo), IRP_MJ_CLOSE, file).status, STATUS_INVALID_HANDLE);
        bench.Close(file);
        bench.host.Unplug(1);
    });
}

// The abort is sent to the bus as one ABORT_PIPE URB for endpoint 0x82, the endpoint behind
// PIPE02, and the reset clears a halt on that same endpoint.
TEST(PipeHandle, AbortAndResetActOnTheBoundPipe)
{
    RunOnMachine([] {
        UdvBench bench;
        auto device = MakeDevice(SerialConfiguration());
        bench.Plug(device);
        PFILE_OBJECT file = bench.OpenPipe(u"\\PIPE02");
        bench.host.Capture().Clear();
        EXPECT_EQ(SendControl(Top(bench.pdo), IOCTL_ZEVUSB_ABORT_PIPE, file).status, STATUS_SUCCESS);
        const auto aborts = bench.host.Capture().Select(usbsim::CaptureEvent::Submit, URB_FUNCTION_ABORT_PIPE);
        ASSERT_EQ(aborts.size(), 1u);
        EXPECT_EQ(aborts[0].endpoint, 0x82);

        device->StallEndpoint(0x82);
        EXPECT_EQ(SendControl(Top(bench.pdo), IOCTL_ZEVUSB_RESET_PIPE, file).status, STATUS_SUCCESS);
        EXPECT_FALSE(device->IsHalted(0x82)) << "the reset cleared the halt of the bound pipe";
        EXPECT_EQ(bench.Extension()->OutstandingIo, 1);
        bench.Close(file);
        bench.host.Unplug(1);
    });
}

// A control code the driver does not know is refused with STATUS_INVALID_PARAMETER.
TEST(PipeHandle, UnknownCodesAreInvalidAndAnEmptyReadIsDoneAtOnce)
{
    RunOnMachine([] {
        UdvBench bench;
        bench.Plug(MakeDevice(SerialConfiguration()));
        PFILE_OBJECT file = bench.OpenPipe(u"\\PIPE00");
        EXPECT_EQ(SendControl(Top(bench.pdo), 0x230010, file).status, STATUS_INVALID_PARAMETER);
        // Reads are served: one without a buffer is an empty read, done at once.
        EXPECT_EQ(SendIrp(Top(bench.pdo), IRP_MJ_READ, file).status, STATUS_SUCCESS);
        EXPECT_EQ(bench.Extension()->OutstandingIo, 1);
        bench.Close(file);
        bench.host.Unplug(1);
    });
}

// Two threads open pipe 1 at once through two different names; each seed gives another
// interleaving, and in every one exactly one open must win.
TEST(PipeHandle, OfTwoCreatesRacingForOnePipeExactlyOneWins)
{
    for (std::uint64_t seed : CampaignSeeds()) {
        sim::Machine machine(OptionsWithSeed(seed, 0.5));
        const sim::RunResult result = machine.Run([&] {
            UdvBench bench;
            bench.Plug(MakeDevice(SerialConfiguration()));
            PFILE_OBJECT files[2] = {nullptr, nullptr};
            // STATUS_PENDING stays in a slot until that opener thread stores its result, so the
            // wait below ends only when both have finished.
            NTSTATUS statuses[2] = {STATUS_PENDING, STATUS_PENDING};
            const char16_t* names[2] = {u"\\PIPE01", u"\\EA01"};
            for (int index = 0; index < 2; ++index) {
                machine.CreateThread("opener",
                                     [&, index] { statuses[index] = bench.Open(names[index], &files[index]); });
            }
            ASSERT_TRUE(WaitUntil([&] { return statuses[0] != STATUS_PENDING && statuses[1] != STATUS_PENDING; }));
            // NT_SUCCESS results add as 0 or 1, so a sum of 1 means exactly one success.
            EXPECT_EQ(NT_SUCCESS(statuses[0]) + NT_SUCCESS(statuses[1]), 1) << "seed " << seed;
            EXPECT_TRUE(statuses[0] == STATUS_INVALID_HANDLE || statuses[1] == STATUS_INVALID_HANDLE);
            // Both file objects are closed, the loser's as well, after which pipe 1 must be closed
            // again.
            bench.Close(files[0]);
            bench.Close(files[1]);
            EXPECT_EQ(bench.Pipe(1)->PipeInformation->PipeFlags, UDV_PIPE_CLOSED);
            bench.host.Unplug(1);
        });
        // A stopped run means the machine halted the scenario, and its report message is shown.
        EXPECT_FALSE(result.stopped) << result.report.message;
    }
}
