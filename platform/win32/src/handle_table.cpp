// Handles and last errors.
#include "handle_table.h"

#include "sim/machine.h"
#include "sim/verifier.h"

#include <cstdio>
#include <string>

namespace win32::detail {
namespace {

// Handles carry "W32" in their top bits and a serial that is never reused, so
// they cannot be mistaken for registry key handles or for pointers, and a
// stale handle stays invalid.
constexpr ULONG_PTR kHandleTag = static_cast<ULONG_PTR>(0x5733'3200'0000'0000ull);
static_assert(sizeof(ULONG_PTR) == 8, "handles are tagged in the top bits of a 64-bit value");

std::string Describe(HANDLE handle, const HandleObject& object)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%p", handle);
    return std::string(text) + (object.file != nullptr ? " (file)" : " (event)");
}

}  // namespace

HandleTable::HandleTable(sim::Machine& machine) : machine_(machine)
{
    machine_.OnShutdown([this] { CheckLeaksAtShutdown(); });
}

HandleTable& HandleTable::Current()
{
    return sim::Machine::Current().Service<HandleTable>();
}

HANDLE HandleTable::Insert(HandleObject object)
{
    HANDLE handle = reinterpret_cast<HANDLE>(kHandleTag | (nextHandle_++ << 2));
    handles_.emplace(handle, std::move(object));
    return handle;
}

const HandleObject* HandleTable::Find(HANDLE handle) const
{
    auto found = handles_.find(handle);
    return found == handles_.end() ? nullptr : &found->second;
}

bool HandleTable::Remove(HANDLE handle, HandleObject* removed)
{
    auto found = handles_.find(handle);
    if (found == handles_.end()) {
        return false;
    }
    *removed = std::move(found->second);
    handles_.erase(found);
    return true;
}

DWORD& HandleTable::LastErrorOfCurrentThread()
{
    return lastErrors_[machine_.CurrentActivity()];
}

void HandleTable::CheckLeaksAtShutdown()
{
    if (handles_.empty()) {
        return;
    }
    std::string detail = "at shutdown: " + std::to_string(handles_.size()) + " application handle(s) still open:";
    for (const auto& [handle, object] : handles_) {
        detail += " " + Describe(handle, object) + ";";
    }
    machine_.Checks().Fail(sim::rule::kWin32HandleLeak, detail);
}

}  // namespace win32::detail
