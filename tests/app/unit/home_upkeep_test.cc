// The home screen with route containers: connect through a container, renewal back-off, the
// probe cycle, the manual route switch and the poll's throttles. The containers are a fake at
// the seam; snapshots are decoded from service documents.

#include <gtest/gtest.h>

#include "app/fake_home_containers.h"
#include "app/home_fixture.h"
#include "core/i18n/app_lang.h"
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

  std::shared_ptr<FakeContainers> containers;
  std::shared_ptr<ScriptedRunner> runner;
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
                                  kRevision));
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
                                  kRevision));
  clock.runPending();
  EXPECT_EQ(snacks, std::vector<std::string>{"Could not switch servers. Try again."});
  EXPECT_EQ(vpn.starts.size(), starts);
  EXPECT_EQ(home->containerConnection()->ticket, "t-a");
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
                                  kRevision));
  clock.runPending();
  EXPECT_EQ(home->generation(), g);
  spawn(home->selectAdvancedRoute(containers, containers->snap->routes()[0], containers->gen,
                                  hex24('f')));
  clock.runPending();
  EXPECT_EQ(home->generation(), g);
}

}  // namespace
}  // namespace vesk
