#include "driver_catalog.h"

#include "zevusbdv.h"

namespace vcomsim {
namespace {

struct CatalogEntry {
    const char* name;
    PDRIVER_INITIALIZE entry;
};

constexpr CatalogEntry kCatalog[] = {
    {"zevusbdv", UdvDriverEntry},
};

}  // namespace

std::optional<sim::DriverImage> FindDriverImage(const std::string& name)
{
    for (const CatalogEntry& driver : kCatalog) {
        if (name == driver.name) {
            return sim::DriverImage{u"\\Driver\\" + std::u16string(name.begin(), name.end()), driver.entry};
        }
    }
    return std::nullopt;
}

std::vector<std::string> DriverNames()
{
    std::vector<std::string> names;
    for (const CatalogEntry& driver : kCatalog) {
        names.emplace_back(driver.name);
    }
    return names;
}

}  // namespace vcomsim
