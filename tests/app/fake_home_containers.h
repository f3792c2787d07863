// Route containers behind the home screen's seam, as a fake that the test fills: the
// snapshot is decoded from a service document, every call is counted.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/scheduler.h"
#include "features/android_auto/home/home_containers.h"

namespace vesk::test {

// Answers the home screen's calls about route containers from public fields the test sets, and
// records the arguments a test may want to check. Getters hand the fields back unchanged, and no
// coroutine here awaits anything, so none of them leaves a call half done. Changing a field tells
// nobody: a test that wants listeners to look again emits `changed` itself. useSnapshot() builds
// the routes through RouteSnapshot::decode, and snapshot() and advancedSelection() then read from
// that one shared result.
class FakeHomeContainers : public HomeContainers {
 public:
  explicit FakeHomeContainers(const Scheduler& clock) : clock_(clock) {}

  uint64_t gen = 1;
  // The id that HomeFixture also signs in with and creates its state for; another value, or none,
  // makes the two disagree.
  std::optional<int64_t> account = 7;
  bool isDisposed = false;
  ContainersSupported sup = ContainersSupported::yes;
  std::shared_ptr<const RouteSnapshot> snap;
  std::optional<std::string> transportName = "wifi";
  bool refreshFailed = false;
  // Handed back as the result of getSnapshot(), not thrown; null, the default, reports no error.
  std::exception_ptr denial;
  // Runs at every snapshot fetch (a new snapshot may come with it).
  std::function<void()> onSnapshot;
  std::function<std::optional<ContainerConnection>(const RouteContainers::ConnectOptions&)>
      onConnect;
  bool confirmAnswer = false;
  // The stored lease, by whether the profile fetch just failed on the network (unset: none).
  std::function<std::optional<AutoProfile>(bool afterNetworkError)> onOffline;

  std::vector<RouteContainers::ConnectOptions> connects;
  struct Confirm {
    std::string routeId;
    std::optional<int64_t> latency;
    std::optional<bool> probePassed;
    bool routeFailed;
  };
  std::vector<Confirm> confirms;
  // One entry per note(): the stage alone, or stage and reason joined, so "probe" with reason
  // "late" becomes "probe:late".
  std::vector<std::string> notes;
  std::vector<std::string> selects;
  int snapshotFetches = 0;
  int networkSets = 0;
  int telemetryCloses = 0;
  // The frames given to the telemetry journal, with the force flag.
  std::vector<std::pair<nlohmann::json, bool>> telemetryFrames;
  std::vector<bool> offlineAsks;
  std::vector<std::string> leasesRemembered;
  // An empty string stands for a failure saved without a route id.
  std::vector<std::string> failuresSaved;
  sigc::signal<void()> changed;

  // A list of routes, not one json value: a braced single route would be the route itself with
  // some compilers and an array of it with others.
  void useSnapshot(std::vector<nlohmann::json> routes, std::vector<std::string> probes = {}) {
    // Every inner pair starts with a string, so nlohmann makes this an object; an empty `probes`
    // still becomes an empty array, not null.
    nlohmann::json doc = {
        {"containerId", "c1"}, {"revision", std::string(24, 'e')}, {"validUntil", 1},
        {"ttlSeconds", 600},   {"routes", std::move(routes)},      {"probeRoutes", probes}};
    auto decoded = RouteSnapshot::decode(doc, std::nullopt, clock_);
    // A failed assertion leaves only this function: the caller carries on, and `snap` keeps what
    // it held before.
    ASSERT_TRUE(decoded);
    // A new object each time, so a pointer taken from snapshot() earlier still shows the old
    // routes.
    snap = std::make_shared<const RouteSnapshot>(*decoded);
  }

