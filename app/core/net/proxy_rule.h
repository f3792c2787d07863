// Proxy rules as the app states them: "DIRECT", "PROXY host:port", or several of them
// separated by ";", tried in order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::net {

struct ProxyRoute {
  bool direct = true;
  std::string host;  // an HTTP proxy when not direct
  int port = 0;
};

// Nothing when the rule holds no route or a malformed one.
std::optional<std::vector<ProxyRoute>> parseProxyRule(std::string_view rule);

}  // namespace vesk::net
