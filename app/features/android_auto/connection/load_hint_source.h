// What the auto profile fetch needs of load learning: the learned load hints and the probe
// hints for a profile, and the route id → tag map of the profile's load directory. Until load
// learning is built, no source is given and both lists are empty.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"

namespace vesk {

class LoadHintSource {
 public:
  virtual ~LoadHintSource() = default;
  // The route id → tag map of the meta's load directory; none when the meta has no directory.
  virtual std::optional<std::map<std::string, std::string>> preferredTags(
      const nlohmann::json& meta) = 0;
  // Hints in the request line's form (`loadHint` and `loadProbeHint` objects).
  virtual Task<std::vector<nlohmann::json>> profileHints(int64_t accountId,
                                                         const nlohmann::json& meta,
                                                         std::optional<std::string> ticket) = 0;
  virtual Task<std::vector<nlohmann::json>> globalHints(int64_t accountId,
                                                        const nlohmann::json& meta,
                                                        std::optional<std::string> ticket) = 0;
};

}  // namespace vesk
