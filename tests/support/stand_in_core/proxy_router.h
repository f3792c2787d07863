#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk::standin {

// The routing part of a service-tunnel configuration: which outbound a connection that came in
// on an inbound for host:port leaves by, and whether that outbound carries it at all.
class ProxyRouter {
 public:
  struct Inbound {
    std::string tag;
    std::string listen;
    int port = 0;
  };

  // Reads "inbounds" (protocol "http" only), "outbounds" and "routing"; nullopt with a reason
  // when the configuration cannot be used.
  static std::optional<ProxyRouter> FromConfig(const nlohmann::json& config, std::string* error);

  const std::vector<Inbound>& inbounds() const { return inbounds_; }

  // The outbound tag for the connection, or nullopt when it is dropped (a blackhole outbound,
  // or no outbound at all).
  std::optional<std::string> Route(const std::string& inbound_tag, const std::string& host,
                                   int port) const;

 private:
  struct Rule {
    std::vector<std::string> inbound_tags;
    std::vector<std::string> domains;
    std::string ports;  // "443", "80,443", "1000-2000"; empty matches every port
    std::string outbound;
  };

  static bool DomainMatches(const std::string& pattern, const std::string& host);
  static bool PortMatches(const std::string& ports, int port);

  std::vector<Inbound> inbounds_;
  std::vector<std::string> outbound_order_;
  std::map<std::string, std::string> outbound_protocols_;
  std::vector<Rule> rules_;
};

}  // namespace vesk::standin
