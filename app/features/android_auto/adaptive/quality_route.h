// The measurable routes of a connection profile.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct QualityRoute {
  // The outbound tag in the profile.
  std::string tag;
  // "vless", "hysteria2", "shadowsocks" or "awg31".
  std::string tech;
  // First 24 hex of the SHA-256 of tech|host|port|network: the measurement history's key.
  std::string key;
  // qualityId(host): how the catalog's nodes name this route.
  std::string addressId;

  bool operator==(const QualityRoute&) const = default;

  // The routes in the order of their first appearance, one per key. A text that is not a
  // JSON object throws std::invalid_argument; outbounds that are not measurable are skipped.
  static std::vector<QualityRoute> parse(std::string_view profile);
};

}  // namespace vesk
