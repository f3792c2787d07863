// Service-tunnel entries (one VLESS/REALITY server each) and the core configuration that
// puts each entry behind its own local HTTP proxy port.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

struct TunnelEntry {
  std::string name;
  std::string host;
  std::string sni;
  std::string pbk;
  std::string sid;
  std::string uuid;
  int port = 0;

  // No entry unless every field passes its rule.
  static std::optional<TunnelEntry> fromJson(const nlohmann::json& value);
  // Keys in the order "name", "host", "port", "sni", "pbk", "sid", "uuid".
  nlohmann::ordered_json toJson() const;

  bool operator==(const TunnelEntry&) const = default;
};

// The list of a document {"v": 1, "entries": [1..8 valid entries with distinct names]}, or
// nothing: one bad entry rejects the whole document.
std::optional<std::vector<TunnelEntry>> tunnelEntriesFrom(const nlohmann::json& doc);

// The entries built into this deployment, used until the service's own list is stored.
const std::vector<TunnelEntry>& builtinTunnelEntries();

// The core configuration text: ports[i] is entry i's local proxy port. Each port carries only
// HTTPS to the primary API host and the download host, through its own entry.
std::string serviceTunnelConfig(const std::vector<TunnelEntry>& entries,
                                const std::vector<int>& ports);

}  // namespace vesk
