// The core configuration that the engine runs: the service's profile plus the TUN inbound, the
// rule that sends the system's DNS through the core, the log settings and the meta block; and
// the comparison that decides whether a newer configuration can keep the running core.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/request.h"

namespace vesk::engine {

inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kTunName = "vesksarn0";
inline constexpr std::string_view kDnsOutboundTag = "vesk-system-dns";

struct ConfigResult {
  std::string configuration;  // empty on error
  std::string error;          // empty on success
};

// What the build reads of the machine; tests give their own.
struct ConfigContext {
  std::int64_t nowSeconds = 0;
  bool ipv6Off = false;
};

ConfigResult forTunnelWithHints(std::string_view profileBody, std::string_view platform,
                                const std::vector<LoadHint>& loadHints,
                                const std::vector<LoadProbeHint>& probeHints);
ConfigResult forTunnelWithHints(std::string_view profileBody, std::string_view platform,
                                const std::vector<LoadHint>& loadHints,
                                const std::vector<LoadProbeHint>& probeHints,
                                const ConfigContext& context);

// Prepends the DNS rule to routing's "rules" and appends the DNS outbound, in place. Gives an
// error text when "rules" is absent or not a list.
std::string systemDNSThroughCore(nlohmann::ordered_json& routing,
                                 nlohmann::ordered_json& outbounds);

// Whether the machine has IPv6 switched off (then the TUN carries IPv4 only).
bool ipv6Off(const std::filesystem::path& confDir = "/proc/sys/net/ipv6/conf");

struct Fingerprint {
  bool same = false;
  bool decided = false;
};

bool sameRuntimeConfig(std::string_view running, std::string_view next);
Fingerprint sameFingerprint(std::string_view a, std::string_view b);

}  // namespace vesk::engine
