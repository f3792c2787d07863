// The origin selection of the API client: every request to the primary API host under /v1/
// goes to a host that has just answered a health probe, with a hard deadline, and is repeated
// once on another host after a failure that allows it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/scheduler.h"
#include "core/net/http_client.h"

namespace vesk::net {

class ApiOrigins final : public HttpHandler {
 public:
  struct Limits {
    // Every targeted request ends this long after its origin selection began.
    int64_t requestBudgetMs = 15'000;
    // A won race is reused this long.
    int64_t choiceLifetimeMs = 30'000;
    // Candidate i is probed i times this long after the race starts.
    int64_t probeStaggerMs = 200;
  };

  // `hosts`: the primary API host first. The probes go through `probeClient`.
  ApiOrigins(std::shared_ptr<HttpClient> probeClient, std::vector<std::string> hosts,
             Scheduler& scheduler, Limits limits);
  ApiOrigins(std::shared_ptr<HttpClient> probeClient, std::vector<std::string> hosts,
             Scheduler& scheduler)
      : ApiOrigins(std::move(probeClient), std::move(hosts), scheduler, Limits{}) {}
  ~ApiOrigins() override;

  Task<RequestStep> onRequest(HttpClient& client, HttpRequest request) override;
  Task<ResultStep> onError(HttpClient& client, const HttpRequest& request,
                           HttpError error) override;

  // The cached choice for the flag while it is fresh.
  std::optional<std::string> cachedHost(bool providerCheck) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

inline constexpr const char* kNoVerifiedOrigin = "No verified API origin available";

}  // namespace vesk::net
