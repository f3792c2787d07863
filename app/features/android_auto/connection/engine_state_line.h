// One state line of the engine's output as the app reads it.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

struct EngineStateLine {
  enum class Kind {
    // Not a JSON object: the engine broke its contract.
    invalid,
    // "traffic" with a "stats" object.
    traffic,
    connected,
    disconnected,
    error,
    // Any other state, or "traffic" without stats: nothing to do.
    other,
  };
  Kind kind = Kind::invalid;
  // traffic: the "stats" object.
  nlohmann::json stats{};
  // error: the engine's reason when it has the shape of a code (a lower-case letter, then 1 to
  // 23 lower-case letters or underscores).
  std::optional<std::string> reason{};

  static EngineStateLine read(std::string_view line);
};

}  // namespace vesk
