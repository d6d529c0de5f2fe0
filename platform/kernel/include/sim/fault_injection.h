// Failures of fallible kernel calls on purpose: a driver's error paths run
// rarely on real machines, so here a test can make any such call fail, by call
// site and by count, with the status a real system returns or one it chooses.
//
// A call site is the return address of the call into the kernel routine: the
// instruction in the caller right after the call. It needs nothing from the
// driver's source, stays the same in every run of one program (so a site
// counted in one run can be failed in the next), and two calls written in
// different places are two sites (inlining can only split a site, never merge
// two). Each site is also charged to the driver whose routine made the call,
// so that a sweep can take one driver's sites and leave the bus's, the test's
// and the platform's own alone. DescribeSite turns an address into the module
// and offset that addr2line maps back to a source line.
//
// Kernel routines that call other fallible routines on a driver's behalf pass
// the driver's site on (or none, for the platform's own bookkeeping), so that
// every site lies in the code that made the call.
#pragma once

#include "kernel/basetypes.h"
#include "sim/machine.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sim {

enum class FaultCall {
    PoolAllocation,             // ExAllocatePool*: NULL
    IrpAllocation,              // IoAllocateIrp, IoBuild*Request: NULL
    MdlAllocation,              // IoAllocateMdl: NULL
    CreateDevice,               // IoCreateDevice
    AttachDeviceToDeviceStack,  // NULL
    OpenDeviceRegistryKey,      // IoOpenDeviceRegistryKey
    RegisterDeviceInterface,    // IoRegisterDeviceInterface
    SetDeviceInterfaceState,    // IoSetDeviceInterfaceState
    CreateSymbolicLink,         // IoCreateSymbolicLink
    AllocateWorkItem,           // IoAllocateWorkItem: NULL
    RequestPowerIrp,            // PoRequestPowerIrp
    QueryValueKey,              // ZwQueryValueKey
    WriteRegistryValue,         // RtlWriteRegistryValue
    WmiRegistrationControl,     // IoWMIRegistrationControl
};

inline constexpr FaultCall kAllFaultCalls[] = {
    FaultCall::PoolAllocation,         FaultCall::IrpAllocation,           FaultCall::MdlAllocation,
    FaultCall::CreateDevice,           FaultCall::AttachDeviceToDeviceStack, FaultCall::OpenDeviceRegistryKey,
    FaultCall::RegisterDeviceInterface, FaultCall::SetDeviceInterfaceState, FaultCall::CreateSymbolicLink,
    FaultCall::AllocateWorkItem,       FaultCall::RequestPowerIrp,         FaultCall::QueryValueKey,
    FaultCall::WriteRegistryValue,     FaultCall::WmiRegistrationControl,
};

// The kernel routine's name ("IoCreateDevice"; "ExAllocatePoolWithTag" for the pool).
const char* FaultCallName(FaultCall call);
// Whether a failure shows as NULL rather than as a status.
bool FaultReturnsNull(FaultCall call);
// What the call returns when the system is short of what it needs:
// STATUS_INSUFFICIENT_RESOURCES, or STATUS_NO_MEMORY for the pool and the
// other NULL returns (as NTSTATUS, for the log).
NTSTATUS DefaultFaultStatus(FaultCall call);

// One way to fail calls. A rule counts the calls it matches from the moment it
// is set; it fails the `nth` of them (0: none by count) and, with
// `probability`, any of them by the machine's seeded generator.
struct FaultRule {
    FaultCall call = FaultCall::PoolAllocation;
    const void* site = nullptr;   // NULL: from any site
    std::optional<ULONG> tag = {};  // the pool: only allocations with this tag
    std::uint64_t nth = 1;
    // Every match from `nth` on fails, not only the nth (a resource gone for good).
    bool andEveryLater = false;
    // Drawn at every match, whatever else decides, so the sequence of draws
    // depends on the calls alone; 0 draws nothing.
    double probability = 0.0;
    // Fails the first call from a site not in `sitesAlreadyFailed`, once.
    bool firstNewSite = false;
    std::set<const void*> sitesAlreadyFailed = {};
    // The status the call fails with; empty for the call's own
    // (DefaultFaultStatus). Ignored by calls that return NULL.
    std::optional<NTSTATUS> status = {};
};

