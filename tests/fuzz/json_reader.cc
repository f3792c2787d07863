// The strict JSON readers: any bytes give one value or nothing, both readers agree on which,
// and what a reader gave dumps to text that reads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = vesk::json::parse(text);
  auto ordered = vesk::json::parseOrdered(text);
  if (value.has_value() != ordered.has_value()) std::abort();
  if (!value) return 0;
  if (!vesk::json::parse(vesk::json::dump(*value))) std::abort();
  if (!vesk::json::parseOrdered(vesk::json::dump(*ordered))) std::abort();
  for (const auto& [key, member] : value->items()) {
    (void)key;
    (void)vesk::json::asInt(member);
    (void)vesk::json::asString(member);
    (void)vesk::json::asBool(member);
  }
  return 0;
}
