// The order in which locks are taken, across every activity of a machine.
// Two paths that take the same two locks in opposite orders deadlock as soon
// as they run at the same time on two processors; a test rarely hits that
// interleaving, but each path alone shows its order. So every acquisition
// made while other locks are held adds "held before taken" edges to a graph,
// and the first edge that closes a cycle stops the machine, naming where
// each lock of both orders was taken.
//
// Spin locks (the cancel spin lock and the platform's own among them) and
// passive locks (synchronization events a driver declared as locks with
// KeDeclareEventLock) are nodes alike. A lock taken without waiting (a poll
// of a passive lock) cannot be part of a deadlock and adds no edge into
// itself, but locks taken while it is held are ordered after it.
//
// Nodes are lock addresses. Memory is reused, so initialising a lock
// (KeInitializeSpinLock, KeDeclareEventLock) forgets what was learnt of the
// address before.
#pragma once

#include "kernel/objects.h"
#include "sim/machine.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

enum class LockKind { Spin, Passive };

class LockOrder {
public:
    explicit LockOrder(Machine& machine) : machine_(machine) {}
    static LockOrder& Of(Machine& machine) { return machine.Service<LockOrder>(); }

    // The running activity took `lock`; `site` is the return address of the
    // kernel routine its code called; `waited`: it could have waited for it.
    void Acquired(const void* lock, LockKind kind, const void* site, bool waited);
    // `lock` was released by whoever holds it: a spin lock by the running
    // activity, a passive lock by any (it may be handed on by another
    // activity than the one that took it).
    void Released(const void* lock, LockKind kind);
    void Forget(const void* lock);

    // How many distinct "held before taken" orders have been seen.
    std::size_t Orders() const { return orders_; }

private:
    struct Held {
        const void* lock;
        LockKind kind;
        const void* site;
        PDRIVER_OBJECT driver;
    };
    // One order seen: `inner` taken at `innerSite` while `outer`, taken at
    // `outerSite`, was held.
    struct Edge {
        Held outer;
        Held inner;
        const char* activity;
    };

    std::vector<Held>& HeldBy(const Activity& activity);
    // A chain of known orders from `from` to `to`, empty when there is none.
    std::vector<const Edge*> FindChain(const void* from, const void* to) const;
    [[gnu::cold]] void ReportInversion(const Held& outer, const Held& inner, const std::vector<const Edge*>& chain);
    std::string Describe(const Held& held) const;

    Machine& machine_;
    std::vector<std::vector<Held>> held_;  // by activity id
    std::unordered_map<const void*, int> passiveHolders_;  // lock -> activity id, while held
    std::unordered_map<const void*, std::unordered_map<const void*, Edge>> after_;
    std::size_t orders_ = 0;
};

}  // namespace sim
