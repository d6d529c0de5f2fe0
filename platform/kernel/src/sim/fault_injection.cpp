// Fault injection into fallible kernel calls: the rules, the sites seen, and
// the failures made.
#include "sim/fault_injection.h"

#include "sim/code_site.h"

#include "kernel/status.h"
#include "kernel/unicode.h"
#include "sim/driver_calls.h"


#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace sim {
namespace {

std::size_t IndexOf(FaultCall call)
{
    return static_cast<std::size_t>(call);
}

// Empty when no driver is current, so records made then carry no driver name.
std::u16string RunningDriverName()
{
    PDRIVER_OBJECT driver = CurrentDriver();
    return driver != nullptr ? std::u16string(View(driver->DriverName)) : std::u16string();
}

}  // namespace

const char* FaultCallName(FaultCall call)
{
    switch (call) {
    case FaultCall::PoolAllocation:
        return "ExAllocatePoolWithTag";
    case FaultCall::IrpAllocation:
        return "IoAllocateIrp";
    case FaultCall::MdlAllocation:
        return "IoAllocateMdl";
    case FaultCall::CreateDevice:
        return "IoCreateDevice";
    case FaultCall::AttachDeviceToDeviceStack:
        return "IoAttachDeviceToDeviceStack";
    case FaultCall::OpenDeviceRegistryKey:
        return "IoOpenDeviceRegistryKey";
    case FaultCall::RegisterDeviceInterface:
        return "IoRegisterDeviceInterface";
    case FaultCall::SetDeviceInterfaceState:
        return "IoSetDeviceInterfaceState";
    case FaultCall::CreateSymbolicLink:
        return "IoCreateSymbolicLink";
    case FaultCall::AllocateWorkItem:
        return "IoAllocateWorkItem";
    case FaultCall::RequestPowerIrp:
        return "PoRequestPowerIrp";
    case FaultCall::QueryValueKey:
        return "ZwQueryValueKey";
    case FaultCall::WriteRegistryValue:
        return "RtlWriteRegistryValue";
    case FaultCall::WmiRegistrationControl:
        return "IoWMIRegistrationControl";
    }
    return "?";
}

// These calls fail by returning null rather than a status, so Decide ignores a rule's chosen
// status for them.
bool FaultReturnsNull(FaultCall call)
{
    switch (call) {
    case FaultCall::PoolAllocation:
    case FaultCall::IrpAllocation:
    case FaultCall::MdlAllocation:
    case FaultCall::AllocateWorkItem:
    case FaultCall::AttachDeviceToDeviceStack:
        return true;
    default:
        return false;
    }
}

// STATUS_NO_MEMORY for null-returning calls and STATUS_INSUFFICIENT_RESOURCES for the others,
// unless a rule supplies its own status for a status-returning call.
NTSTATUS DefaultFaultStatus(FaultCall call)
{
    return FaultReturnsNull(call) ? STATUS_NO_MEMORY : STATUS_INSUFFICIENT_RESOURCES;
}

bool FaultSite::operator<(const FaultSite& other) const
{
    // Orders by call first, then by address; std::less gives a total order even for unrelated
    // pointers.
    return call != other.call ? call < other.call : std::less<const void*>()(address, other.address);
}

FaultInjection& FaultInjection::Of(Machine& machine)
{
    return machine.Service<FaultInjection>();
}

FaultRuleId FaultInjection::Add(FaultRule rule)
{
    // The id counter only grows, so a removed id is not handed out again.
    const FaultRuleId id = nextId_++;
    rules_.push_back(ActiveRule{id, std::move(rule), 0, 0});
    return id;
}

void FaultInjection::Remove(FaultRuleId id)
{
    // An unknown id removes nothing. A removed rule's failure count is gone, so FailuresBy then
    // returns 0 for it.
    std::erase_if(rules_, [id](const ActiveRule& active) { return active.id == id; });
}

std::optional<NTSTATUS> FaultInjection::Decide(FaultCall call, const void* site, ULONG tag)
{
    // Every call is counted, and its site recorded, before any rule is consulted, even when no
    // rule fires.
    ++calls_[IndexOf(call)];
    CountSite(call, site, tag);
    const ActiveRule* firing = nullptr;
    // Every rule sees every call it matches, so each one's count and draws
    // do not depend on whether another rule fired first.
    for (ActiveRule& active : rules_) {
        // Fires runs before the firing check, so a later rule that also fires still adds to its
        // own failed count. Only the earliest-added rule that fires supplies the status and is
        // named in the record.
        if (Matches(active.rule, call, site, tag) && Fires(active, site) && firing == nullptr) {
            firing = &active;
        }
    }
    if (firing == nullptr) {
        return std::nullopt;
    }
    const NTSTATUS status =
        FaultReturnsNull(call) ? DefaultFaultStatus(call) : firing->rule.status.value_or(DefaultFaultStatus(call));
    injected_.push_back(InjectedFault{call, site, RunningDriverName(), status, firing->id});
    return status;
}

