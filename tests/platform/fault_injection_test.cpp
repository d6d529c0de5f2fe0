// Fault injection into fallible kernel calls: every call can be failed, with
// its own status or one the test chooses, by count and by call site; the sites
// a caller's calls came from are charged to that caller.
#include "fault_sweep.h"
#include "sim_test.h"

#include "kernel/wdm.h"
#include "sim/driver_calls.h"
#include "sim/fault_injection.h"
#include "sim/iomanager.h"
#include "sim/pool_control.h"

#include <array>
#include <functional>
#include <optional>
#include <string>

using namespace simtest;

namespace {

constexpr ULONG kTag = PoolTag("Flt ");
// This status differs from the default STATUS_INSUFFICIENT_RESOURCES, so a test can tell the
// chosen status from the default.
constexpr NTSTATUS kChosenStatus = STATUS_DEVICE_DATA_ERROR;
const GUID kInterfaceGuid = {0x6d3a1f20, 0x4c1b, 0x4e8e, {0x9a, 0x61, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61}};

// The driver entry does nothing; the Caller constructor creates the one device itself.
NTSTATUS NoWork(PDRIVER_OBJECT, PUNICODE_STRING)
{
    return STATUS_SUCCESS;
}

// A loaded driver with one device and an open registry key: enough for each
// fallible call to get past its parameter checks to the point where it can
// fail.
struct Caller {
    Caller()
    {
        driver = sim::IoManager::Of(sim::Machine::Current()).LoadDriver(u"\\Driver\\FaultTest", NoWork);
        EXPECT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
        // The device is marked as done initialising, as a driver does once it has set a device up,
        // so the calls below take it as ready.
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        UNICODE_STRING path = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\Software\\FaultTest");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        // The open key is what the QueryValueKey case queries; REG_OPTION_VOLATILE makes it a
        // volatile key.
        EXPECT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_VOLATILE, nullptr),
                  STATUS_SUCCESS);
    }
    ~Caller()
    {
        // When a rule has halted the machine, teardown is skipped rather than calling kernel
        // routines on a stopped machine.
        if (sim::Machine::Current().Halted()) {
            return;
        }
        // Teardown runs in the reverse order of setup: key, then device, then driver.
        ZwClose(key);
        IoDeleteDevice(device);
        sim::IoManager::Of(sim::Machine::Current()).UnloadDriver(driver);
    }

    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    HANDLE key = nullptr;
};

// The status of a call that returns a pointer: STATUS_NO_MEMORY for NULL.
NTSTATUS NullAsStatus(const void* pointer)
{
    return pointer == nullptr ? STATUS_NO_MEMORY : STATUS_SUCCESS;
}

struct FallibleCall {
    // The category the rule is aimed at; MakeUnder copies it into the rule.
    sim::FaultCall call;
    // Makes the call once, as a driver would, and returns its status; the
    // caller's fault rule fails it, so nothing is left to undo.
    std::function<NTSTATUS(Caller&)> make;
};

