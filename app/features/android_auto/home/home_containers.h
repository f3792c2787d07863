// What the home screen needs of the account's route containers and of a route probe runner,
// as two narrow seams: the app puts RouteContainers and QualityIo behind them, the state
// machine's tests put fakes.
#pragma once

#include <sigc++/connection.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "features/android_auto/adaptive/quality_io.h"
#include "features/android_auto/adaptive/quality_link.h"
#include "features/android_auto/connection/route_containers.h"

namespace vesk {

class HomeContainers {
 public:
  virtual ~HomeContainers() = default;

  virtual sigc::connection onChanged(std::function<void()> listener) = 0;
  virtual uint64_t generation() const = 0;
  virtual std::optional<int64_t> accountId() const = 0;
  virtual bool disposed() const = 0;
  virtual ContainersSupported supported() const = 0;
  virtual std::shared_ptr<const RouteSnapshot> snapshot() const = 0;
  virtual std::optional<std::string> transport() const = 0;
  // The last snapshot refresh did not reach the service.
  virtual bool lastRefreshFailed() const { return false; }
  virtual void dispose() = 0;

  virtual Task<void> setNetwork(AuthAuthenticated auth, std::optional<QualityLink> link) = 0;
  // The service's denial, or null.
  virtual Task<std::exception_ptr> getSnapshot(AuthAuthenticated auth, bool check) = 0;
  virtual bool unavailableFor(const AuthAuthenticated& auth) const = 0;
  virtual std::optional<ContainerRoute> advancedSelection() const = 0;
  virtual Task<std::optional<ContainerConnection>> connect(
      AuthAuthenticated auth, RouteContainers::ConnectOptions options) = 0;
  virtual Task<bool> confirm(AuthAuthenticated auth, ContainerConnection connection,
                             std::string routeId, std::optional<int64_t> latencyMs,
                             std::optional<int64_t> bps,
                             RouteContainers::ConfirmOptions options) = 0;
  virtual Task<void> select(ContainerRoute route, uint64_t generation, std::string revision) = 0;
  virtual std::optional<ContainerRoute> selectionForHandover(
      const ContainerConnection& connection) const = 0;
  virtual Task<bool> reserveCellularProbe(uint64_t generation, bool allowed,
                                          AuthAuthenticated auth) = 0;

  virtual Task<void> note(AuthAuthenticated auth, std::string attemptId, std::string stage,
                          std::optional<std::string> reason) = 0;
  virtual Task<bool> saveFailure(AuthAuthenticated auth, ContainerConnection connection,
                                 std::string phase, std::optional<std::string> routeId) = 0;
  virtual Task<std::optional<AutoProfile>> offline(AuthAuthenticated auth,
                                                   bool afterNetworkError) = 0;
  virtual Task<void> rememberOffline(AuthAuthenticated auth, std::string attemptId,
                                     AutoProfile profile) = 0;
  virtual Task<void> offlineEvents(AuthAuthenticated auth, std::string attemptId,
                                   nlohmann::json frame) = 0;

  // The engine telemetry journal.
  virtual Task<void> observeTelemetry(AuthAuthenticated auth, ContainerConnection connection,
                                      nlohmann::json frame, bool force) = 0;
  virtual Task<void> closeTelemetry(AuthAuthenticated auth,
                                    std::optional<ContainerConnection> connection) = 0;
};

// The same connection: same ticket, container and network generation (or both none).
bool sameConnection(const std::optional<ContainerConnection>& a,
                    const std::optional<ContainerConnection>& b);

// The route containers behind the seam.
std::shared_ptr<HomeContainers> homeContainersOf(std::shared_ptr<RouteContainers> containers);

class HomeProbeRunner {
 public:
  virtual ~HomeProbeRunner() = default;
  virtual Task<std::vector<ProbeRow>> probeCandidate(std::string profile, std::string tag,
                                                     bool vpnActive) = 0;
  virtual Task<void> cancelProbes() = 0;
};

// A probe runner over a QualityIo.
std::shared_ptr<HomeProbeRunner> homeProbeRunnerOf(std::shared_ptr<QualityIo> io);

}  // namespace vesk
