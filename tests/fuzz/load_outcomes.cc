// Load events, stored rows and the load directory: any document gives an outcome or none, an
// outcome's stored row reads back as the same outcome, and a directory never comes out empty.
#include <cstdlib>

#include "common/json_read.h"
#include "features/android_auto/adaptive/load_outcome.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk;
  auto doc = json::parse(fuzz::text(data, size));
  if (!doc) return 0;
  const std::int64_t now = 1'700'000'000'000;
  const std::string rev = "aaaaaaaaaaaaaaaaaaaaaaaa";
  auto directory = LoadDirectory::parse(*doc);
  if (directory && directory->routes().empty()) std::abort();
  const nlohmann::json* meta = json::member(*doc, "meta");
  auto fromMeta = meta ? LoadDirectory::parse(*meta) : std::nullopt;
  const nlohmann::json* event = json::member(*doc, "event");
  const LoadDirectory* withMeta = fromMeta ? &*fromMeta : nullptr;
  for (const LoadDirectory* d : {withMeta, static_cast<const LoadDirectory*>(nullptr)}) {
    auto outcome = LoadOutcome::parse(event ? *event : *doc, rev, now, false, d);
    if (!outcome) continue;
    auto row = json::parse(json::dump(outcome->stored()));
    if (!row) std::abort();
    auto back = LoadOutcome::fromStorage(*row, now);
    if (!back || back->body() != outcome->body()) std::abort();
    if (fromMeta) (void)outcome->hint(*fromMeta, now);
  }
  (void)LoadOutcome::fromStorage(*doc, now);
  return 0;
}
