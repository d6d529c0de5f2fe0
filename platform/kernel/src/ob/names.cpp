// The object namespace: symbolic links, name lookup, the resolution of a path
// to a device, and the leak check for names left behind at shutdown.
#include "sim/object_names.h"

#include "kernel/irql.h"
#include "kernel/status.h"
#include "sim/device_instances.h"
#include "sim/fault_injection.h"
#include "sim/iomanager.h"
#include "sim/machine.h"
#include "sim/verifier.h"

namespace sim {
namespace {

// Windows gives up after this many reparses; a link chain this long is a loop.
constexpr int kMaxLinkHops = 32;

constexpr std::u16string_view kDosDevicesKey = u"\\DOSDEVICES";
constexpr std::u16string_view kGlobalKey = u"\\??";

// substr clamps to the text's length, so a text shorter than the prefix simply compares unequal.
bool StartsWith(std::u16string_view text, std::u16string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::u16string NameKey(std::u16string_view name)
{
    std::u16string key;
    key.reserve(name.size());
    for (char16_t c : name) {
        key.push_back(static_cast<char16_t>(RtlUpcaseUnicodeChar(c)));
    }
    if (StartsWith(key, kDosDevicesKey) && (key.size() == kDosDevicesKey.size() || key[kDosDevicesKey.size()] == u'\\')) {
        key.replace(0, kDosDevicesKey.size(), kGlobalKey);
    }
    return key;
}

ObjectNames::ObjectNames(Machine& machine) : machine_(machine)
{
    // The leak check runs when the machine shuts down; the callback captures this service.
    machine_.OnShutdown([this] { CheckLeaksAtShutdown(); });
}

ObjectNames& ObjectNames::Of(Machine& machine)
{
    return machine.Service<ObjectNames>();
}

NTSTATUS ObjectNames::CreateLink(std::u16string_view link, std::u16string_view target)
{
    // Only absolute names starting with a backslash are accepted.
    if (link.empty() || link.front() != u'\\') {
        return STATUS_OBJECT_NAME_INVALID;
    }
    const std::u16string key = NameKey(link);
    std::u16string ignoredTarget;
    PDEVICE_OBJECT ignoredDevice = nullptr;
    // Any existing link, enabled interface or named device at this name collides; the new link's
    // target is not looked at.
    if (Lookup(key, link, &ignoredTarget, &ignoredDevice) != Found::Nothing) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    // The original spelling is kept for reports and listings; the key is used only for matching.
    links_.emplace(key, Link{std::u16string(link), std::u16string(target)});
    return STATUS_SUCCESS;
}

NTSTATUS ObjectNames::DeleteLink(std::u16string_view link)
{
    return links_.erase(NameKey(link)) != 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

std::optional<std::u16string> ObjectNames::LinkTarget(std::u16string_view link) const
{
    auto found = links_.find(NameKey(link));
    if (found == links_.end()) {
        return std::nullopt;
    }
    return found->second.target;
}

std::vector<std::u16string> ObjectNames::DosDeviceNames() const
{
    const std::u16string prefix = u"\\??\\";
    std::map<std::u16string, std::u16string> byKey;
    for (const auto& [key, link] : links_) {
        if (StartsWith(key, prefix)) {
            // After the first component, whichever spelling of it the link was made with.
            byKey.emplace(key, link.name.substr(link.name.find(u'\\', 1) + 1));
        }
    }
    for (const auto& [key, interface] : interfaces_) {
        if (interface.enabled) {
            // emplace keeps the first entry for a key, so a link hides an enabled interface with
            // the same key.
            byKey.emplace(key, interface.name.substr(prefix.size()));
        }
    }
    std::vector<std::u16string> names;
    // Output follows key order; the names are moved out because byKey is discarded.
    for (auto& [key, name] : byKey) {
        names.push_back(std::move(name));
    }
    return names;
}

std::optional<std::u16string> ObjectNames::DosDeviceTarget(std::u16string_view dosName) const
{
    // Takes a name without the prefix, such as COM1. A link gives its target; an enabled interface
    // gives the name of the device now carrying its instance, if it has one.
    const std::u16string key = NameKey(u"\\??\\" + std::u16string(dosName));
    if (auto link = links_.find(key); link != links_.end()) {
        return link->second.target;
    }
    if (auto interface = interfaces_.find(key); interface != interfaces_.end() && interface->second.enabled) {
        PDEVICE_OBJECT pdo = PdoOf(interface->second);
        if (pdo != nullptr && !IoManager::State(pdo).name.empty()) {
            return IoManager::State(pdo).name;
        }
    }
    return std::nullopt;
}

ObjectNames::Found ObjectNames::Lookup(const std::u16string& key, std::u16string_view name, std::u16string* target,
                                       PDEVICE_OBJECT* device) const
{
    // Precedence is link first, then enabled interface, then a device name.
    if (auto link = links_.find(key); link != links_.end()) {
        *target = link->second.target;
        return Found::Link;
    }
    if (auto interface = interfaces_.find(key); interface != interfaces_.end() && interface->second.enabled) {
        *device = PdoOf(interface->second);
        // An enabled interface whose instance has no PDO yields Nothing, without falling through
        // to the device search.
        return *device != nullptr ? Found::Device : Found::Nothing;
    }
    // The device search is given the caller's spelling, not the folded key.
    if (PDEVICE_OBJECT named = IoManager::Of(machine_).FindDevice(std::u16string(name))) {
        *device = named;
        return Found::Device;
    }
    return Found::Nothing;
}

// The interface leads to whatever PDO carries its instance now: none once the
// Plug and Play manager has let the device go.
PDEVICE_OBJECT ObjectNames::PdoOf(const Interface& interface) const
{
    return machine_.Service<DeviceInstances>().Find(interface.instancePath);
}

NTSTATUS ObjectNames::Resolve(std::u16string_view path, ResolvedPath* resolved) const
{
    if (path.empty() || path.front() != u'\\') {
        return STATUS_OBJECT_NAME_INVALID;
    }
    std::u16string current(path);
    // Runs up to kMaxLinkHops plus one rounds, each following at most one link; a path still
    // leading to a link after that is reported as not found.
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        bool followed = false;
        // The shortest name that matches wins, as the object manager's walk
        // stops at the first component that is a link or a device.
        for (std::size_t end = 1; end <= current.size() && !followed; ++end) {
            if (end != current.size() && current[end] != u'\\') {
                continue;
            }
            const std::u16string_view prefix = std::u16string_view(current).substr(0, end);
            std::u16string target;
            PDEVICE_OBJECT device = nullptr;
            switch (Lookup(NameKey(prefix), prefix, &target, &device)) {
            case Found::Nothing:
                break;
            case Found::Link:
                current = target + current.substr(end);
                followed = true;
                break;
            case Found::Device:
                // A device marked deleted ends resolution as not found rather than being returned.
                if (IoManager::State(device).deleted) {
                    return STATUS_OBJECT_NAME_NOT_FOUND;
                }
                resolved->device = device;
                // The remainder keeps its leading backslash, for example \dir, and is empty when
                // the whole path named the device.
                resolved->remainder = current.substr(end);
                return STATUS_SUCCESS;
            }
        }
        // A round in which no prefix matched fails at once.
        if (!followed) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

void ObjectNames::CheckLeaksAtShutdown()
{
    // Any symbolic link left at shutdown is reported, each with its target.
    if (!links_.empty()) {
        std::string detail = "at shutdown: " + std::to_string(links_.size()) + " symbolic link(s) still present:";
        for (const auto& [key, link] : links_) {
            detail += " " + ToUtf8(link.name) + " -> " + ToUtf8(link.target) + ";";
        }
        machine_.Checks().Fail(rule::kSymbolicLinkLeak, detail);
    }
    std::string enabled;
    // Interfaces count as leaked only if still enabled; disabled ones left registered are not
    // reported.
    for (const auto& [key, interface] : interfaces_) {
        if (interface.enabled) {
            enabled += " " + ToUtf8(interface.name) + ";";
        }
    }
    if (!enabled.empty()) {
        machine_.Checks().Fail(rule::kDeviceInterfaceLeak, "at shutdown: device interface(s) still enabled:" + enabled);
    }
}

}  // namespace sim

// The return address identifies the caller's site for fault injection.
[[gnu::noinline]] NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    sim::RequireIrqlAtMost("IoCreateSymbolicLink", PASSIVE_LEVEL);
    if (SymbolicLinkName == nullptr || DeviceName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    sim::Machine& machine = sim::Machine::Current();
    machine.SwitchPoint();
    if (auto failure = sim::InjectedFailure(sim::FaultCall::CreateSymbolicLink, __builtin_return_address(0))) {
        return *failure;
    }
    return sim::ObjectNames::Of(machine).CreateLink(sim::View(*SymbolicLinkName), sim::View(*DeviceName));
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName)
{
    sim::RequireIrqlAtMost("IoDeleteSymbolicLink", PASSIVE_LEVEL);
    if (SymbolicLinkName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    sim::Machine& machine = sim::Machine::Current();
    machine.SwitchPoint();
    return sim::ObjectNames::Of(machine).DeleteLink(sim::View(*SymbolicLinkName));
}
