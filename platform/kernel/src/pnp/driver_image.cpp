// The resources a driver image carries, found by type, name and language.
#include "sim/pnp_manager.h"

#include "kernel/unicode.h"

namespace sim {
namespace {

// Resource types and names compare without regard to case.
bool SameName(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (RtlUpcaseUnicodeChar(a[i]) != RtlUpcaseUnicodeChar(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

const DriverResource* DriverImage::FindResource(std::u16string_view type, std::u16string_view name,
                                                std::optional<USHORT> language) const
{
    for (const DriverResource& resource : resources) {
        if (SameName(resource.type, type) && SameName(resource.name, name) &&
            (!language || resource.language == *language)) {
            return &resource;
        }
    }
    return nullptr;
}

}  // namespace sim
