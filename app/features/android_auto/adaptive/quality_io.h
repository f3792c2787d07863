// The measurement component's one road to the system, the service and storage: the network
// readers, the quality catalog, the test-host survey, the sample upload, the stored state and
// the route probe runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/cancel.h"
#include "core/async/scheduler.h"
#include "core/async/task.h"
#include "core/net/http_transport.h"
#include "core/net/http_client.h"
#include "features/android_auto/adaptive/network_identity.h"
#include "features/android_auto/adaptive/quality_catalog.h"
#include "features/android_auto/adaptive/quality_link.h"

namespace vesk {

class Prefs;

// One result row of a route probe, its keys as the prober gave them.
using ProbeRow = nlohmann::ordered_json;

// The outcome of one test-host survey.
struct SurveyResult {
  bool ok = false;
  // Time to the response headers (ok), else the time until the failure; 0 to 15000.
  int64_t ms = 0;
  // 32768 when ok, else 0.
  int64_t bytes = 0;
  // Time to read the body when ok (1 to 15000), else 0.
  int64_t transferMs = 0;
  bool operator==(const SurveyResult&) const = default;
};

// The app's VPN method channel: a method name and its arguments in, an answer out; it throws
// when nobody handles the method.
using VpnMethodChannel =
    std::function<Task<nlohmann::ordered_json>(std::string method, nlohmann::ordered_json args)>;

// Every operation is virtual so that the scheduler's tests can stand in for the system.
class QualityIo {
 public:
  struct Deps {
    // Routing tables, interfaces and nmcli; the machine's own by default.
    NetworkPaths network{};
    // The service API client; null: the app's.
    std::shared_ptr<net::HttpClient> api{};
    // Null: the app's store.
    Prefs* prefs = nullptr;
    // Null: the main loop (the survey's and the probe run's time limits).
    Scheduler* scheduler = nullptr;
    // Trust store and connect-to map of the survey's own direct client (tests).
    net::TransportConfig surveyTransport{};
    // SHA-256 (lower-case hex) of the published test object; empty: the deployment's.
    std::string surveyDigest{};
    // Empty: the deployment's test-host domains.
    std::vector<std::string> testDomains{};
    int64_t surveyLimitMs = 8000;
    int64_t surveyConnectMs = 4000;
    // Empty: the installed core.
    std::string corePath{};
    int64_t probeLimitMs = 20000;
    // Unset: no receiver, which is the case on this platform.
    VpnMethodChannel vpnChannel{};
  };

  QualityIo();
  explicit QualityIo(Deps deps);
  // Kills a probe run that is still going.
  virtual ~QualityIo();
  QualityIo(const QualityIo&) = delete;
  QualityIo& operator=(const QualityIo&) = delete;

  // The network while no VPN-like interface exists at all; the fallback value otherwise.
  virtual Task<QualityLink> link();
  // The physical network beneath any tunnel.
  virtual Task<QualityLink> containerLink();

  // The catalog for the link's transport, for the account or signed out. None for an answer
  // other than 200 or one that breaks the catalog's rules; transport failures and
  // cancellation throw.
  virtual Task<std::optional<QualityCatalog>> catalog(QualityLink link,
                                                      std::optional<QualitySession> session,
                                                      CancelToken cancel);
  // Fetches the host's test object over direct HTTPS with a client of its own. Never throws.
  virtual Task<SurveyResult> survey(std::string host, CancelToken cancel);
  // true exactly when the service answers 204; transport failures and cancellation throw.
  virtual Task<bool> submit(std::string ticket, nlohmann::ordered_json samples, CancelToken cancel);
  // The stored measurement state (an empty object when none); an undecodable one throws.
  virtual Task<nlohmann::ordered_json> load();
  // Throws when the store refuses the write.
  virtual Task<void> save(nlohmann::ordered_json state);

  // One probe run of the core for the tag, beneath any tunnel. Failures of the run give an
  // empty list; a failure to read the network throws.
  virtual Task<std::vector<ProbeRow>> probeCandidate(std::string profile, std::string tag,
                                                     bool vpnActive);
  // Kills the running probe (its probeCandidate gives an empty list) and tells the VPN
  // channel; never fails.
  virtual Task<void> cancelProbes();
  // The route probes through the VPN method channel; an empty list without a receiver.
  virtual Task<std::vector<ProbeRow>> probes(std::string profile, std::vector<std::string> tags);

  // The preference key of the stored state.
  static constexpr const char* kStateKey = "vesk_auto_quality_v1";

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The ordinary sample of a survey: {"node", "tech": "https", "ok", "ms", "bytes", "transfer_ms"}.
nlohmann::ordered_json surveySample(const std::string& nodeId, const SurveyResult& result);

}  // namespace vesk
