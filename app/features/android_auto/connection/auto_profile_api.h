// Fetches the Auto mode's connection profile for the signed-in account, with its term, refresh
// interval and learned hints, and maps the service's refusals to typed errors.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/scheduler.h"
#include "core/async/task.h"
#include "core/auth/auth_state.h"
#include "core/net/http_types.h"
#include "features/android_auto/connection/auto_profile.h"
#include "features/android_auto/connection/load_hint_source.h"

namespace vesk {

namespace net {
class HttpClient;
}

class AutoProfileApi {
 public:
  struct Ports {
    std::shared_ptr<net::HttpClient> client;
    // Null: the main loop.
    Scheduler* scheduler = nullptr;
    // The measurements' preferred route for the account (unset: no measurements).
    std::function<Task<std::optional<std::string>>(int64_t accountId)> preferredRoute;
    // Tells the measurements of a new profile body (unset: no measurements).
    std::function<void(int64_t accountId, const std::string& body)> profileSeen;
    // Null: no load learning, no hints.
    std::shared_ptr<LoadHintSource> loadLearning;
  };

  explicit AutoProfileApi(Ports ports);

  // Throws TelegramLoginRequired, AutoAccessError, net::HttpError for a network failure, or
  // FormatFailure for a body that is not JSON at all.
  Task<AutoProfile> get(AuthAuthenticated user);
  // The request with its retries: 502 to 504 and a first network failure are tried again.
  Task<net::HttpResponse> fetch(net::HttpRequest request);

 private:
  Ports ports_;
  Scheduler& scheduler_;
};

// The app's profile API over the shared API client, the measurements and load learning, built
// from the current parts on each read so that a changed part is followed.
std::shared_ptr<AutoProfileApi> autoProfileApiProvider();

struct LoadHintsResult {
  std::vector<nlohmann::json> loadHints;
  std::string profile;
  std::vector<nlohmann::json> loadProbeHints;
};

// The learned hints for a profile body, waited for at most 500 ms and 300 ms, and the profile
// text with the hints that name a route of the load directory added to its meta.
Task<LoadHintsResult> withLoadHints(Scheduler& scheduler, std::string body, nlohmann::json decoded,
                                    int64_t accountId, std::shared_ptr<LoadHintSource> learning,
                                    std::optional<std::string> ticket);

// Header readers of the profile answer (outside input; each gives none when it does not fit).
namespace auto_profile_headers {
// The "expire" part of "subscription-userinfo", Unix seconds in 1 to 8640000000000.
std::optional<int64_t> expiry(const std::string& userinfo);
// "profile-update-interval" in hours, at least 1, at most 168; in seconds.
std::optional<int64_t> refreshIntervalSeconds(const std::optional<std::string>& hours);
// A header value that is a whole number of seconds.
std::optional<int64_t> integerSeconds(const std::string& value);
}  // namespace auto_profile_headers

}  // namespace vesk
