#include "driver_catalog.h"

#include "zevusbdv.h"

namespace vcomsim {
namespace {

struct CatalogEntry {
    const char* name;
    DriverRole role;
    PDRIVER_INITIALIZE entry;
};

constexpr CatalogEntry kCatalog[] = {
    {"zevusbdv", DriverRole::Function, UdvDriverEntry},
};

}  // namespace

std::optional<sim::DriverImage> FindDriverImage(const std::string& name, DriverRole role)
{
    for (const CatalogEntry& driver : kCatalog) {
        if (name == driver.name && role == driver.role) {
            return sim::DriverImage{u"\\Driver\\" + std::u16string(name.begin(), name.end()), driver.entry};
        }
    }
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
