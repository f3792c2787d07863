// The meta block of the core configuration: which outbound tag is which route and, with load
// learning on, the load hints and probe requests that apply. Only what can be checked is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/request.h"

namespace vesk::engine {

inline constexpr std::size_t kMaxMetaRoutes = 512;
inline constexpr std::int64_t kLoadHintWindowSeconds = 21720;
inline constexpr std::int64_t kLoadProbeHintWindowSeconds = 1020;

// The block for the profile's "meta" (its JSON text; nullopt when the profile has none), or
// nullopt when there is no block. nowSeconds is the present time in whole Unix seconds.
std::optional<nlohmann::ordered_json> trustedLoadMeta(std::optional<std::string_view> profileMeta,
                                                      const std::vector<LoadHint>& loadHints,
                                                      const std::vector<LoadProbeHint>& probeHints,
                                                      std::int64_t nowSeconds);

}  // namespace vesk::engine
