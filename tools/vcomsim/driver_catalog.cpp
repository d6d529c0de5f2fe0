/*
 * Maps the driver names used in a configuration to driver images. A fixed table pairs each name
 * and role with its entry point and an optional function that produces resources. FindDriverImage
 * needs both name and role to match, and builds an image named "\Driver\<name>". DriverNames lists
 * the names that have one role.
 */
#include "driver_catalog.h"

#include "zevusbdv.h"
#include "zevvcom.h"
#include "zevvcom_resources.h"

namespace vcomsim {
namespace {

struct CatalogEntry {
    const char* name;
    DriverRole role;
    PDRIVER_INITIALIZE entry;
    std::vector<sim::DriverResource> (*resources)();  // NULL: the image carries none
};

// zevvcom's image carries the binary MOF its WMI registration names.
std::vector<sim::DriverResource> PortResources()
{
    // Copies the compiled MOF bytes into a single resource under the MOF type, name and language
    // constants.
    return {sim::DriverResource{VCOM_MOF_RESOURCE_TYPE, VCOM_MOF_RESOURCE_NAME, VCOM_MOF_RESOURCE_LANGUAGE,
                                std::vector<UCHAR>(VcomBinaryMof, VcomBinaryMof + VcomBinaryMofSize)}};
}

constexpr CatalogEntry kCatalog[] = {
    {"zevusbdv", DriverRole::Function, UdvDriverEntry, nullptr},
    {"zevvcom", DriverRole::UpperFilter, VcomDriverEntry, PortResources},
};

}  // namespace

std::optional<sim::DriverImage> FindDriverImage(const std::string& name, DriverRole role)
{
    for (const CatalogEntry& driver : kCatalog) {
        if (name == driver.name && role == driver.role) {
            // The name has matched a catalog entry, so each of its chars widens to the right
            // char16_t. Resources are built anew on every call.
            return sim::DriverImage{u"\\Driver\\" + std::u16string(name.begin(), name.end()), driver.entry,
                                    driver.resources != nullptr ? driver.resources() : std::vector<sim::DriverResource>{}};
        }
    }
    // A known name asked for in the wrong role also gives nothing.
    return std::nullopt;
}

std::vector<std::string> DriverNames(DriverRole role)
{
    std::vector<std::string> names;
    for (const CatalogEntry& driver : kCatalog) {
        if (driver.role == role) {
            names.emplace_back(driver.name);
        }
    }
    return names;
}

}  // namespace vcomsim
