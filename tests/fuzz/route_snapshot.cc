// Route-container snapshots and their routes: any document the strict reader takes decodes or
// is refused, never crashes, and a decoded snapshot keeps its limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_read.h"
#include "core/async/scheduler.h"
#include "features/android_auto/connection/route_snapshot.h"

namespace {

// A clock that stands still: the decoder only reads it.
class StillClock final : public vesk::Scheduler {
 public:
  int64_t nowMs() const override { return 0; }
  int64_t wallMs() const override { return 1700000000000; }
  vesk::TimerId after(int64_t, std::function<void()>) override { return 0; }
  void cancel(vesk::TimerId) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > vesk::RouteSnapshot::kMaxBytes) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = vesk::json::parse(text);
  if (!doc) return 0;
  static StillClock clock;
  const std::optional<int64_t> serverTimes[] = {std::nullopt, 1700000000, INT64_MIN, INT64_MAX};
  for (const auto& serverTime : serverTimes) {
    auto snapshot = vesk::RouteSnapshot::decode(*doc, serverTime, clock);
    if (!snapshot) continue;
    if (snapshot->ttlSeconds() < 0 || snapshot->ttlSeconds() > 900) std::abort();
    if (snapshot->probeRoutes().size() > 8) std::abort();
    if (snapshot->maxKeepRoutes() < 16 || snapshot->maxKeepRoutes() > 64) std::abort();
    for (const auto& route : snapshot->routes()) {
      auto again =
          vesk::ContainerRoute::decode(nlohmann::json::parse(route.cacheMetadata().dump()));
      if (!again || again->routeId() != route.routeId()) std::abort();
      (void)route.advancedCountry();
    }
    (void)snapshot->advancedRoutes();
  }
  if (doc->is_object()) (void)vesk::ContainerRoute::decode(*doc);
  return 0;
}
