// The stored quality state: any stored text is taken as a state or refused, never a crash, and
// everything the measurements do with a state read from disk keeps within its limits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json_read.h"
#include "features/android_auto/adaptive/quality_state.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace qs = vesk::quality_state;
  auto state = qs::read(vesk::fuzz::text(data, size));
  if (!state) return 0;
  const int64_t now = 1700000000000;
  for (bool mobile : {false, true}) {
    qs::Json copy = *state;
    const int64_t left = qs::allowanceLeft(copy, "2023-11-14", mobile);
    if (left > (mobile ? 8 : 64)) std::abort();
  }
  (void)qs::anyProven(*state);
  if (const auto* networks = vesk::json::member(*state, "networks");
      networks && networks->is_object()) {
    for (const auto& [key, rec] : networks->items()) {
      const auto* history = vesk::json::member(rec, "history");
      if (!history) continue;
      (void)qs::bestRoute(*history, now);
      if (!history->is_object()) continue;
      qs::Json pruned = *history;
      qs::pruneHistory(pruned, now);
      for (const auto& [route, entry] : history->items()) {
        for (bool ok : {false, true}) {
          auto next = qs::scoredEntry(&entry, ok, 120, 80, "vless", now);
          if (!next.is_object()) std::abort();
        }
      }
    }
  }
  // A new network's record makes room among those kept.
  qs::Json grown = *state;
  const auto* before = vesk::json::member(grown, "networks");
  const size_t kept = before && before->is_object() ? before->size() : 0;
  qs::Json& rec = qs::record(grown, "new-network");
  if (!rec.is_object() || qs::storedCount(rec, "cursor") != 0) std::abort();
  if (grown.at("networks").size() > std::max<size_t>(kept, 48)) std::abort();
  (void)vesk::json::dump(grown);
  return 0;
}
