// The app's client of the service's per-network route containers: the snapshot of routes for
// the network in use, connections through it with tickets, the outcomes and manual choices of
// routes, the attempt and failure histories, the offline lease and the engine telemetry journal.
// One instance belongs to the home screen, which feeds it the network and drives it; it tells
// its listeners whenever the network, snapshot, manual choice or availability changes.
#pragma once

#include <sigc++/signal.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/cancel.h"
#include "core/async/completer.h"
#include "core/async/scheduler.h"
#include "core/async/task.h"
#include "core/auth/auth_state.h"
#include "core/net/http_types.h"
#include "features/android_auto/adaptive/quality_link.h"
#include "features/android_auto/connection/auto_profile.h"
#include "features/android_auto/connection/container_connection.h"
#include "features/android_auto/connection/engine_telemetry.h"
#include "features/android_auto/connection/load_hint_source.h"
#include "features/android_auto/connection/route_snapshot.h"

namespace vesk {

class Prefs;
class SecureStore;

namespace net {
class HttpClient;
}

enum class ContainersSupported { unknown, yes, no };

// The name-based (SHA-1, version 5) UUID of `name` in the namespace `space`, lower case; none when
// `space` is not a UUID.
std::optional<std::string> uuidV5(const std::string& space, const std::string& name);

class RouteContainers : public std::enable_shared_from_this<RouteContainers> {
 public:
  struct Deps {
    // Null: the app's shared API client.
    std::shared_ptr<net::HttpClient> api;
    // Null: no load learning (no load hints on connect).
    std::shared_ptr<LoadHintSource> loadLearning;
    // Null: the app's store, on first use.
    Prefs* prefs = nullptr;
    // Null: the desktop keyring (the offline lease).
    SecureStore* secureStore = nullptr;
    // Null: the main loop.
    Scheduler* scheduler = nullptr;
  };

  struct ConnectOptions {
    std::optional<std::string> attemptId{};
    // Manual mode: the route the user chose.
    std::optional<ContainerRoute> selected{};
    // Probe mode: a probe route id of the snapshot.
    std::optional<std::string> probe{};
    // The distinct route ids of the running connection, when an automatic one is renewed.
    std::vector<std::string> keep{};
    bool directProviderCheck = false;
  };

  struct ConfirmOptions {
    std::optional<bool> probePassed{};
    std::optional<std::string> probeCountry{};
    bool routeFailed = false;
  };

  struct NoteOptions {
    std::optional<std::string> reason{};
    std::optional<std::string> route{};
    std::optional<std::string> eventId{};
    // Unix seconds; unset: now.
    std::optional<int64_t> measuredAt{};
  };

  static std::shared_ptr<RouteContainers> create(Deps deps);
  ~RouteContainers();
  RouteContainers(const RouteContainers&) = delete;
  RouteContainers& operator=(const RouteContainers&) = delete;

  sigc::signal<void()>& signalChanged() { return changed_; }

  // --- Network and snapshot.

  // The signed-in account and the network beneath any VPN (none: no usable network).
  Task<void> setNetwork(AuthAuthenticated auth, std::optional<QualityLink> link);
  // Fetches the snapshot unless a fresh one is held (`check`: fetch anyway). Gives the service's
  // denial (AutoAccessError, TelegramLoginRequired) for the caller to throw, else null; never
  // fails for network or service errors. One fetch at a time: callers join the one in flight.
  Task<std::exception_ptr> getSnapshot(AuthAuthenticated auth, bool check = false);
  // Containers are known to be unsupported for this (current) account.
  bool unavailableFor(const AuthAuthenticated& auth) const;
  // The manual selection, else the first confirmed route with a country, else none.
  std::optional<ContainerRoute> advancedSelection() const;
  // Ends every operation without effect and drops the listeners.
  void dispose();

  uint64_t generation() const { return generation_; }
  const std::optional<int64_t>& accountId() const { return accountId_; }
  bool disposed() const { return disposed_; }
  ContainersSupported supported() const { return supported_; }
  std::shared_ptr<const RouteSnapshot> snapshot() const { return snapshot_; }
  const std::optional<ContainerRoute>& manualSelection() const { return manual_; }
  const std::optional<std::string>& transport() const { return transport_; }
  const std::optional<std::string>& networkKey() const { return networkKey_; }
  const std::optional<std::string>& networkCountry() const { return networkCountry_; }
  bool serviceUnreachable() const { return serviceUnreachable_; }
  // Created on first use with the same API client; owned here.
  DoviEngineTelemetry& engineTelemetry();

  // --- Connect, outcomes and selection.

