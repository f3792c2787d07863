// The service's list of service-tunnel entries: any document gives a list or none, a list holds
// 1 to 8 entries with distinct names, and its configuration reads as JSON.
#include <cstdlib>
#include <set>

#include "common/json_read.h"
#include "core/net/tunnel_entry.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = vesk::json::parse(vesk::fuzz::text(data, size));
  if (!doc) return 0;
  auto list = vesk::tunnelEntriesFrom(*doc);
  if (!list) return 0;
  if (list->empty() || list->size() > 8) std::abort();
  std::set<std::string> names;
  std::vector<int> ports;
  for (const auto& entry : *list) {
    if (!names.insert(entry.name).second) std::abort();
    if (vesk::TunnelEntry::fromJson(entry.toJson()) != entry) std::abort();
    ports.push_back(20000 + static_cast<int>(ports.size()));
  }
  if (!vesk::json::parse(vesk::serviceTunnelConfig(*list, ports))) std::abort();
  return 0;
}