const std::array<FallibleCall, 14>& EveryFallibleCall()
{
    // The static buffer outlives each call and is shared by the MDL case and the value query,
    // whose length is bounded by its 64 bytes.
    static UCHAR buffer[64];
    // There are fourteen entries, each exercised by both sweep tests below, once per MakeUnder
    // run.
    static const std::array<FallibleCall, 14> calls{{
        {sim::FaultCall::PoolAllocation,
         [](Caller&) { return NullAsStatus(ExAllocatePoolWithTag(NonPagedPool, 16, kTag)); }},
        {sim::FaultCall::IrpAllocation, [](Caller& c) { return NullAsStatus(IoAllocateIrp(c.device->StackSize, FALSE)); }},
        {sim::FaultCall::MdlAllocation,
         [](Caller&) { return NullAsStatus(IoAllocateMdl(buffer, sizeof(buffer), FALSE, FALSE, nullptr)); }},
        {sim::FaultCall::CreateDevice,
         [](Caller& c) {
             PDEVICE_OBJECT device = nullptr;
             // The device is local. Under the rule the create fails, so there is nothing to
             // delete.
             return IoCreateDevice(c.driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
         }},
        {sim::FaultCall::AttachDeviceToDeviceStack,
         [](Caller& c) { return NullAsStatus(IoAttachDeviceToDeviceStack(c.device, c.device)); }},
        {sim::FaultCall::OpenDeviceRegistryKey,
         [](Caller& c) {
             HANDLE key = nullptr;
             return IoOpenDeviceRegistryKey(c.device, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key);
         }},
        {sim::FaultCall::RegisterDeviceInterface,
         [](Caller& c) {
             UNICODE_STRING name{};
             return IoRegisterDeviceInterface(c.device, &kInterfaceGuid, nullptr, &name);
         }},
        {sim::FaultCall::SetDeviceInterfaceState,
         [](Caller&) {
             UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\??\\FaultTest#{interface}");
             return IoSetDeviceInterfaceState(&name, TRUE);
         }},
        {sim::FaultCall::CreateSymbolicLink,
         [](Caller&) {
             UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\FaultTest");
             UNICODE_STRING target = RTL_CONSTANT_STRING(u"\\Device\\FaultTest");
             return IoCreateSymbolicLink(&link, &target);
         }},
        {sim::FaultCall::AllocateWorkItem, [](Caller& c) { return NullAsStatus(IoAllocateWorkItem(c.device)); }},
        {sim::FaultCall::RequestPowerIrp,
         [](Caller& c) {
             POWER_STATE state{};
             state.DeviceState = PowerDeviceD3;
             // The device is asked to go to D3 with no completion routine.
             return PoRequestPowerIrp(c.device, IRP_MN_SET_POWER, state, nullptr, nullptr, nullptr);
         }},
        {sim::FaultCall::QueryValueKey,
         [](Caller& c) {
             UNICODE_STRING name = RTL_CONSTANT_STRING(u"Value");
             ULONG length = 0;
             return ZwQueryValueKey(c.key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length);
         }},
        {sim::FaultCall::WriteRegistryValue,
         [](Caller&) {
             ULONG value = 1;
             // The value is written by absolute path under the same key the Caller created.
             return RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\Software\\FaultTest",
                                          u"Value", REG_DWORD, &value, sizeof(value));
         }},
        {sim::FaultCall::WmiRegistrationControl,
         [](Caller& c) { return IoWMIRegistrationControl(c.device, WMIREG_ACTION_REGISTER); }},
    }};
    return calls;
}

// Makes `call` once under `rule` (its call filled in) and returns its status.
NTSTATUS MakeUnder(const FallibleCall& call, sim::FaultRule rule, std::vector<sim::InjectedFault>* injected)
{
    // The status starts as success and is only overwritten inside the run.
    NTSTATUS status = STATUS_SUCCESS;
    // Each call gets its own RunOnMachine run, so neither the rule nor the injection log carries
    // over to the next call.
    RunOnMachine([&] {
        Caller caller;
        sim::FaultInjection& faults = sim::FaultInjection::Of(sim::Machine::Current());
        rule.call = call.call;
        faults.Add(rule);
        status = call.make(caller);
        *injected = faults.Injected();
    });
    return status;
}

}  // namespace

TEST(FaultInjection, EveryFallibleCallFailsWithWhatARealSystemReturns)
{
    for (const FallibleCall& call : EveryFallibleCall()) {
        std::vector<sim::InjectedFault> injected;
        // A rule with only `call` set is expected to fail the first matching call, and exactly
        // once.
        const NTSTATUS status = MakeUnder(call, sim::FaultRule{}, &injected);
        const char* name = sim::FaultCallName(call.call);
        // Pointer calls come back as STATUS_NO_MEMORY through NullAsStatus; status calls fail with
        // STATUS_INSUFFICIENT_RESOURCES unless the rule says otherwise.
        EXPECT_EQ(status, sim::FaultReturnsNull(call.call) ? STATUS_NO_MEMORY : STATUS_INSUFFICIENT_RESOURCES)
            << name;
        ASSERT_EQ(injected.size(), 1u) << name;
        EXPECT_EQ(injected[0].call, call.call) << name;
        // Each injection records the site it was made at.
        EXPECT_NE(injected[0].site, nullptr) << name;
    }
}