bool FaultInjection::Matches(const FaultRule& rule, FaultCall call, const void* site, ULONG tag)
{
    // A rule with no site or no tag matches any; the call must match exactly.
    return rule.call == call && (rule.site == nullptr || rule.site == site) && (!rule.tag || *rule.tag == tag);
}

bool FaultInjection::Fires(ActiveRule& active, const void* site)
{
    const FaultRule& rule = active.rule;
    // matched counts this rule's matching calls from one, so nth = 3 fires on the third. With
    // andEveryLater it also fires on every match after that, and nth 0 turns counting off.
    const std::uint64_t number = ++active.matched;
    const bool byCount = rule.nth != 0 && (number == rule.nth || (rule.andEveryLater && number > rule.nth));
    // Fires only while the rule has failed nothing yet, at a known site that is not in
    // sitesAlreadyFailed, so this path fires at most once per rule.
    const bool byNewSite = rule.firstNewSite && active.failed == 0 && site != nullptr &&
                           !rule.sitesAlreadyFailed.contains(site);
    // The random draw is taken on every match, even when count or site already decided, so the
    // random sequence depends only on how many matches occurred.
    const bool byChance = machine_.Random().Chance(rule.probability);
    const bool fires = byCount || byNewSite || byChance;
    if (fires) {
        ++active.failed;
    }
    return fires;
}

void FaultInjection::CountSite(FaultCall call, const void* site, ULONG tag)
{
    // Calls without a site appear only in the per-call totals.
    if (site == nullptr) {
        return;
    }
    // siteIndex_ maps each pair of call and site to its slot in sites_. The first call from a site
    // fixes its driver name and tag, and later calls only add to its count.
    auto [entry, isNew] = siteIndex_.try_emplace({call, site}, sites_.size());
    if (isNew) {
        sites_.push_back(FaultSite{call, site, RunningDriverName(), tag, 0});
    }
    ++sites_[entry->second].calls;
}

std::vector<FaultSite> FaultInjection::SitesOf(const std::u16string& driver) const
{
    std::vector<FaultSite> found;
    // Driver names must match exactly, case included.
    std::copy_if(sites_.begin(), sites_.end(), std::back_inserter(found),
                 [&driver](const FaultSite& site) { return site.driver == driver; });
    return found;
}

std::uint64_t FaultInjection::Calls(FaultCall call) const
{
    return calls_[IndexOf(call)];
}

std::uint64_t FaultInjection::FailuresBy(FaultRuleId id) const
{
    for (const ActiveRule& active : rules_) {
        if (active.id == id) {
            return active.failed;
        }
    }
    return 0;
}

CallerSiteScope::CallerSiteScope(const void* site)
{
    Machine* machine = Machine::CurrentOrNull();
    Activity* activity = machine != nullptr ? machine->CurrentActivity() : nullptr;
    // Only the outermost scope sets the site. When a site is already set, this scope stays
    // inactive and its destructor leaves the outer site in place.
    if (activity != nullptr && activity->callerSite == nullptr) {
        activity_ = activity;
        activity_->callerSite = site;
    }
}

CallerSiteScope::~CallerSiteScope()
{
    if (activity_ != nullptr) {
        activity_->callerSite = nullptr;
    }
}

std::optional<NTSTATUS> InjectedFailure(FaultCall call, const void* site, ULONG tag)
{
    Machine& machine = Machine::Current();
    const Activity* activity = machine.CurrentActivity();
    // A site set by a CallerSiteScope overrides the site passed in, so failures inside a nested
    // call are credited to the outer caller.
    if (activity != nullptr && activity->callerSite != nullptr) {
        site = activity->callerSite;
    }
    return FaultInjection::Of(machine).Decide(call, site, tag);
}

std::string DescribeSite(FaultCall call, const void* address)
{
    return std::string(FaultCallName(call)) + " at " + DescribeCodeAddress(address);
}

std::string DescribeSite(const FaultSite& site)
{
    std::string text = DescribeSite(site.call, site.address);
    // The driver is named only when the site was first seen while a driver was current.
    if (!site.driver.empty()) {
        text += " from " + ToUtf8(site.driver);
    }
    return text;
}

}  // namespace sim
