/*
 * Turns the routes in a profile's metadata into display data keyed by outbound tag, and technology
 * names into labels. fromMeta hands each route's "tech" value to the readableTechnology template,
 * which passes it on as JSON, so a value that is not text gives no label instead of an error.
 */
#include "features/android_auto/connection/route_directory.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "common/json_read.h"

namespace vesk {
namespace {

// Two keys may share a label, as "hysteria" and "hysteria2" do, so a label does not identify its
// key.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTechnologies{{
    {"vless", "VLESS"},
    {"hysteria", "Hysteria 2"},
    {"hysteria2", "Hysteria 2"},
    {"veskawg", "AWG 3.1"},
    {"awg31", "AWG 3.1"},
    {"wireguard", "WireGuard"},
    {"shadowsocks", "Shadowsocks"},
    {"ikev2", "IKEv2"},
    {"l2tp-ipsec", "L2TP/IPsec"},
}};

}  // namespace

std::optional<std::string> readableTechnology(std::string_view name) {
  for (const auto& [key, label] : kTechnologies) {
    if (key == name) return std::string(label);
  }
  return std::nullopt;
}

std::optional<std::string> readableTechnologyOfValue(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return readableTechnology(value.get_ref<const std::string&>());
}

RouteDirectory RouteDirectory::fromMeta(const nlohmann::json& meta) {
  const nlohmann::json* routes = vesk::json::member(meta, "veskRoutes");
  auto revision = vesk::json::readString(meta, "veskRouteRevision");
  // Routes are dropped along with a missing revision, because TrafficTracker trusts a directory
  // only when its revision matches the frame's.
  if (!routes || !routes->is_object() || !revision) return {};
  RouteDirectory directory;
  directory.revision = std::move(revision);
  for (const auto& [tag, value] : routes->items()) {
    // A malformed entry costs only itself; an empty object still gets an entry, with no field set.
    if (!value.is_object()) continue;
    RouteDisplay display;
    display.countryCode = vesk::json::readString(value, "country");
    display.countryName = vesk::json::readString(value, "countryName");
    if (const nlohmann::json* tech = vesk::json::member(value, "tech")) {
      display.technology = readableTechnology(*tech);
    }
    directory.routes.emplace(tag, std::move(display));
  }
  return directory;
}

}  // namespace vesk
