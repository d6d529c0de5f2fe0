// The resources a driver image carries, found by type, name and language.
#include "sim/pnp_manager.h"

#include "sim/case_insensitive.h"

namespace sim {

const DriverResource* DriverImage::FindResource(std::u16string_view type, std::u16string_view name,
                                                std::optional<USHORT> language) const
{
    for (const DriverResource& resource : resources) {
        if (SameNameIgnoringCase(resource.type, type) && SameNameIgnoringCase(resource.name, name) &&
            (!language || resource.language == *language)) {
            return &resource;
        }
    }
    return nullptr;
}

}  // namespace sim
