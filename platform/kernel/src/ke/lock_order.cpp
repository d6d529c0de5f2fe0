/*
 * Records which locks each activity holds. When a lock is taken with a wait while others are held,
 * it adds an ordering edge from each held lock to the new one. Before adding an edge, it searches
 * the recorded edges for a path the other way and reports any such path as an inversion. Acquired
 * and Released must be paired for each lock. Passive locks remember their holder, so their release
 * is matched to that activity's list even when another activity calls it. Forget drops every edge
 * touching a lock that is being reinitialised.
 */
#include "sim/lock_order.h"

#include "kernel/unicode.h"
#include "sim/code_site.h"
#include "sim/driver_calls.h"
#include "sim/verifier.h"

#include <cstdio>
#include <set>

namespace sim {

// held_ grows on demand so an activity's id indexes it directly; for example, id 5 with size 3
// resizes to 6, adding empty lists.
std::vector<LockOrder::Held>& LockOrder::HeldBy(const Activity& activity)
{
    const auto id = static_cast<std::size_t>(activity.Id());
    if (id >= held_.size()) {
        held_.resize(id + 1);
    }
    return held_[id];
}

void LockOrder::Acquired(const void* lock, LockKind kind, const void* site, bool waited)
{
    const Activity* self = machine_.CurrentActivity();
    if (self == nullptr) {
        return;
    }
    std::vector<Held>& held = HeldBy(*self);
    const Held taken{lock, kind, site, CurrentDriver()};
    // Only acquisitions that may have waited add ordering edges; every acquisition is still
    // recorded as held below.
    if (waited) {
        for (const Held& outer : held) {
            if (outer.lock == lock) {
                // Taking a lock already held adds no edge from the lock to itself.
                continue;
            }
            auto& after = after_[outer.lock];
            if (after.count(lock) != 0) {
                continue;  // an order seen before: the common case costs one look-up
            }
            // Looks for a path from the new lock back to the held one. For example, if an earlier
            // activity held B and then took A (edge B to A), holding A now and taking B finds that
            // edge.
            const std::vector<const Edge*> chain = FindChain(lock, outer.lock);
            if (!chain.empty()) {
                ReportInversion(outer, taken, chain);
            }
            // The edge is stored even after a report, so later acquisitions of the same pair hit
            // the look-up above and are not reported again.
            after.emplace(lock, Edge{outer, taken, self->Name().c_str()});
            ++orders_;
        }
    }
    held.push_back(taken);
    if (kind == LockKind::Passive) {
        // The holder is kept so Released finds the right held list without relying on the current
        // activity.
        passiveHolders_[lock] = self->Id();
    }
}

void LockOrder::Released(const void* lock, LockKind kind)
{
    std::size_t holder = 0;
    if (kind == LockKind::Passive) {
        auto found = passiveHolders_.find(lock);
        if (found == passiveHolders_.end()) {
            return;  // set while free: nothing was held
        }
        holder = static_cast<std::size_t>(found->second);
        passiveHolders_.erase(found);
    } else {
        const Activity* self = machine_.CurrentActivity();
        if (self == nullptr) {
            return;
        }
        holder = static_cast<std::size_t>(self->Id());
    }
    if (holder >= held_.size()) {
        return;
    }
    std::vector<Held>& held = held_[holder];
    // Searches from the newest entry so the latest acquisition of a repeated lock is the one
    // dropped; std::next(entry).base() gives the forward iterator that erase needs.
    for (auto entry = held.rbegin(); entry != held.rend(); ++entry) {
        if (entry->lock == lock) {
            held.erase(std::next(entry).base());
            return;
        }
    }
}

void LockOrder::Forget(const void* lock)
{
    // Returns early only when the lock had no outgoing edges and no edges exist at all; otherwise
    // the lock is also removed as a target from every other lock's set.
    if (after_.erase(lock) == 0 && after_.empty()) {
        return;
    }
    for (auto& [outer, inner] : after_) {
        inner.erase(lock);
    }
}

std::vector<const LockOrder::Edge*> LockOrder::FindChain(const void* from, const void* to) const
{
    // Depth first over the few locks a driver has; a chain is short.
    std::vector<const Edge*> chain;
    std::set<const void*> visited;
    // The generic lambda takes itself as a parameter so it can recurse. chain holds the edges of
    // the current path and is popped on backtrack, so on success it lists the path from from to to
    // in order. visited stops cycles.
    auto visit = [&](auto& self, const void* node) -> bool {
        if (!visited.insert(node).second) {
            return false;
        }
        auto edges = after_.find(node);
        if (edges == after_.end()) {
            return false;
        }
        for (const auto& [next, edge] : edges->second) {
            chain.push_back(&edge);
            if (next == to || self(self, next)) {
                return true;
            }
            chain.pop_back();
        }
        return false;
    };
    // An empty result means no path exists.
    visit(visit, from);
    return chain;
}

std::string LockOrder::Describe(const Held& held) const
{
    char address[48];
    // The machine's cancel spin lock is named instead of shown by address.
    if (held.lock == &machine_.cancelSpinLock) {
        std::snprintf(address, sizeof(address), "the cancel spin lock");
    } else {
        std::snprintf(address, sizeof(address), "%s %p", held.kind == LockKind::Spin ? "spin lock" : "passive lock",
                      held.lock);
    }
    std::string text = std::string(address) + " taken at " + DescribeCodeAddress(held.site);
    if (held.driver != nullptr) {
        text += " in " + ToUtf8(held.driver->DriverName);
    }
    return text;
}

void LockOrder::ReportInversion(const Held& outer, const Held& inner, const std::vector<const Edge*>& chain)
{
    // Only called from Acquired, after the current activity has been checked to be non-null.
    std::string text = "locks taken in opposite orders: '" + machine_.CurrentActivity()->Name() + "' holds " +
                       Describe(outer) + ", then takes " + Describe(inner) + "; but before, ";
    // Each edge of the chain becomes one clause joined by "; and ", naming the activity that first
    // took that pair and both acquisition sites.
    for (std::size_t index = 0; index < chain.size(); ++index) {
        const Edge& edge = *chain[index];
        text += std::string(index == 0 ? "" : "; and ") + "'" + edge.activity + "' held " + Describe(edge.outer) +
                ", then took " + Describe(edge.inner);
    }
    machine_.Checks().Fail(rule::kLockOrderInversion, text);
}

}  // namespace sim
