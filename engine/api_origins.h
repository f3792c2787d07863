// The engine's own client of the service API: every request goes to the primary API host in
// name, and a race of the primary host and the two regional fronts picks where it really goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cancellation.h"
#include "engine/https_call.h"

namespace vesk::engine {

inline constexpr std::string_view kUnexpectedDestination = "unexpected Dovi API destination";
inline constexpr std::string_view kApiUnavailable = "Dovi API unavailable";

struct ApiSettings {
  std::string primaryHost;
  // The race order: the primary host, then the regional fronts.
  std::vector<std::string> hosts;
  TlsSettings tls;
  std::int64_t exchangeLimitMs = 15'000;
  std::int64_t raceLimitMs = 8'000;
  std::int64_t raceStepMs = 200;
  std::size_t versionBodyLimit = 16'384;
};

struct HostChoice {
  std::string host;   // empty on failure
  std::string error;  // why no host
};

class DoviApiClient {
 public:
  explicit DoviApiClient(ApiSettings settings);

  // Sends a request addressed to https://<primary host>/...; the answer of the host that won the
  // race, or no response with the reason.
  HttpsAnswer roundTrip(const HttpsCall& call, const Cancellation& cancel) const;
  HostChoice selectHost(const Cancellation& cancel) const;
  bool healthy(const Cancellation& cancel, const std::string& host) const;

  const ApiSettings& settings() const { return *settings_; }

 private:
  std::shared_ptr<const ApiSettings> settings_;
};

}  // namespace vesk::engine