TEST(FaultInjection, ACallThatReturnsAStatusFailsWithTheOneTheTestChose)
{
    // So a test can tell "the call failed with X and the driver returned X"
    // from the driver's own STATUS_INSUFFICIENT_RESOURCES.
    for (const FallibleCall& call : EveryFallibleCall()) {
        // A call that fails by returning NULL has no status to choose, so it is skipped.
        if (sim::FaultReturnsNull(call.call)) {
            continue;
        }
        std::vector<sim::InjectedFault> injected;
        EXPECT_EQ(MakeUnder(call, sim::FaultRule{.status = kChosenStatus}, &injected), kChosenStatus)
            << sim::FaultCallName(call.call);
    }
}

TEST(FaultInjection, AFailedIoCreateDeviceCreatesNothing)
{
    RunOnMachine([] {
        Caller caller;
        sim::FaultInjection::Of(sim::Machine::Current()).Add(sim::FaultRule{.call = sim::FaultCall::CreateDevice});
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDevice(caller.driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                  STATUS_INSUFFICIENT_RESOURCES);
        // A failed create leaves the out pointer null and the driver's device list unchanged:
        // still just the Caller's device, with no next.
        EXPECT_EQ(device, nullptr);
        EXPECT_EQ(caller.driver->DeviceObject, caller.device);
        EXPECT_EQ(caller.device->NextDevice, nullptr);
    });
}

// A deregistration needs nothing, so nothing can make it fail: a device
// registered with WMI can always be deleted cleanly. (This device has no
// provider to register, so the deregistration is told that.)
TEST(FaultInjection, AWmiDeregistrationIsNeverFailed)
{
    RunOnMachine([] {
        Caller caller;
        sim::FaultInjection& faults = sim::FaultInjection::Of(sim::Machine::Current());
        // This rule would fail every WmiRegistrationControl call from the first on with the chosen
        // status.
        faults.Add(sim::FaultRule{.call = sim::FaultCall::WmiRegistrationControl,
                                  .nth = 1,
                                  .andEveryLater = true,
                                  .status = kChosenStatus});
        // Only the injected status is ruled out; the deregistration's own result for a device
        // without a provider is not checked.
        EXPECT_NE(IoWMIRegistrationControl(caller.device, WMIREG_ACTION_DEREGISTER), kChosenStatus);
        // The exempted call is not logged as an injection.
        EXPECT_TRUE(faults.Injected().empty());
        EXPECT_EQ(IoWMIRegistrationControl(caller.device, WMIREG_ACTION_REGISTER), kChosenStatus)
            << "a registration still fails";
    });
}

// --- by count and by site ---

namespace {

struct TwoSites {
    // Index i of each vector is round i.
    std::vector<bool> first;   // whether each call from the first site failed
    std::vector<bool> second;  // and from the second
};

// Two sites of IoAllocateMdl, called alternately three times each.
[[gnu::noinline]] TwoSites AllocateFromTwoSites()
{
    static UCHAR buffer[32];
    TwoSites failed;
    // Each round calls site a, then site b, so the calls alternate a, b, a, b, a, b and each site
    // sees three.
    for (int round = 0; round < 3; ++round) {
        PMDL a = IoAllocateMdl(buffer, sizeof(buffer), FALSE, FALSE, nullptr);
        failed.first.push_back(a == nullptr);
        PMDL b = IoAllocateMdl(buffer, sizeof(buffer), FALSE, FALSE, nullptr);
        failed.second.push_back(b == nullptr);
        // Both are freed after both are allocated, skipping any that failed.
        for (PMDL mdl : {a, b}) {
            if (mdl != nullptr) {
                IoFreeMdl(mdl);
            }
        }
    }
    return failed;
}

// The sites of a first run without faults, then a run with `rule` aimed at
// the second site (when `atSecondSite`).
TwoSites RunTwoSites(sim::FaultRule rule, bool atSecondSite)
{
    std::vector<sim::FaultSite> sites;
    // The first run has no rule; it only records the two sites and their call counts.
    RunOnMachine([&] {
        AllocateFromTwoSites();
        sites = sim::FaultInjection::Of(sim::Machine::Current()).Sites();
    });
    EXPECT_EQ(sites.size(), 2u);
    for (const sim::FaultSite& site : sites) {
        EXPECT_EQ(site.call, sim::FaultCall::MdlAllocation);
        EXPECT_EQ(site.calls, 3u);
    }
    rule.call = sim::FaultCall::MdlAllocation;
    if (atSecondSite) {
        // Sites() index 1 is taken to be b's site; the `second` column of the cases depends on
        // that.
        rule.site = sites.at(1).address;
    }
    TwoSites failed;
    RunOnMachine([&] {
        sim::FaultInjection::Of(sim::Machine::Current()).Add(rule);
        failed = AllocateFromTwoSites();
    });
    return failed;
}

}  // namespace

