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
  // The language flags are drawn by the app itself; the route flags are the regional-indicator
  // glyphs of the colour emoji font the package depends on.
  LicenceRegistry::instance().add("GeoNames", [] {
    return std::string(
        "City data: GeoNames (https://www.geonames.org/), licensed under the Creative "
        "Commons Attribution 4.0 licence (CC BY 4.0, "
        "https://creativecommons.org/licenses/by/4.0/).\n"
        "Regions and countries: Natural Earth (https://www.naturalearthdata.com/), in the "
        "public domain.");
  });
  LicenceRegistry::instance().add("Noto Color Emoji", [] {
    return std::string(
        "Country flags: the Noto Color Emoji font (Debian package fonts-noto-color-emoji), "
        "Copyright 2013-2017 Google Inc., licensed under the SIL Open Font License, Version 1.1 "
        "(https://openfontlicense.org/).");
  });
}

}  // namespace vesk
