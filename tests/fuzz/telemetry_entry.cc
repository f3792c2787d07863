// Engine telemetry journal entries as the preferences store gives them back: any text decodes
// or is refused, and a decoded entry writes back to a text that decodes to the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "features/android_auto/connection/engine_telemetry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entry = vesk::TelemetryEntry::decode(text);
  if (!entry) return 0;
  auto again = vesk::TelemetryEntry::decode(entry->encode());
  if (!again || again->due != entry->due || again->queued != entry->queued ||
      again->body != entry->body) {
    std::abort();
  }
  return 0;
}