TEST(FaultInjection, ARuleFailsTheNthCallItMatchesByCountAndBySite)
{
    struct Case {
        const char* what;
        sim::FaultRule rule;
        bool atSecondSite;
        std::vector<bool> first;
        std::vector<bool> second;
    };
    // For nth = 3 at any site, the third call in the order a, b, a is a's in round 1. At b's site,
    // nth = 2 is b's round 1, and andEveryLater adds round 2. firstNewSite fails only the very
    // first call, a's in round 0.
    const Case cases[] = {
        {"the 3rd call from any site", sim::FaultRule{.nth = 3}, false, {false, true, false}, {false, false, false}},
        {"the 2nd call from the second site", sim::FaultRule{.nth = 2}, true, {false, false, false},
         {false, true, false}},
        {"every call from the second site from its 2nd on", sim::FaultRule{.nth = 2, .andEveryLater = true}, true,
         {false, false, false}, {false, true, true}},
        {"the first call from a site not yet failed",
         sim::FaultRule{.nth = 0, .firstNewSite = true}, false, {true, false, false}, {false, false, false}},
    };
    for (const Case& c : cases) {
        const TwoSites failed = RunTwoSites(c.rule, c.atSecondSite);
        EXPECT_EQ(failed.first, c.first) << c.what;
        EXPECT_EQ(failed.second, c.second) << c.what;
    }
}

TEST(FaultInjection, ARemovedRuleFailsNothingMore)
{
    RunOnMachine([] {
        sim::FaultInjection& faults = sim::FaultInjection::Of(sim::Machine::Current());
        const sim::FaultRuleId id = faults.Add(
            sim::FaultRule{.call = sim::FaultCall::PoolAllocation, .tag = kTag, .nth = 1, .andEveryLater = true});
        EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kTag), nullptr);
        // The rule has failed exactly one call so far.
        EXPECT_EQ(faults.FailuresBy(id), 1u);
        faults.Remove(id);
        PVOID block = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
        EXPECT_NE(block, nullptr);
        ExFreePool(block);
        // Calls counts both allocations, the failed one and the successful one.
        EXPECT_EQ(faults.Calls(sim::FaultCall::PoolAllocation), 2u);
    });
}

// --- whose site ---

namespace {

// A driver routine that builds a buffered control request: the builder's
// request and buffer are allocated on the routine's behalf. Returns whether
// the build succeeded (the request is completed at once).
[[gnu::noinline]] bool BuildControlRequest(PDEVICE_OBJECT device)
{
    // The same static buffer serves as input and output.
    static UCHAR buffer[16];
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status;
    constexpr ULONG kCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
    PIRP irp = IoBuildDeviceIoControlRequest(kCode, device, buffer, sizeof(buffer), buffer, sizeof(buffer), FALSE,
                                             &event, &status);
    if (irp == nullptr) {
        return false;
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return true;
}

// The sites BuildControlRequest's calls came from, with `rule` set.
std::vector<sim::FaultSite> SitesOfControlRequest(std::optional<sim::FaultRule> rule, bool* built)
{
    std::vector<sim::FaultSite> sites;
    RunOnMachine([&] {
        Caller caller;
        sim::FaultInjection& faults = sim::FaultInjection::Of(sim::Machine::Current());
        if (rule) {
            faults.Add(*rule);
        }
        // The Caller's own setup calls have already added sites; only those added after this count
        // belong to the build.
        const std::size_t before = faults.Sites().size();
        {
            // Inside this scope, calls are charged to the Caller's driver.
            sim::DriverCallScope inDriver(caller.driver);
            *built = BuildControlRequest(caller.device);
        }
        sites.assign(faults.Sites().begin() + static_cast<std::ptrdiff_t>(before), faults.Sites().end());
        EXPECT_EQ(sim::IoManager::Of(sim::Machine::Current()).LiveIrps(), 0u);
    });
    return sites;
}

}  // namespace

TEST(FaultInjection, WhatAKernelRoutineAllocatesForItsCallerFailsAtTheCallersSite)
{
    bool built = false;
    const std::vector<sim::FaultSite> sites = SitesOfControlRequest(std::nullopt, &built);
    EXPECT_TRUE(built);
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[0].call, sim::FaultCall::IrpAllocation);
    EXPECT_EQ(sites[1].call, sim::FaultCall::PoolAllocation);
    // Both allocations share one address: the call in BuildControlRequest, not a point inside the
    // builder.
    EXPECT_EQ(sites[0].address, sites[1].address);
    for (const sim::FaultSite& site : sites) {
        EXPECT_EQ(site.driver, u"\\Driver\\FaultTest");
        // A site is described as module plus offset.
        EXPECT_NE(sim::DescribeSite(site).find("platform_tests+0x"), std::string::npos) << sim::DescribeSite(site);
    }
    // Failing the buffer at that site fails the build, leaving no request.
    SitesOfControlRequest(sim::FaultRule{.call = sim::FaultCall::PoolAllocation, .site = sites[1].address}, &built);
    EXPECT_FALSE(built);
}