  // A connection through the current snapshot, or none. Throws the service's denial and
  // ContainerRoutesUnavailable; never throws for transport failures.
  Task<std::optional<ContainerConnection>> connect(AuthAuthenticated auth, ConnectOptions options);
  Task<std::optional<ContainerConnection>> connect(AuthAuthenticated auth) {
    return connect(std::move(auth), ConnectOptions{});
  }
  // True when the service took the outcome (or a failure record was stored instead).
  Task<bool> confirm(AuthAuthenticated auth, ContainerConnection connection, std::string routeId,
                     std::optional<int64_t> latencyMs, std::optional<int64_t> bps,
                     ConfirmOptions options);
  Task<bool> confirm(AuthAuthenticated auth, ContainerConnection connection, std::string routeId,
                     std::optional<int64_t> latencyMs, std::optional<int64_t> bps) {
    return confirm(std::move(auth), std::move(connection), std::move(routeId), latencyMs, bps,
                   ConfirmOptions{});
  }
  Task<void> select(ContainerRoute route, uint64_t networkGeneration, std::string revision);
  std::optional<ContainerRoute> selectionForHandover(const ContainerConnection& connection) const;
  // True when a route probe may start now; on a cellular network the start is counted.
  Task<bool> reserveCellularProbe(uint64_t networkGeneration, bool allowed, AuthAuthenticated auth);

  // --- Attempt and failure histories.

  Task<void> note(AuthAuthenticated auth, std::string attemptId, std::string stage,
                  NoteOptions options);
  Task<void> note(AuthAuthenticated auth, std::string attemptId, std::string stage) {
    return note(std::move(auth), std::move(attemptId), std::move(stage), NoteOptions{});
  }
  Task<bool> saveFailure(AuthAuthenticated auth, ContainerConnection connection, std::string phase,
                         std::optional<std::string> routeId);
  Task<void> flushFailures(AuthAuthenticated auth);
  // Unix ms at which to try again after a 429 with this "retry-after" value.
  static int64_t retryAt(const std::optional<std::string>& header, int64_t nowMs);
  Task<void> rememberOffline(AuthAuthenticated auth, std::string attemptId, AutoProfile profile);
  Task<void> offlineEvents(AuthAuthenticated auth, std::string attemptId, nlohmann::json frame);

  // --- Offline lease.

  Task<std::optional<AutoProfile>> offline(AuthAuthenticated auth, bool afterNetworkError = false);

 private:
  struct Fetch {
    uint64_t id = 0;
    CancelSource cancel;
    Completer<std::exception_ptr> result;
  };

  explicit RouteContainers(Deps deps);

  Prefs& prefs();
  void notify();
  bool isCurrent(int64_t account, uint64_t generation) const;
  net::HttpRequest request(const AuthAuthenticated& auth, std::string path) const;
  std::optional<std::string> historyPrefix(const AuthAuthenticated& auth) const;
  std::string snapshotPrefix() const;
  std::optional<std::string> selectionKey() const;
  std::optional<std::string> legacySelectionKey() const;

  static Task<void> runFetch(std::shared_ptr<RouteContainers> self, AuthAuthenticated auth,
                             uint64_t generation, uint64_t id, CancelToken token,
                             Completer<std::exception_ptr> result);
  Task<std::exception_ptr> fetchSnapshot(AuthAuthenticated auth, uint64_t generation,
                                         CancelToken token);
  std::exception_ptr denial(const net::HttpResponse& response,
                            const std::optional<nlohmann::json>& body) const;
  std::optional<int64_t> responseTime(const net::HttpResponse& response) const;
  std::shared_ptr<const RouteSnapshot> restoreSnapshot();
  void apply(RouteSnapshot snapshot);
  void persistSnapshot(const RouteSnapshot& snapshot);
  void restoreSelection();
  void clearSnapshots();
  void scheduleFlushes(const AuthAuthenticated& auth);

  Task<std::optional<ContainerConnection>> connectOnce(AuthAuthenticated auth,
                                                       ConnectOptions options, bool retry);
  Task<void> drain(AuthAuthenticated auth);
  void forgetLease();

  Deps deps_;
  Scheduler& scheduler_;
  std::shared_ptr<net::HttpClient> api_;
  std::shared_ptr<DoviEngineTelemetry> telemetry_;
  // Network key → snapshot, oldest first.
  std::deque<std::pair<std::string, std::shared_ptr<const RouteSnapshot>>> cache_;
  Prefs* prefs_ = nullptr;
  std::optional<std::string> salt_;
  std::optional<std::string> networkKey_;
  std::optional<std::string> epoch_;
  std::optional<std::string> transport_;
  std::optional<int64_t> accountId_;
  uint64_t generation_ = 0;
  bool disposed_ = false;
  ContainersSupported supported_ = ContainersSupported::unknown;
  std::shared_ptr<const RouteSnapshot> snapshot_;
  std::optional<ContainerRoute> manual_;
  std::optional<Fetch> fetch_;
  uint64_t nextFetchId_ = 0;
  uint64_t applied_ = 0;
  std::optional<Completer<std::monostate>> flush_;
  std::optional<int64_t> flushNotBefore_;
  bool serviceUnreachable_ = false;
  std::optional<std::string> networkCountry_;
  std::optional<nlohmann::ordered_json> lease_;
  std::optional<std::string> leasePrefix_;
  bool offlineBusy_ = false;
  sigc::signal<void()> changed_;
};

}  // namespace vesk
