// What the service asks the app to measure on the current network: its test hosts, the
// profile routes each one measures, the order of preference for route probes and the ticket
// under which the samples are uploaded.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk {

struct QualityNode {
  std::string id;
  std::string host;
  // Address ids (24 lower-case hex) of the profile routes this node measures.
  std::set<std::string> routes;
  bool operator==(const QualityNode&) const = default;
};

struct QualityCatalog {
  std::string ticket;
  // The service's id of the network (32 lower-case hex).
  std::string network;
  // At least one.
  std::vector<QualityNode> nodes;
  // Node id, "/" and technology, in the service's order of preference; at most 64.
  std::vector<std::string> hints;

  // None when the value breaks a rule or keeps no valid node. `domains` are the service's
  // test-host domains; a host must be one or more labels followed by one of them.
  static std::optional<QualityCatalog> decode(const nlohmann::json& value,
                                              const std::vector<std::string>& domains);
};

// The deployment's test-host domains.
const std::vector<std::string>& serviceTestDomains();

// One or more labels of 1 to 63 lower-case letters, digits or hyphens, each followed by a dot,
// then exactly one of the domains: anchored at both ends, never a suffix test.
bool isServiceTestHost(std::string_view host, const std::vector<std::string>& domains);

}  // namespace vesk
