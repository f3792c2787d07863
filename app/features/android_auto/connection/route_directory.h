// What the profile says about each outbound route: its exit country and technology, keyed by
// the outbound tag, under the route revision the profile was built for.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

struct RouteDisplay {
  std::optional<std::string> countryCode;
  std::optional<std::string> countryName;
  std::optional<std::string> technology;

  bool operator==(const RouteDisplay&) const = default;
};

struct RouteDirectory {
  std::optional<std::string> revision;
  std::map<std::string, RouteDisplay> routes;

  // The directory of a profile's "meta": empty unless "veskRoutes" is an object and
  // "veskRouteRevision" a text.
  static RouteDirectory fromMeta(const nlohmann::json& meta);

  bool operator==(const RouteDirectory&) const = default;
};

// The label the app shows for a technology name ("vless" gives "VLESS"); exact names only.
std::optional<std::string> readableTechnology(std::string_view name);
// Any value as it came from outside: only a text can have a label.
std::optional<std::string> readableTechnologyOfValue(const nlohmann::json& value);
// A template so that texts never convert to JSON on the way.
template <std::same_as<nlohmann::json> Json>
std::optional<std::string> readableTechnology(const Json& value) {
  return readableTechnologyOfValue(value);
}

}  // namespace vesk