// A site that made at least one fallible call.
struct FaultSite {
    FaultCall call = FaultCall::PoolAllocation;
    const void* address = nullptr;
    std::u16string driver;  // whose routine made the first call ("\Driver\zevusbdv"), empty for none
    ULONG tag = 0;          // the pool: the tag of the first request
    std::uint64_t calls = 0;
    bool operator<(const FaultSite& other) const;
};

// One failure made on purpose.
struct InjectedFault {
    FaultCall call = FaultCall::PoolAllocation;
    const void* site = nullptr;
    std::u16string driver;
    NTSTATUS status = 0;
    int rule = 0;
};

using FaultRuleId = int;

class FaultInjection {
public:
    explicit FaultInjection(Machine& machine) : machine_(machine) {}
    static FaultInjection& Of(Machine& machine);

    FaultRuleId Add(FaultRule rule);
    void Remove(FaultRuleId id);
    void Clear() { rules_.clear(); }

    // Called by each fallible kernel routine with its caller's site (NULL for
    // the platform's own calls, which rules without a site still count).
    // Returns the status to fail with, or nothing when the call goes ahead.
    std::optional<NTSTATUS> Decide(FaultCall call, const void* site, ULONG tag = 0);

    // Every site seen, in the order of its first call.
    const std::vector<FaultSite>& Sites() const { return sites_; }
    // Sites whose first call came from `driver`'s routines.
    std::vector<FaultSite> SitesOf(const std::u16string& driver) const;
    const std::vector<InjectedFault>& Injected() const { return injected_; }
    // Calls of this kind so far, from any site.
    std::uint64_t Calls(FaultCall call) const;
    // Failures so far made by a rule still set (0 once removed).
    std::uint64_t FailuresBy(FaultRuleId id) const;

private:
    struct ActiveRule {
        FaultRuleId id = 0;
        FaultRule rule;
        std::uint64_t matched = 0;
        std::uint64_t failed = 0;
    };
    static bool Matches(const FaultRule& rule, FaultCall call, const void* site, ULONG tag);
    bool Fires(ActiveRule& active, const void* site);
    void CountSite(FaultCall call, const void* site, ULONG tag);

    Machine& machine_;
    std::vector<ActiveRule> rules_;
    FaultRuleId nextId_ = 1;
    std::vector<FaultSite> sites_;
    std::vector<std::uint64_t> calls_ = std::vector<std::uint64_t>(std::size(kAllFaultCalls), 0);
    std::map<std::pair<FaultCall, const void*>, std::size_t> siteIndex_;
    std::vector<InjectedFault> injected_;
};

// "zevusbdv_tests+0x4a3f1c (IoCreateDevice from \Driver\zevusbdv)": the module and
// offset that `addr2line -fCe MODULE OFFSET` turns into a function and line.
std::string DescribeSite(const FaultSite& site);
std::string DescribeSite(FaultCall call, const void* address);

// Charges the fallible calls a kernel routine makes on its caller's behalf
// (the request and buffers of IoBuildDeviceIoControlRequest, the request of
// PoRequestPowerIrp) to the caller's site. The outermost scope wins.
class CallerSiteScope {
public:
    explicit CallerSiteScope(const void* site);
    ~CallerSiteScope();
    CallerSiteScope(const CallerSiteScope&) = delete;
    CallerSiteScope& operator=(const CallerSiteScope&) = delete;

private:
    Activity* activity_ = nullptr;
};

// The one entry for kernel routines: the status to fail with, or nothing.
// `site` is the routine's own return address, replaced by the caller's site
// inside a CallerSiteScope.
std::optional<NTSTATUS> InjectedFailure(FaultCall call, const void* site, ULONG tag = 0);

}  // namespace sim