  sigc::connection onChanged(std::function<void()> listener) override {
    return changed.connect(std::move(listener));
  }
  uint64_t generation() const override { return gen; }
  std::optional<int64_t> accountId() const override { return account; }
  bool disposed() const override { return isDisposed; }
  ContainersSupported supported() const override { return sup; }
  std::shared_ptr<const RouteSnapshot> snapshot() const override { return snap; }
  std::optional<std::string> transport() const override { return transportName; }
  bool lastRefreshFailed() const override { return refreshFailed; }
  void dispose() override { isDisposed = true; }
  Task<void> setNetwork(AuthAuthenticated, std::optional<QualityLink>) override {
    ++networkSets;
    co_return;
  }
  Task<std::exception_ptr> getSnapshot(AuthAuthenticated, bool) override {
    ++snapshotFetches;
    // The hook runs before `denial` is read, so it can both swap `snap` and decide how this very
    // fetch ends.
    if (onSnapshot) onSnapshot();
    co_return denial;
  }
  bool unavailableFor(const AuthAuthenticated&) const override {
    return sup == ContainersSupported::no;
  }
  std::optional<ContainerRoute> advancedSelection() const override {
    if (!snap || snap->advancedRoutes().empty()) return std::nullopt;
    return snap->advancedRoutes().front();
  }
  Task<std::optional<ContainerConnection>> connect(
      AuthAuthenticated, RouteContainers::ConnectOptions options) override {
    // Recorded first, so onConnect finds its own call at the back of `connects`.
    connects.push_back(options);
    co_return onConnect ? onConnect(options) : std::nullopt;
  }
  Task<bool> confirm(AuthAuthenticated, ContainerConnection, std::string routeId,
                     std::optional<int64_t> latency, std::optional<int64_t>,
                     RouteContainers::ConfirmOptions options) override {
    confirms.push_back({routeId, latency, options.probePassed, options.routeFailed});
    co_return confirmAnswer;
  }
  Task<void> select(ContainerRoute route, uint64_t, std::string) override {
    // Only the id is noted; advancedSelection() goes on answering with the snapshot's first
    // advanced route.
    selects.push_back(route.routeId());
    co_return;
  }
  std::optional<ContainerRoute> selectionForHandover(
      const ContainerConnection& connection) const override {
    return connection.selectedRoute;
  }
  Task<bool> reserveCellularProbe(uint64_t, bool allowed, AuthAuthenticated) override {
    // Echoes the caller's own permission and keeps no reservation, so repeated calls get the same
    // answer.
    co_return allowed;
  }
  Task<void> note(AuthAuthenticated, std::string, std::string stage,
                  std::optional<std::string> reason) override {
    notes.push_back(reason ? stage + ":" + *reason : stage);
    co_return;
  }
  Task<bool> saveFailure(AuthAuthenticated, ContainerConnection, std::string,
                         std::optional<std::string> routeId) override {
    failuresSaved.push_back(routeId.value_or(""));
    co_return true;
  }
  Task<std::optional<AutoProfile>> offline(AuthAuthenticated, bool afterNetworkError) override {
    offlineAsks.push_back(afterNetworkError);
    co_return onOffline ? onOffline(afterNetworkError) : std::nullopt;
  }
  Task<void> rememberOffline(AuthAuthenticated, std::string, AutoProfile profile) override {
    leasesRemembered.push_back(profile.profile());
    co_return;
  }
  Task<void> offlineEvents(AuthAuthenticated, std::string, nlohmann::json) override { co_return; }
  Task<void> observeTelemetry(AuthAuthenticated, ContainerConnection, nlohmann::json frame,
                              bool force) override {
    telemetryFrames.emplace_back(std::move(frame), force);
    co_return;
  }
  Task<void> closeTelemetry(AuthAuthenticated, std::optional<ContainerConnection>) override {
    ++telemetryCloses;
    co_return;
  }

 private:
  // A reference, not a copy: the scheduler must outlive this object, since useSnapshot() hands it
  // to the decoder.
  const Scheduler& clock_;
};

}  // namespace vesk::test
