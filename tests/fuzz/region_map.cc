// The region map reader: any bytes give a map or a region-map failure, never a crash or an
// allocation beyond what the bytes can hold; a parsed map answers lookups anywhere.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "features/geo/region_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    auto map = vesk::RegionMap::parse(bytes);
    for (auto [lat, lon] : {std::pair{0.5, 0.5}, {55.75, 37.61}, {-89.9, 179.9}, {90.0, -180.0}}) {
      (void)map.lookup(lat, lon);
    }
  } catch (const vesk::RegionMapError&) {
  }
  return 0;
}
