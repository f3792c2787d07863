/*
 * Turns a proxy rule's text into a list of routes in the order written. parseProxyRule splits at
 * semicolons and trims, parseRoute reads one item, and a single malformed item voids the whole
 * rule rather than being skipped.
 */
#include "core/net/proxy_rule.h"

#include <charconv>

#include "core/net/http_headers.h"

namespace vesk::net {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

std::optional<ProxyRoute> parseRoute(std::string_view item) {
  if (equalsIgnoreCase(item, "DIRECT")) return ProxyRoute{};
  constexpr std::string_view kProxy = "PROXY";
  // The length test comes first, so the character after "PROXY" exists when it is read.
  if (item.size() <= kProxy.size() || !equalsIgnoreCase(item.substr(0, kProxy.size()), kProxy) ||
      (item[kProxy.size()] != ' ' && item[kProxy.size()] != '\t')) {
    return std::nullopt;
  }
  std::string_view target = trim(item.substr(kProxy.size()));
  size_t colon = target.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = target.substr(0, colon);
  std::string_view port = target.substr(colon + 1);
  for (char c : host) {
    // A colon is no host character, so an IPv6 literal is refused even though the split is at the
    // last colon.
    if (!hostChar(c)) return std::nullopt;
  }
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The number must use up the whole port text: "80x" and an empty port both fail.
  if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
    return std::nullopt;
  }
  return ProxyRoute{false, std::string(host), value};
}

}  // namespace

std::optional<std::vector<ProxyRoute>> parseProxyRule(std::string_view rule) {
  std::vector<ProxyRoute> routes;
  while (true) {
    size_t semi = rule.find(';');
    std::string_view item = trim(rule.substr(0, semi));
    // Empty items are passed over, so "DIRECT;" yields one route, while ";" alone yields none and
    // fails below.
    if (!item.empty()) {
      auto route = parseRoute(item);
      if (!route) return std::nullopt;
      routes.push_back(*route);
    }
    if (semi == std::string_view::npos) break;
    rule.remove_prefix(semi + 1);
  }
  if (routes.empty()) return std::nullopt;
  return routes;
}

}  // namespace vesk::net
