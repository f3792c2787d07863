/*
 * Forwards the home screen's two narrow interfaces to the real route containers and the real probe
 * runner. The adapters hold nothing but a shared pointer: plain reads go straight through, while
 * the asynchronous calls first copy that pointer into their coroutine frame and then await the
 * target. The two factory functions are the way in, since the adapter types are local to this
 * unit, and they pass a null target on as a null interface. The connection comparison tells after
 * an await whether the screen still runs on the connection it started from.
 */
#include "features/android_auto/home/home_containers.h"

namespace vesk {
namespace {

// Shares ownership of the containers with whoever else holds them. It keeps no state or cache of
// its own, so two adapters over the same containers behave alike and dropping an adapter does not
// call dispose().
class RouteContainersSeam final : public HomeContainers {
 public:
  explicit RouteContainersSeam(std::shared_ptr<RouteContainers> c) : c_(std::move(c)) {}

  sigc::connection onChanged(std::function<void()> listener) override {
    // The returned connection is the caller's handle for ending the subscription; the adapter
    // keeps no record of it.
    return c_->signalChanged().connect(std::move(listener));
  }
  uint64_t generation() const override { return c_->generation(); }
  std::optional<int64_t> accountId() const override { return c_->accountId(); }
  bool disposed() const override { return c_->disposed(); }
  ContainersSupported supported() const override { return c_->supported(); }
  std::shared_ptr<const RouteSnapshot> snapshot() const override { return c_->snapshot(); }
  std::optional<std::string> transport() const override { return c_->transport(); }
  // The name differs on purpose from the target's: serviceUnreachable() is what answers here. The
  // interface has a default of false, so without this override a failed refresh would go
  // unnoticed.
  bool lastRefreshFailed() const override { return c_->serviceUnreachable(); }
  void dispose() override { c_->dispose(); }

  Task<void> setNetwork(AuthAuthenticated auth, std::optional<QualityLink> link) override {
    // The local copy lives in the coroutine frame, so the containers outlast the await even if
    // this adapter is destroyed meanwhile. Going through c_ after a suspension would read a member
    // of a possibly dead object. The other coroutines here follow the same pattern.
    auto c = c_;
    co_await c->setNetwork(std::move(auth), std::move(link));
  }
  Task<std::exception_ptr> getSnapshot(AuthAuthenticated auth, bool check) override {
    auto c = c_;
    // A denial comes back as a value, not as a throw, so callers must test the returned pointer.
    // An exception thrown by the target still passes through the await.
    co_return co_await c->getSnapshot(std::move(auth), check);
  }
  bool unavailableFor(const AuthAuthenticated& auth) const override {
    return c_->unavailableFor(auth);
  }
  std::optional<ContainerRoute> advancedSelection() const override {
    return c_->advancedSelection();
  }
  // The arguments are taken by value because the coroutine may outlive the caller's variables;
  // they are then moved on, since they are not used again here.
  Task<std::optional<ContainerConnection>> connect(
      AuthAuthenticated auth, RouteContainers::ConnectOptions options) override {
    auto c = c_;
    co_return co_await c->connect(std::move(auth), std::move(options));
  }
  Task<bool> confirm(AuthAuthenticated auth, ContainerConnection connection, std::string routeId,
                     std::optional<int64_t> latencyMs, std::optional<int64_t> bps,
                     RouteContainers::ConfirmOptions options) override {
    auto c = c_;
    co_return co_await c->confirm(std::move(auth), std::move(connection), std::move(routeId),
                                  latencyMs, bps, std::move(options));
  }
  Task<void> select(ContainerRoute route, uint64_t generation, std::string revision) override {
    auto c = c_;
    co_await c->select(std::move(route), generation, std::move(revision));
  }
  std::optional<ContainerRoute> selectionForHandover(
      const ContainerConnection& connection) const override {
    return c_->selectionForHandover(connection);
  }
  Task<bool> reserveCellularProbe(uint64_t generation, bool allowed,
                                  AuthAuthenticated auth) override {
    auto c = c_;
    co_return co_await c->reserveCellularProbe(generation, allowed, std::move(auth));
  }
  Task<void> note(AuthAuthenticated auth, std::string attemptId, std::string stage,
                  std::optional<std::string> reason) override {
    auto c = c_;
    // The interface carries just the reason, so the options struct is built here and its other
    // fields keep their defaults. An absent reason stays absent.
    RouteContainers::NoteOptions options;
    options.reason = std::move(reason);
    co_await c->note(std::move(auth), std::move(attemptId), std::move(stage), std::move(options));
  }
  Task<bool> saveFailure(AuthAuthenticated auth, ContainerConnection connection, std::string phase,
                         std::optional<std::string> routeId) override {
    auto c = c_;
    co_return co_await c->saveFailure(std::move(auth), std::move(connection), std::move(phase),
                                      std::move(routeId));
  }
  Task<std::optional<AutoProfile>> offline(AuthAuthenticated auth,
                                           bool afterNetworkError) override {
    auto c = c_;
    co_return co_await c->offline(std::move(auth), afterNetworkError);
  }
  Task<void> rememberOffline(AuthAuthenticated auth, std::string attemptId,
                             AutoProfile profile) override {
    auto c = c_;
    co_await c->rememberOffline(std::move(auth), std::move(attemptId), std::move(profile));
  }
  Task<void> offlineEvents(AuthAuthenticated auth, std::string attemptId,
                           nlohmann::json frame) override {
    auto c = c_;
    co_await c->offlineEvents(std::move(auth), std::move(attemptId), std::move(frame));
  }
  Task<void> observeTelemetry(AuthAuthenticated auth, ContainerConnection connection,
                              nlohmann::json frame, bool force) override {
    auto c = c_;
    // Telemetry belongs to an object inside the containers, so the copied pointer must keep the
    // containers alive for as long as this call runs.
    co_await c->engineTelemetry().observe(std::move(auth), std::move(connection), std::move(frame),
                                          force);
  }
  Task<void> closeTelemetry(AuthAuthenticated auth,
                            std::optional<ContainerConnection> connection) override {
    auto c = c_;
    // The connection may be none, and that is passed on unchanged.
    co_await c->engineTelemetry().close(std::move(auth), std::move(connection));
  }