namespace {

void AllocateInDpc(PKDPC, PVOID done, PVOID, PVOID)
{
    // The block is freed at once; only the allocation's site matters.
    ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 8, kTag));
    KeSetEvent(static_cast<PKEVENT>(done), 0, FALSE);
}

}  // namespace

TEST(FaultInjection, ACallFromADriversDpcIsChargedToTheDriverThatInitialisedTheDpc)
{
    // A timer's or a DPC's routine is the driver's own code, so a sweep of
    // the driver's sites must see what it calls.
    RunOnMachine([] {
        Caller caller;
        KDPC dpc;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        {
            sim::DriverCallScope inDriver(caller.driver);
            // Only the initialisation is inside the driver's scope; the DPC is queued and runs
            // outside it, yet its calls are still charged to the driver.
            KeInitializeDpc(&dpc, AllocateInDpc, &done);
        }
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        // The test waits until the DPC routine has run and set `done`.
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        const auto& sites = sim::FaultInjection::Of(sim::Machine::Current()).Sites();
        ASSERT_FALSE(sites.empty());
        // The last site recorded is the DPC's allocation.
        EXPECT_EQ(sites.back().call, sim::FaultCall::PoolAllocation);
        EXPECT_EQ(sites.back().tag, kTag);
        EXPECT_EQ(sites.back().driver, u"\\Driver\\FaultTest");
    });
}

// --- the sweep's bound ---

TEST(FaultSweepBound, ARunStillGoingPastTheBoundOfVirtualTimeStopsAsALivelock)
{
    struct Case {
        const char* what;
        std::function<void()> body;
        const char* detail;
    };
    // One case sleeps in 10 ms steps for ever, so timers keep firing. The other waits on an event
    // that is never set and has no time-out.
    const Case cases[] = {
        {"a wait retried on a timer for ever", [] {
             for (;;) {
                 SleepMs(10);
             }
         },
         "after 60 s of virtual time ["},
        {"a wait nothing will end", [] {
             KEVENT never;
             KeInitializeEvent(&never, NotificationEvent, FALSE);
             KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
         },
         "with nothing left to happen"},
    };
    for (const Case& c : cases) {
        SweepPlan plan;
        // The bound is 60 s of virtual time.
        plan.virtualTimeLimit = 60 * sim::kSecond;
        sim::Machine machine(plan.options);
        const sim::RunResult result =
            RunLife(plan, machine, [&c](sim::Machine& m, bool) { return m.Run(c.body); }, false);
        ASSERT_TRUE(result.stopped) << c.what;
        EXPECT_EQ(result.report.rule, "livelock") << c.what;
        EXPECT_NE(result.report.message.find(c.detail), std::string::npos) << c.what << ": " << result.report.message;
        // Both cases stop with the clock exactly 60 s after boot, including the wait with nothing
        // left to happen.
        EXPECT_EQ(machine.Now() - machine.BootTime(), 60 * sim::kSecond) << c.what;
    }
}
