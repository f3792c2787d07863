#include "core/licences/licence_registry.h"

namespace vesk {

LicenceRegistry& LicenceRegistry::instance() {
  static LicenceRegistry registry;
  return registry;
}

void LicenceRegistry::add(std::string package, TextSource text) {
  sources_.push_back({std::move(package), std::move(text)});
}

std::vector<LicenceEntry> LicenceRegistry::entries() const {
  std::vector<LicenceEntry> out;
  out.reserve(sources_.size());
  for (const auto& source : sources_) out.push_back({source.package, source.text()});
  return out;
}

void registerAppLicences() {
  static bool done = false;
  if (done) return;
  done = true;
  // The flags are drawn by the app itself, so no flag-set licence is needed.
  LicenceRegistry::instance().add("GeoNames", [] {
    return std::string(
        "City data: GeoNames (https://www.geonames.org/), licensed under the Creative "
        "Commons Attribution 4.0 licence (CC BY 4.0, "
        "https://creativecommons.org/licenses/by/4.0/).\n"
        "Regions and countries: Natural Earth (https://www.naturalearthdata.com/), in the "
        "public domain.");
  });
}

}  // namespace vesk
