// The connection profile of the Auto mode as the app holds it: what the home screen shows and
// what the VPN controller writes on the engine's request line.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "features/android_auto/connection/route_directory.h"

namespace vesk {

class AutoProfile {
 public:
  struct Fields {
    // The profile JSON as the app uses it (with the app's hint additions in "meta").
    std::string profile;
    // The body as the service sent it, before any addition.
    std::optional<std::string> source;
    // Set for a profile from a route container; none for the plain Auto profile.
    std::optional<std::string> containerTicket;
    // Unix seconds of the subscription's end.
    std::optional<int64_t> expiresAt;
    // Seconds until the profile should be fetched again.
    std::optional<int64_t> refreshIntervalSeconds;
    // The 24-hex route id sent as the preferred route.
    std::optional<std::string> preferredRoute;
    // Tag → route information, from the profile's "meta".
    RouteDirectory routeDirectory;
    // Learned load hints and probe hints, each an object of the request line's hint form.
    std::vector<nlohmann::json> loadHints;
    std::vector<nlohmann::json> loadProbeHints;
  };

  AutoProfile() = default;
  explicit AutoProfile(Fields fields) : f_(std::move(fields)) {}

  const std::string& profile() const { return f_.profile; }
  const std::optional<std::string>& source() const { return f_.source; }
  const std::optional<std::string>& containerTicket() const { return f_.containerTicket; }
  const std::optional<int64_t>& expiresAt() const { return f_.expiresAt; }
  const std::optional<int64_t>& refreshIntervalSeconds() const { return f_.refreshIntervalSeconds; }
  const std::optional<std::string>& preferredRoute() const { return f_.preferredRoute; }
  const RouteDirectory& routeDirectory() const { return f_.routeDirectory; }
  const std::vector<nlohmann::json>& loadHints() const { return f_.loadHints; }
  const std::vector<nlohmann::json>& loadProbeHints() const { return f_.loadProbeHints; }
  const Fields& fields() const { return f_; }

  // What decides whether the engine keeps its core: the runtime id, the route revision when
  // load quality is on, and the two hint lists of the meta. None without a valid runtime id.
  // Computed once per profile.
  const std::optional<std::string>& runtimeKey() const;
  // True when this profile has a runtime key and the other's is the same.
  bool sameRuntime(const AutoProfile& other) const;
  // Called on a freshly fetched profile: with the same source as the running one, the running
  // profile's text and hints stay, so a refresh of the same document changes nothing the
  // engine sees.
  AutoProfile forRefresh(const AutoProfile* running) const;

 private:
  Fields f_;
  mutable std::optional<std::optional<std::string>> runtimeKey_;
};

}  // namespace vesk
