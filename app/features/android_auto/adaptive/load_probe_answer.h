// The service's answer to a probe hints request, read into the hint the profile carries.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "features/android_auto/adaptive/load_outcome.h"

namespace vesk {

// The first usable entry among the first 32 of the answer's "hints" list: one for this network
// and direction whose route and alternative differ and are both routes of the directory. It
// comes back as {"fromId", "routeId", "revision", "network", "direction", "until"}; none when
// the answer offers no such entry.
std::optional<nlohmann::ordered_json> probeHintFromAnswer(std::string_view body,
                                                          const std::string& direction,
                                                          const std::string& network,
                                                          const LoadDirectory& directory,
                                                          int64_t untilSeconds);

}  // namespace vesk
