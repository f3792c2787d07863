// The home screen with route containers: connect through a container, renewal back-off, the
// probe cycle, the manual route switch and the poll's throttles. The containers are a fake at
// the seam; snapshots are decoded from service documents.

#include <gtest/gtest.h>

#include "app/fake_home_containers.h"
#include "app/home_fixture.h"
#include "core/i18n/app_lang.h"
#include "core/net/http_types.h"
#include "features/android_auto/connection/auto_access_error.h"
#include "features/android_auto/connection/vpn_errors.h"
#include "features/android_auto/home/home_containers.h"

namespace vesk {

struct AppLangTestAccess {
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

namespace {

using test::HomeFixture;

std::string hex24(char c) { return std::string(24, c); }

const std::string kRevision = hex24('e');
const std::string kRouteA = hex24('a');
const std::string kRouteB = hex24('b');
const std::string kRouteC = hex24('c');
const std::string kGeneration = hex24('1');

nlohmann::json routeDoc(const std::string& id, bool confirmed = true) {
  return {{"routeId", id},           {"generation", kGeneration}, {"technology", "vless"},
          {"basis", "tested"},       {"confirmed", confirmed},    {"country", "DE"},
          {"countryName", "Germany"}};
}

using FakeContainers = test::FakeHomeContainers;

class ScriptedRunner : public HomeProbeRunner {
 public:
  std::vector<ProbeRow> rows;
  std::vector<std::string> tags;
  Task<std::vector<ProbeRow>> probeCandidate(std::string, std::string tag, bool) override {
    tags.push_back(tag);
    co_return rows;
  }
  Task<void> cancelProbes() override { co_return; }
};

class HomeUpkeep : public HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    AppLangTestAccess::set(AppLang::en);
    containers = std::make_shared<FakeContainers>(clock);
    runner = std::make_shared<ScriptedRunner>();
  }

  AutoHomeState& makeWithContainers() {
    auto p = ports();
    p.makeContainers = [this] { return containers; };
    p.makeProbeRunner = [this] { return runner; };
    home = AutoHomeState::create(7, std::move(p));
    home->signalSnack().connect([this](const std::string& text) { snacks.push_back(text); });
    home->start();
    clock.runPending();
    return *home;
  }

  // A connection through the container for one route (manual when `manual`).
  ContainerConnection connection(const std::string& routeId, std::optional<int64_t> expiresAt,
                                 bool manual = false, std::string ticket = "t1") {
    ContainerConnection c;
    c.profile = test::makeProfile(R"({"c":")" + routeId + ticket + R"("})", expiresAt, 600);
    c.ticket = std::move(ticket);
    c.containerId = "c1";
    c.networkGeneration = containers->gen;
    c.tags = {{"tag-" + routeId.substr(0, 1), routeId}};
    if (manual) {
      for (const auto& r : containers->snap->routes()) {
        if (r.routeId() == routeId) c.selectedRoute = r;
      }
    }
    return c;
  }

  // Connected through the manual route A ("manual"); auto would take route B ("auto"), and
  // the probe runner finds route A failing.
  void connectManualRouteA() {
    containers->useSnapshot({routeDoc(kRouteA), routeDoc(kRouteB)});
    containers->onConnect = [this](const RouteContainers::ConnectOptions& o) {
      if (o.selected) return connection(o.selected->routeId(), kNowS + 86400, true, "manual");
      return connection(kRouteB, kNowS + 86400, false, "auto");
    };
    runner->rows = {{{"tag", "tag-a"}, {"ok", false}}};
    makeWithContainers();
    home->setAdvancedMode(true);
    toggle();
  }

  // Route A's traffic for `ms`, one frame a second: it sends 100 bytes more every second and
  // has received `rxA` in all.
  void trafficOnRouteA(int64_t ms) {
    for (int64_t t = 0; t < ms; t += 1000) {
      txA += 100;
      vpn.frame = nlohmann::json{
          {"epoch", "e1"}, {"routes", {{{"tag", "tag-a"}, {"rxBytes", rxA}, {"txBytes", txA}}}}};
      clock.advance(1000);
    }
  }

