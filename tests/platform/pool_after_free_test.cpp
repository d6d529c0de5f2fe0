// What the pool catches after a free: a write through a stale pointer, found
// when the block leaves the quarantine (or at shutdown while it is still
// there); a read through one, reported by AddressSanitizer in a sanitizer
// build; and blocks a driver still holds when it unloads.
#include "sim_test.h"

#include "sim/iomanager.h"
#include "sim/pool_control.h"
#include "sim/sanitizer.h"

#include <cstdio>
#include <string>

using namespace simtest;

namespace {

constexpr ULONG kTag = PoolTag("Stal");

// Frees enough to push every block freed before out of the quarantine: one
// block larger than the quarantine holds.
void FlushQuarantine()
{
    constexpr SIZE_T kLarger = 9 * 1024 * 1024;
    ExFreePool(ExAllocatePoolWithTag(NonPagedPool, kLarger, PoolTag("Flsh")));
}

struct StaleWriteCase {
    const char* name;
    SIZE_T offset;
    bool flushed;  // out of the quarantine before the machine shuts down

    friend void PrintTo(const StaleWriteCase& value, std::ostream* os) { *os << value.name; }
};

class StaleWrite : public ::testing::TestWithParam<StaleWriteCase> {};

}  // namespace

TEST_P(StaleWrite, AWriteAfterFreeStopsTheMachineNamingTheTagTheOffsetAndBothSites)
{
    const StaleWriteCase& param = GetParam();
    sim::Machine machine(sim::MachineOptions::ForTest());
    const sim::RunResult result = machine.Run([&] {
        sim::SetPoolPoisoning(machine, false);  // the write must reach the block
        auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 40, kTag));
        ExFreePoolWithTag(block, kTag);
        block[param.offset] = 0x00;
        if (param.flushed) {
            FlushQuarantine();
            ADD_FAILURE() << "the block left the quarantine unchecked";
        }
    });
    ASSERT_TRUE(result.stopped);
    EXPECT_EQ(result.report.rule, sim::rule::kPoolWriteAfterFree);
    const std::string& message = result.report.message;
    EXPECT_NE(message.find("tag 'Stal'"), std::string::npos) << message;
    EXPECT_NE(message.find("first at offset " + std::to_string(param.offset)), std::string::npos) << message;
    EXPECT_NE(message.find("allocated at platform_tests+0x"), std::string::npos) << message;
    EXPECT_NE(message.find("freed at platform_tests+0x"), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(PoolAfterFree, StaleWrite,
                         ::testing::Values(StaleWriteCase{"FirstByteFoundLeavingTheQuarantine", 0, true},
                                           StaleWriteCase{"LastByteFoundLeavingTheQuarantine", 39, true},
                                           StaleWriteCase{"StillQuarantinedAtShutdown", 17, false}),
                         [](const ::testing::TestParamInfo<StaleWriteCase>& info) { return info.param.name; });

TEST(PoolAfterFree, BlocksLeavingTheQuarantineUntouchedServeAgainWithoutAReport)
{
    RunOnMachine([] {
        for (int round = 0; round < 3; ++round) {
            ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 40, kTag));
            FlushQuarantine();
        }
        EXPECT_EQ(sim::PoolUsageOf(sim::Machine::Current(), kTag).frees, 3u);
    });
}

#if SIM_ASAN
TEST(PoolAfterFreeDeathTest, AReadAfterFreeIsReportedByAddressSanitizer)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            sim::Machine machine(sim::MachineOptions::ForTest());
            machine.Run([] {
                auto* block = static_cast<volatile UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 40, kTag));
                ExFreePool(const_cast<UCHAR*>(block));
                std::printf("%d\n", block[3]);
            });
        },
        "use-after-poison");
}
#endif

// --- a driver's blocks at its unload ---------------------------------------------

namespace {

struct HolderPlan {
    bool freeAtUnload = true;
};
HolderPlan* holder = nullptr;
PVOID heldBlock = nullptr;

void HolderUnload(PDRIVER_OBJECT)
{
    if (holder->freeAtUnload) {
        ExFreePoolWithTag(heldBlock, kTag);
    }
}

NTSTATUS HolderEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverUnload = HolderUnload;
    heldBlock = ExAllocatePoolWithTag(NonPagedPool, 12, kTag);
    return heldBlock != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

}  // namespace

TEST(PoolAtUnload, ADriverThatFreesItsBlocksUnloadsCleanlyBesideOthersBlocks)
{
    RunOnMachine([] {
        HolderPlan plan{true};
        holder = &plan;
        PVOID mine = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);  // outside any driver
        sim::IoManager& io = sim::IoManager::Of(sim::Machine::Current());
        PDRIVER_OBJECT driver = io.LoadDriver(u"\\Driver\\Holder", HolderEntry);
        ASSERT_NE(driver, nullptr);
        io.UnloadDriver(driver);
        ExFreePool(mine);
    });
}

// The leak is reported at the unload, naming the driver, even though the
// block is freed later (a stale pointer freeing it would be a fault of its own).
TEST(PoolAtUnload, ABlockADriverStillHoldsAtItsUnloadStopsTheMachineNamingDriverAndTag)
{
    sim::Machine machine(sim::MachineOptions::ForTest());
    const sim::RunResult result = machine.Run([&] {
        HolderPlan plan{false};
        holder = &plan;
        sim::IoManager& io = sim::IoManager::Of(machine);
        PDRIVER_OBJECT driver = io.LoadDriver(u"\\Driver\\Holder", HolderEntry);
        ASSERT_NE(driver, nullptr);
        io.UnloadDriver(driver);
        ExFreePool(heldBlock);
    });
    ASSERT_TRUE(result.stopped);
    EXPECT_EQ(result.report.rule, sim::rule::kPoolLeak);
    EXPECT_NE(result.report.message.find("at unload of \\Driver\\Holder: 'Stal' 1 block 12 bytes"),
              std::string::npos)
        << result.report.message;
}
