// The request line that the app writes on the engine's standard input, and its checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::engine {

// A learned expected load of one route for one network.
struct LoadHint {
  std::string revision;
  std::string networkContext;
  std::string routeId;
  std::int64_t until = 0;
  std::int64_t bps = 0;
  std::string direction;

  bool valid() const;
  bool operator==(const LoadHint&) const = default;
};

// A request that the core probe one route against another.
struct LoadProbeHint {
  std::string fromId;
  std::string routeId;
  std::string revision;
  std::int64_t until = 0;
  std::string direction;
  std::string network;

  bool valid() const;
  bool operator==(const LoadProbeHint&) const = default;
};

struct ProfileRequest {
  std::vector<LoadProbeHint> loadProbeHints;
  std::vector<LoadHint> loadHints;
  std::string token;
  bool adaptive = false;
  std::string preferredRoute;
  std::string containerTicket;

  bool validContainerRequest() const;
  bool operator==(const ProfileRequest&) const = default;
};

inline constexpr std::size_t kMaxTokenBytes = 8192;
inline constexpr std::size_t kMaxTicketBytes = 65536;
inline constexpr std::size_t kMaxLoadHints = 4;
inline constexpr std::size_t kMaxLoadProbeHints = 32;
inline constexpr std::int64_t kMaxHintBps = 100'000'000'000;

// The token rule that both the request check and the fetch apply.
bool validToken(std::string_view token);
// A preferred route is empty, or set on an adaptive request and a route id.
bool validPreferredRoute(const ProfileRequest& request);

// One line of standard input (without its line feed) as a request; nullopt when invalid.
std::optional<ProfileRequest> parseRequest(std::string_view line);

}  // namespace vesk::engine
