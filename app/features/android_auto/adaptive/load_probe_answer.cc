/*
 * Searches the service's JSON answer for the first entry that fits the asked network and direction
 * and names two different known routes, then builds the profile's hint from it.
 */
#include "features/android_auto/adaptive/load_probe_answer.h"

#include "common/json_read.h"

namespace vesk {

namespace {

constexpr size_t kEntriesLooked = 32;

}  // namespace

std::optional<nlohmann::ordered_json> probeHintFromAnswer(std::string_view body,
                                                          const std::string& direction,
                                                          const std::string& network,
                                                          const LoadDirectory& directory,
                                                          int64_t untilSeconds) {
  auto doc = json::parse(body);
  const nlohmann::json* hints = doc ? json::member(*doc, "hints") : nullptr;
  if (!hints || !hints->is_array()) return std::nullopt;
  // Used for its keys, which are the directory's route ids; the tags themselves are not needed
  // here.
  const auto tags = directory.preferredTags();
  size_t looked = 0;
  for (const auto& entry : *hints) {
    // Skipped entries count as well, so a usable entry in 33rd place is not reached.
    if (looked++ == kEntriesLooked) break;
    if (!entry.is_object()) continue;
    auto from = json::readString(entry, "route");
    auto to = json::readString(entry, "alternative");
    // A missing network or direction does not equal the wanted text, so such an entry is passed
    // over.
    if (json::readString(entry, "network") != network ||
        json::readString(entry, "direction") != direction || !from || !to || *from == *to ||
        tags.count(*from) == 0 || tags.count(*to) == 0) {
      continue;
    }
    nlohmann::ordered_json hint = nlohmann::ordered_json::object();
    hint["fromId"] = *from;
    hint["routeId"] = *to;
    hint["revision"] = directory.revision();
    hint["network"] = network;
    hint["direction"] = direction;
    hint["until"] = untilSeconds;
    return hint;
  }
  return std::nullopt;
}

}  // namespace vesk