  std::shared_ptr<FakeContainers> containers;
  std::shared_ptr<ScriptedRunner> runner;
  int64_t txA = 1000;
  int64_t rxA = 10;
};

TEST_F(HomeUpkeep, AConnectGoesThroughTheContainerAndNotesEveryStep) {
  containers->useSnapshot({routeDoc(kRouteA)});
  containers->onConnect = [this](const auto&) { return connection(kRouteA, kNowS + 86400); };
  makeWithContainers();
  toggle();
  EXPECT_EQ(home->status(), AutoStatus::connected);
  ASSERT_TRUE(home->containerConnection());
  EXPECT_EQ(home->containerConnection()->ticket, "t1");
  EXPECT_EQ(containers->notes, (std::vector<std::string>{"begin", "profile_requested",
                                                         "profile_remote", "engine_started"}));
  ASSERT_FALSE(containers->connects.empty());
  EXPECT_EQ(containers->connects.back().attemptId, "attempt-1");
}

TEST_F(HomeUpkeep, UnsupportedContainersFetchThePlainProfileWithoutAskingForOne) {
  containers->sup = ContainersSupported::no;
  makeWithContainers();
  toggle();
  EXPECT_EQ(home->status(), AutoStatus::connected);
  EXPECT_FALSE(home->containerConnection());
  EXPECT_EQ(containers->notes,
            (std::vector<std::string>{"begin", "profile_remote", "engine_started"}));
}

TEST_F(HomeUpkeep, ACancelDuringGettingSettingsLeavesCancelledAsTheLastNote) {
  containers->sup = ContainersSupported::no;
  makeWithContainers();
  fetchGate.emplace();
  toggle();
  toggle(true);
  fetchGate->complete({});
  clock.runPending();
  ASSERT_FALSE(containers->notes.empty());
  EXPECT_EQ(containers->notes.back(), "cancelled");
  for (const auto& n : containers->notes) EXPECT_EQ(n.rfind("failed", 0), std::string::npos);
}

TEST_F(HomeUpkeep, AFailedStartIsNotedWithItsKind) {
  containers->sup = ContainersSupported::no;
  makeWithContainers();
  vpn.startError = std::make_exception_ptr(VpnPlatformError("permission"));
  toggle();
  EXPECT_EQ(containers->notes.back(), "failed:permission");
}

TEST_F(HomeUpkeep, AnAdvancedConnectEndingOnThePlainProfileSaysSo) {
  containers->useSnapshot({routeDoc(kRouteA)});
  makeWithContainers();
  home->setAdvancedMode(true);
  toggle();
  EXPECT_EQ(home->status(), AutoStatus::connected);
  EXPECT_EQ(snacks, std::vector<std::string>{
                        "The selected server is unavailable. Auto mode is connected."});
}

TEST_F(HomeUpkeep, FailedRenewalsBackOffOneTwoFourEightThenFifteenMinutes) {
  containers->useSnapshot({routeDoc(kRouteA)});
  bool renewals = false;
  containers->onConnect = [&](const auto&) -> std::optional<ContainerConnection> {
    if (renewals) return std::nullopt;
    return connection(kRouteA, kNowS + 86400);
  };
  makeWithContainers();
  toggle();
  ASSERT_TRUE(home->containerConnection());
  renewals = true;
  // The first renewal comes with the container profile's refresh interval (600 s).
  const size_t first = containers->connects.size();
  clock.advance(600 * 1000);
  ASSERT_EQ(containers->connects.size(), first + 1);
  EXPECT_EQ(containers->connects.back().keep, std::vector<std::string>{kRouteA});
  for (int minutes : {1, 2, 4, 8, 15, 15}) {
    SCOPED_TRACE(minutes);
    const size_t before = containers->connects.size();
    clock.advance(minutes * 60000 - 1);
    EXPECT_EQ(containers->connects.size(), before);
    clock.advance(1);
    EXPECT_EQ(containers->connects.size(), before + 1);
  }
  // The running connection stayed throughout.
  EXPECT_EQ(home->containerConnection()->ticket, "t1");
  EXPECT_EQ(vpn.starts.size(), 1u);

  // A new connect starts counting afresh.
  ASSERT_GT(home->renewalFailures(), 0);
  toggle();
  ASSERT_EQ(home->status(), AutoStatus::disconnected);
  toggle();
  EXPECT_EQ(home->status(), AutoStatus::connected);
  EXPECT_EQ(home->renewalFailures(), 0);
}

TEST_F(HomeUpkeep, ThreeProbeRoutesAreProbedInTurnOncePerMinute) {
  containers->useSnapshot({routeDoc(kRouteA), routeDoc(kRouteB, false), routeDoc(kRouteC)},
                          {kRouteA, kRouteB, kRouteC});
  containers->onConnect =
      [this](const RouteContainers::ConnectOptions& o) -> std::optional<ContainerConnection> {
    if (!o.probe) return std::nullopt;
    return connection(*o.probe, std::nullopt, false, "probe");
  };
  runner->rows = {{{"tag", "tag-a"}, {"ok", true}, {"bytes", 32768}, {"ms", 80}},
                  {{"tag", "tag-b"}, {"ok", true}, {"bytes", 32767}, {"ms", 90}},
                  {{"tag", "tag-c"}, {"ok", false}, {"bytes", 0}}};
  makeWithContainers();
  auto probed = [&] {
    std::vector<std::string> out;
    for (const auto& c : containers->confirms) out.push_back(c.routeId);
    return out;
  };
  // Polls start at most every 5 s on the 2-second tick: the fourth probe is due at 180 s and
  // starts with the poll just after.
  clock.advance(3 * 60000 + 6000);
  EXPECT_EQ(probed(), (std::vector<std::string>{kRouteA, kRouteB, kRouteC, kRouteA}));
  ASSERT_GE(containers->confirms.size(), 3u);
  EXPECT_EQ(containers->confirms[0].probePassed, true);
  EXPECT_EQ(containers->confirms[0].latency, 80);
  // 32767 bytes is a failed probe.
  EXPECT_EQ(containers->confirms[1].probePassed, false);
  EXPECT_EQ(containers->confirms[2].probePassed, false);
  // An accepted outcome starts the cycle again at the first route.
  containers->confirmAnswer = true;
  clock.advance(60000);  // B, accepted
  clock.advance(60000);
  const auto all = probed();
  EXPECT_EQ(all[all.size() - 2], kRouteB);
  EXPECT_EQ(all.back(), kRouteA);
}

TEST_F(HomeUpkeep, ARoutesFirstTrafficIsConfirmedWithItsLatency) {
  containers->useSnapshot({routeDoc(kRouteA)});
  containers->onConnect = [this](const auto&) { return connection(kRouteA, kNowS + 86400); };
  makeWithContainers();
  auto frame = [](int64_t rx, int64_t tx) {
    return nlohmann::json{{"epoch", "e1"},
                          {"routes", {{{"tag", "tag-a"}, {"rxBytes", rx}, {"txBytes", tx}}}}};
  };
  vpn.frame = frame(0, 0);
  clock.advance(5000);  // the connection starts after the screen
  toggle();
  clock.advance(2000);
  EXPECT_TRUE(containers->confirms.empty());
  vpn.frame = frame(5000, 300);
  clock.advance(1000);
  ASSERT_EQ(containers->confirms.size(), 1u);
  EXPECT_EQ(containers->confirms[0].routeId, kRouteA);
  EXPECT_EQ(containers->confirms[0].latency, 3000);
}

// A probe that passes on a route the service then confirms moves an unconfirmed connection
// onto that route.
TEST_F(HomeUpkeep, ANewlyConfirmedRouteTakesOver) {
  containers->useSnapshot({routeDoc(kRouteB, false), routeDoc(kRouteC, false)}, {kRouteC});
  containers->onConnect =
      [this](const RouteContainers::ConnectOptions& o) -> std::optional<ContainerConnection> {
    if (o.probe) return connection(*o.probe, std::nullopt, false, "probe");
    if (containers->snap->confirmedGenerationOf(kRouteC)) {
      return connection(kRouteC, kNowS + 86400, false, "t-c");
    }
    return connection(kRouteB, kNowS + 86400, false, "t-b");
  };
  containers->onSnapshot = [this] {
    if (containers->confirmAnswer) {
      containers->useSnapshot({routeDoc(kRouteB, false), routeDoc(kRouteC)}, {kRouteC});
    }
  };
  runner->rows = {{{"tag", "tag-c"}, {"ok", true}, {"bytes", 32768}, {"ms", 50}}};
  makeWithContainers();
  toggle();
  ASSERT_EQ(home->containerConnection()->ticket, "t-b");
  containers->confirmAnswer = true;
  clock.advance(66000);
  ASSERT_TRUE(home->containerConnection());
  EXPECT_EQ(home->containerConnection()->ticket, "t-c");
  EXPECT_TRUE(vpn.starts.back().second);
  EXPECT_EQ(home->status(), AutoStatus::connected);
  EXPECT_FALSE(home->busy());
}

TEST_F(HomeUpkeep, ASnapshotDenialOfThePollIsShownWithoutARetry) {
  containers->useSnapshot({routeDoc(kRouteA)});
  containers->denial = std::make_exception_ptr(AutoAccessError("Service busy"));
  fetchGate.emplace();  // the access refresh of the first frame stays out of the way
  makeWithContainers();
  ASSERT_TRUE(home->failure());
  EXPECT_EQ(home->failure()->message(), "Service busy");
  EXPECT_FALSE(home->failure()->retry);
  fetchGate->complete({});
  clock.runPending();
}

TEST_F(HomeUpkeep, AStopHandsTheLastFrameToTheTelemetry) {
  containers->useSnapshot({routeDoc(kRouteA)});
  containers->onConnect = [this](const auto&) { return connection(kRouteA, kNowS + 86400); };
  makeWithContainers();
  toggle();
  ASSERT_TRUE(home->containerConnection());
  vpn.frame = nlohmann::json{{"epoch", "e-last"}, {"routes", nlohmann::json::array()}};
  toggle();
  EXPECT_EQ(home->status(), AutoStatus::disconnected);
  ASSERT_FALSE(containers->telemetryFrames.empty());
  EXPECT_EQ(containers->telemetryFrames.back().first["epoch"], "e-last");
  EXPECT_TRUE(containers->telemetryFrames.back().second);
}

TEST_F(HomeUpkeep, UnsupportedContainersAreAskedForASnapshotOnlyOnceAnHour) {
  containers->sup = ContainersSupported::no;
  makeWithContainers();
  const int first = containers->snapshotFetches;
  clock.advance(3600 * 1000 - 2000);
  EXPECT_EQ(containers->snapshotFetches, first);
  clock.advance(2000);
  EXPECT_EQ(containers->snapshotFetches, first + 1);
}

TEST_F(HomeUpkeep, AManualRouteSwitchToAProfileWithAnExpiryWorks) {
  containers->useSnapshot({routeDoc(kRouteA), routeDoc(kRouteB)});
  containers->onConnect = [this](const RouteContainers::ConnectOptions& o) {
    const std::string id = o.selected ? o.selected->routeId() : kRouteA;
    return connection(id, kNowS + 3600, o.selected.has_value(), "t-" + id.substr(0, 1));
  };
  makeWithContainers();
  toggle();
  ASSERT_EQ(home->containerConnection()->ticket, "t-a");
  spawn(home->selectAdvancedRoute(containers, containers->snap->routes()[1], containers->gen,
                                  kRevision),
        "select advanced route");
  clock.runPending();
  EXPECT_TRUE(snacks.empty());
  ASSERT_TRUE(home->containerConnection());
  EXPECT_EQ(home->containerConnection()->ticket, "t-b");
  EXPECT_EQ(vpn.starts.back().second, true);
  EXPECT_EQ(containers->selects, std::vector<std::string>{kRouteB});
  EXPECT_FALSE(home->busy());
  EXPECT_FALSE(home->pendingRouteSwitch());
}

TEST_F(HomeUpkeep, AFailedRouteSwitchKeepsThePreviousConnection) {
  containers->useSnapshot({routeDoc(kRouteA), routeDoc(kRouteB)});
  containers->onConnect = [this](const RouteContainers::ConnectOptions& o) {
    if (o.selected) return connection(o.selected->routeId(), kNowS, true, "expired");
    return connection(kRouteA, kNowS + 3600, false, "t-a");
  };
  makeWithContainers();
  toggle();
  const size_t starts = vpn.starts.size();
  spawn(home->selectAdvancedRoute(containers, containers->snap->routes()[1], containers->gen,
                                  kRevision),
        "select advanced route");
  clock.runPending();
  EXPECT_EQ(snacks, std::vector<std::string>{"Could not switch servers. Try again."});
  EXPECT_EQ(vpn.starts.size(), starts);
  EXPECT_EQ(home->containerConnection()->ticket, "t-a");
}

// The container connection's renewal comes due while a route switch holds the screen; the
// switch then fails and leaves nothing armed of its own. The renewal runs once the switch ends
// and the refresh stays armed after it.
TEST_F(HomeUpkeep, ARenewalDueDuringAFailedRouteSwitchRunsWhenTheSwitchEnds) {
  containers->useSnapshot({routeDoc(kRouteA), routeDoc(kRouteB)});
  containers->onConnect = [this](const RouteContainers::ConnectOptions& o) {
    if (o.selected) return connection(o.selected->routeId(), kNowS + 86400, true, "t-b");
    return connection(kRouteA, kNowS + 86400, false, "t-a");
  };
  makeWithContainers();
  toggle();
  ASSERT_EQ(home->containerConnection()->ticket, "t-a");
  ASSERT_TRUE(home->accessRefreshPending());
  const size_t connects = containers->connects.size();
  const int fetched = fetches;

  // The switch's start hangs past the renewal's time (600 s), then fails.
  vpn.startGate.emplace();
  spawn(home->selectAdvancedRoute(containers, containers->snap->routes()[1], containers->gen,
                                  kRevision),
        "select advanced route");
  clock.advance(700 * 1000);
  ASSERT_TRUE(home->busy());
  vpn.startGate->fail(std::make_exception_ptr(VpnPlatformError("engine_core")));
  vpn.startGate.reset();
  clock.runPending();
  EXPECT_EQ(snacks, std::vector<std::string>{"Could not switch servers. Try again."});
  EXPECT_FALSE(home->busy());

  // The due renewal ran at once: through the container, keeping the running route.
  ASSERT_EQ(containers->connects.size(), connects + 2);
  EXPECT_EQ(containers->connects.back().keep, std::vector<std::string>{kRouteA});
  EXPECT_EQ(home->containerConnection()->ticket, "t-a");
  EXPECT_EQ(fetches, fetched);
  EXPECT_TRUE(home->accessRefreshPending());
  // And it goes on with the renewed profile's interval.
  clock.advance(3 * 3600 * 1000);
  EXPECT_GE(containers->connects.size(), connects + 2 + 3 * 6);
  EXPECT_TRUE(home->accessRefreshPending());
}

// Whatever busy step holds the screen when the refresh comes due (connect, cancel, stop,
// hand-over, route switch), a refresh follows within minutes of its end.
TEST_F(HomeUpkeep, ARefreshDueDuringAnyBusyStepFollowsItsEnd) {
  struct Case {
    const char* name;
    // Starts the step and holds it; the refresh comes due (at 600 s) while it holds.
    std::function<void()> hold;
    // Lets the step end.
    std::function<void()> release;
  };
  auto selectB = [this] {
    spawn(home->selectAdvancedRoute(containers, containers->snap->routes()[1], containers->gen,
                                    kRevision),
          "select advanced route");
    clock.runPending();
  };
  auto failStart = [this] {
    vpn.startGate->fail(std::make_exception_ptr(VpnPlatformError("engine_core")));
    vpn.startGate.reset();
  };
  auto passStart = [this] {
    vpn.startGate->complete({});
    vpn.startGate.reset();
  };
  const Case cases[] = {
      {"failed route switch",
       [&] {
         vpn.startGate.emplace();
         selectB();
       },
       failStart},
      {"route switch",
       [&] {
         vpn.startGate.emplace();
         selectB();
       },
       passStart},
      {"hand-over that fails to start",
       [&] {
         vpn.startGate.emplace();
         containers->gen = 2;
         containers->changed.emit();
         clock.advance(7000);
       },
       failStart},
      {"stop",
       [&] {
         vpn.stopGate.emplace();
         toggle();
       },
       [&] {
         vpn.stopGate->complete({});
         vpn.stopGate.reset();
       }},
      {"connect, then cancel",
       [&] {
         toggle();
         vpn.startGate.emplace();
         toggle();
       },
       [&] {
         toggle(true);
         vpn.startGate.reset();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    vpn.current = AutoStatus::disconnected;
    containers->useSnapshot({routeDoc(kRouteA), routeDoc(kRouteB)});
    containers->onConnect = [this](const RouteContainers::ConnectOptions& o) {
      const std::string id = o.selected ? o.selected->routeId() : kRouteA;
      return connection(id, kNowS + 86400, o.selected.has_value(), "t-" + id.substr(0, 1));
    };
    makeWithContainers();
    toggle();
    ASSERT_TRUE(home->containerConnection());
    c.hold();
    clock.advance(700 * 1000);
    EXPECT_TRUE(home->busy());
    const size_t connects = containers->connects.size();
    const int fetched = fetches;
    c.release();
    clock.runPending();
    EXPECT_FALSE(home->busy());
    EXPECT_TRUE(home->accessRefreshPending());
    clock.advance(15 * 60 * 1000);
    EXPECT_GT(containers->connects.size() + static_cast<size_t>(fetches),
              connects + static_cast<size_t>(fetched));
  }
}

// Sign-out stops every timer of the screen, the 2-second container poll included.
TEST_F(HomeUpkeep, SignOutStopsThePollTimer) {
  makeWithContainers();
  ASSERT_NE(clock.nextDueMs(), -1);
  spawn(home->signOut(), "sign out");
  clock.runPending();
  EXPECT_EQ(signOuts, 1);
  EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST_F(HomeUpkeep, TappingTheConnectedRouteOrAStaleSnapshotDoesNothing) {
  containers->useSnapshot({routeDoc(kRouteA)});
  containers->onConnect = [this](const RouteContainers::ConnectOptions& o) {
    return connection(kRouteA, kNowS + 3600, o.selected.has_value());
  };
  makeWithContainers();
  home->setAdvancedMode(true);
  toggle();
  ASSERT_TRUE(home->containerConnection()->selectedRoute);
  const auto g = home->generation();
  spawn(home->selectAdvancedRoute(containers, containers->snap->routes()[0], containers->gen,
                                  kRevision),
        "select advanced route");
  clock.runPending();
  EXPECT_EQ(home->generation(), g);
  spawn(home->selectAdvancedRoute(containers, containers->snap->routes()[0], containers->gen,
                                  hex24('f')),
        "select advanced route");
  clock.runPending();
  EXPECT_EQ(home->generation(), g);
}

// A connection made on a network that has since changed is handed over on the next poll.
TEST_F(HomeUpkeep, AStaleConnectionIsHandedOverOnTheNextPoll) {
  struct Case {
    const char* name;
    bool manual;
    bool freshConnection;
    // The ticket after the hand-over; none: the plain profile runs.
    std::optional<std::string> ticket;
    bool fallbackSnack;
  };
  const Case cases[] = {
      {"auto", false, true, "t2", false},
      {"manual", true, true, "t2", false},
      {"manual without a container connection", true, false, std::nullopt, true},
      {"auto without a container connection", false, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    vpn.current = AutoStatus::disconnected;
    containers->useSnapshot({routeDoc(kRouteA)});
    bool handedOver = false;
    containers->onConnect =
        [&, c](const RouteContainers::ConnectOptions& o) -> std::optional<ContainerConnection> {
      if (!handedOver) return connection(kRouteA, kNowS + 86400, o.selected.has_value(), "t1");
      if (!c.freshConnection) return std::nullopt;
      return connection(kRouteA, kNowS + 86400, o.selected.has_value(), "t2");
    };
    makeWithContainers();
    home->setAdvancedMode(c.manual);
    toggle();
    ASSERT_TRUE(home->containerConnection());
    ASSERT_EQ(home->containerConnection()->networkGeneration, 1u);
    snacks.clear();
    const size_t connects = containers->connects.size();
    const size_t starts = vpn.starts.size();

    handedOver = true;
    containers->gen = 2;
    containers->changed.emit();
    clock.advance(7000);

    ASSERT_GT(containers->connects.size(), connects);
    // A manual route asks the containers for the same route on the new network.
    const auto& asked = containers->connects[connects];
    EXPECT_EQ(asked.selected.has_value(), c.manual);
    if (asked.selected) {
      EXPECT_EQ(asked.selected->routeId(), kRouteA);
    }
    ASSERT_EQ(vpn.starts.size(), starts + 1);
    // The hand-over only replaces a running tunnel.
    EXPECT_TRUE(vpn.starts.back().second);
    if (c.ticket) {
      ASSERT_TRUE(home->containerConnection());
      EXPECT_EQ(home->containerConnection()->ticket, *c.ticket);
      EXPECT_EQ(home->containerConnection()->networkGeneration, 2u);
    } else {
      EXPECT_FALSE(home->containerConnection());
      EXPECT_EQ(vpn.starts.back().first, profile.profile());
    }
    EXPECT_EQ(snacks.empty(), !c.fallbackSnack);
    EXPECT_EQ(home->status(), AutoStatus::connected);
    EXPECT_FALSE(home->busy());
    EXPECT_FALSE(home->failure());
  }
}

// Without a network the stored lease connects; it serves a mobile network only, so the tunnel
// goes once the network beneath it is no longer mobile.
TEST_F(HomeUpkeep, TheOfflineLeaseConnectsWithoutANetworkAndStopsOffMobile) {
  containers->useSnapshot({routeDoc(kRouteA)});
  containers->transportName = "cellular";
  containers->onOffline = [](bool afterNetworkError) -> std::optional<AutoProfile> {
    if (!afterNetworkError) return std::nullopt;
    return test::makeProfile(R"({"lease":1})", kNowS + 86400, 600);
  };
  fetchError = std::make_exception_ptr(net::HttpError(net::HttpErrorKind::connectionError, "x"));
  makeWithContainers();
  toggle();
  EXPECT_EQ(containers->offlineAsks, (std::vector<bool>{false, true}));
  ASSERT_EQ(vpn.starts.size(), 1u);
  EXPECT_EQ(vpn.starts[0].first, R"({"lease":1})");
  EXPECT_EQ(home->status(), AutoStatus::connected);
  EXPECT_FALSE(home->failure());
  EXPECT_FALSE(home->containerConnection());
  EXPECT_EQ(containers->notes, (std::vector<std::string>{"begin", "profile_requested",
                                                         "profile_cached", "engine_started"}));
  EXPECT_EQ(containers->leasesRemembered, std::vector<std::string>{R"({"lease":1})"});

  // Still on the mobile network: the lease runs on.
  clock.advance(20000);
  EXPECT_EQ(vpn.stops, 0);
  containers->transportName = "wifi";
  clock.advance(7000);
  EXPECT_EQ(vpn.stops, 1);
  EXPECT_EQ(home->status(), AutoStatus::disconnected);
  EXPECT_FALSE(home->failure());
  // Once stopped it is not stopped again.
  clock.advance(20000);
  EXPECT_EQ(vpn.stops, 1);
}

TEST_F(HomeUpkeep, ALeaseFromAnotherNetworkIsNotStarted) {
  containers->useSnapshot({routeDoc(kRouteA)});
  containers->transportName = "cellular";
  containers->onOffline = [this](bool afterNetworkError) -> std::optional<AutoProfile> {
    if (!afterNetworkError) return std::nullopt;
    containers->gen = 2;  // the network changed while the lease was read
    return test::makeProfile(R"({"lease":1})", kNowS + 86400, 600);
  };
  fetchError = std::make_exception_ptr(net::HttpError(net::HttpErrorKind::connectionError, "x"));
  makeWithContainers();
  toggle();
  EXPECT_TRUE(vpn.starts.empty());
  ASSERT_TRUE(home->failure());
  EXPECT_EQ(home->failure()->message(), "Network changed");
  EXPECT_EQ(home->status(), AutoStatus::disconnected);
}

// A renewal whose new profile does not start keeps the running connection, records and
// reports the failure the first time only, and backs off.
TEST_F(HomeUpkeep, TheFirstFailedRenewalIsReportedOnceAndTheConnectionStays) {
  containers->useSnapshot({routeDoc(kRouteA)});
  int renewal = 0;
  containers->onConnect = [&](const auto&) -> std::optional<ContainerConnection> {
    return connection(kRouteA, kNowS + 86400, false, "t" + std::to_string(++renewal));
  };
  makeWithContainers();
  toggle();
  ASSERT_EQ(home->containerConnection()->ticket, "t1");
  vpn.startError = std::make_exception_ptr(VpnPlatformError("ENGINE_CORE_DNS"));

  clock.advance(600 * 1000);
  EXPECT_EQ(home->renewalFailures(), 1);
  EXPECT_EQ(reported, std::vector<std::string>{"ENGINE_CORE_DNS"});
  EXPECT_EQ(containers->failuresSaved, std::vector<std::string>{kRouteA});
  EXPECT_FALSE(home->failure());
  EXPECT_EQ(home->status(), AutoStatus::connected);
  EXPECT_EQ(home->containerConnection()->ticket, "t1");

  // The second failure, a minute later, is neither reported nor recorded again.
  clock.advance(60000);
  EXPECT_EQ(home->renewalFailures(), 2);
  EXPECT_EQ(reported.size(), 1u);
  EXPECT_EQ(containers->failuresSaved.size(), 1u);
  EXPECT_FALSE(home->failure());

  // Two minutes on the renewal starts and the count resets.
  vpn.startError = nullptr;
  clock.advance(120000);
  EXPECT_EQ(home->renewalFailures(), 0);
  EXPECT_EQ(home->containerConnection()->ticket, "t4");
  EXPECT_FALSE(home->failure());
}

// A manual route that sends without receiving is checked once a minute; the second failed
// check in a row reports the route and moves the tunnel to another confirmed route.
TEST_F(HomeUpkeep, AManualRouteFailingTwoHealthChecksFallsBackToAuto) {
  connectManualRouteA();
  ASSERT_TRUE(home->containerConnection()->selectedRoute);
  ASSERT_EQ(home->containerConnection()->selectedRoute->routeId(), kRouteA);
  snacks.clear();

  // Sending without receiving: the tx counter grows every second, rx stays.
  trafficOnRouteA(59000);
  EXPECT_TRUE(runner->tags.empty());
  trafficOnRouteA(3000);
  EXPECT_EQ(runner->tags, std::vector<std::string>{"tag-a"});
  // One failed check is not enough.
  EXPECT_TRUE(containers->confirms.empty());
  EXPECT_EQ(home->containerConnection()->ticket, "manual");

  trafficOnRouteA(60000);
  EXPECT_EQ(runner->tags.size(), 2u);
  ASSERT_EQ(containers->confirms.size(), 1u);
  EXPECT_EQ(containers->confirms[0].routeId, kRouteA);
  EXPECT_TRUE(containers->confirms[0].routeFailed);
  ASSERT_TRUE(home->containerConnection());
  EXPECT_EQ(home->containerConnection()->ticket, "auto");
  EXPECT_FALSE(home->containerConnection()->selectedRoute);
  EXPECT_EQ(snacks, std::vector<std::string>{
                        "The selected server is unavailable. Auto mode is connected."});
  EXPECT_EQ(home->status(), AutoStatus::connected);
  EXPECT_FALSE(home->failure());
}

// The move off a failed manual route is no renewal: its failure is shown, not backed off.
TEST_F(HomeUpkeep, AFailedMoveOffAFailingManualRouteShowsItsFailure) {
  connectManualRouteA();
  trafficOnRouteA(62000);
  ASSERT_EQ(runner->tags.size(), 1u);
  vpn.startError = std::make_exception_ptr(VpnPlatformError("engine_core"));
  trafficOnRouteA(60000);
  ASSERT_EQ(containers->confirms.size(), 1u);
  ASSERT_TRUE(home->failure());
  EXPECT_EQ(home->failure()->code, "engine_core");
  EXPECT_EQ(home->renewalFailures(), 0);
}

// A received byte in between resets the count of failed checks.
TEST_F(HomeUpkeep, AManualRouteThatReceivesBetweenChecksIsKept) {
  connectManualRouteA();
  trafficOnRouteA(62000);
  ASSERT_EQ(runner->tags.size(), 1u);
  rxA += 50;
  trafficOnRouteA(1000);
  trafficOnRouteA(62000);
  EXPECT_EQ(runner->tags.size(), 2u);
  EXPECT_TRUE(containers->confirms.empty());
  EXPECT_EQ(home->containerConnection()->ticket, "manual");
}

}  // namespace
}  // namespace vesk
