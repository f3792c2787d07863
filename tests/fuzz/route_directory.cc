// The route directory of a profile's meta block: any document the strict reader takes gives a
// directory (possibly empty), never a crash, and a technology label is never empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_read.h"
#include "features/android_auto/connection/route_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto meta = vesk::json::parse(text);
  if (!meta) return 0;
  auto directory = vesk::RouteDirectory::fromMeta(*meta);
  for (const auto& [tag, route] : directory.routes) {
    (void)tag;
    if (route.technology && route.technology->empty()) std::abort();
  }
  for (const auto& [key, value] : meta->items()) {
    (void)key;
    (void)vesk::readableTechnologyOfValue(value);
  }
  return 0;
}
