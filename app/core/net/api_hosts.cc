/*
 * Builds the ordered list of API hosts from a primary host and a comma-separated text of fronts.
 * The built-in list takes the same path, so its fronts must pass the pairing table too.
 */
#include "core/net/api_hosts.h"

#include <algorithm>

#include "common/origin_marker.h"
#include "vesk/deployment.h"

namespace vesk::net {

namespace {

std::string_view trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> apiHostsFrom(std::string_view primary, std::string_view frontsText) {
  std::vector<std::string> hosts{std::string(primary)};
  while (true) {
    size_t comma = frontsText.find(',');
    // When no comma is left, npos as the length takes the whole rest, so the last part is handled
    // before the loop ends.
    std::string part(trimmed(frontsText.substr(0, comma)));
    if (common::isRegionalFront(part) &&
        std::find(hosts.begin(), hosts.end(), part) == hosts.end()) {
      hosts.push_back(part);
    }
    if (comma == std::string_view::npos) break;
    frontsText.remove_prefix(comma + 1);
  }
  return hosts;
}

const std::vector<std::string>& apiHosts() {
  // Built on the first call and kept, so the returned reference stays valid.
  static const std::vector<std::string> hosts = [] {
    std::string fronts(deployment::kFrontAHost);
    fronts.push_back(',');
    fronts.append(deployment::kFrontBHost);
    return apiHostsFrom(deployment::kApiHost, fronts);
  }();
  return hosts;
}

}  // namespace vesk::net