 private:
  std::shared_ptr<RouteContainers> c_;
};

// The same kind of adapter for probes: the copy of the pointer keeps the QualityIo alive during a
// probe, even when the screen drops its runner before the rows arrive.
class QualityIoRunner final : public HomeProbeRunner {
 public:
  explicit QualityIoRunner(std::shared_ptr<QualityIo> io) : io_(std::move(io)) {}
  Task<std::vector<ProbeRow>> probeCandidate(std::string profile, std::string tag,
                                             bool vpnActive) override {
    auto io = io_;
    co_return co_await io->probeCandidate(std::move(profile), std::move(tag), vpnActive);
  }
  Task<void> cancelProbes() override {
    auto io = io_;
    co_await io->cancelProbes();
  }

 private:
  std::shared_ptr<QualityIo> io_;
};

}  // namespace

bool sameConnection(const std::optional<ContainerConnection>& a,
                    const std::optional<ContainerConnection>& b) {
  // Two absent connections are equal, and an absent one never equals a present one. That lets a
  // caller that started without a connection check that there is still none.
  if (!a || !b) return !a && !b;
  // Profile, tags and selected route are not compared. With the same ticket and container, network
  // generations 3 and 4 give false, so a connection made before a network change does not pass for
  // the current one.
  return a->ticket == b->ticket && a->networkGeneration == b->networkGeneration &&
         a->containerId == b->containerId;
}

std::shared_ptr<HomeContainers> homeContainersOf(std::shared_ptr<RouteContainers> containers) {
  // Null stays null, so a caller can test the interface pointer itself; a wrapper around null
  // would pass that test and crash on its first call.
  if (!containers) return nullptr;
  return std::make_shared<RouteContainersSeam>(std::move(containers));
}

std::shared_ptr<HomeProbeRunner> homeProbeRunnerOf(std::shared_ptr<QualityIo> io) {
  if (!io) return nullptr;
  return std::make_shared<QualityIoRunner>(std::move(io));
}

}  // namespace vesk
