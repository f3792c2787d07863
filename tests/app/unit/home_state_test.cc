// The home screen's state machine: acceptance of requests, the failure table, the access
// refresh timer, generation races and the commands from the tray, the sign-out button and
// notice taps. Everything on a virtual clock with fakes at the seams.

#include <gtest/gtest.h>

#include "app/home_fixture.h"
#include "core/async/time.h"
#include "core/i18n/app_lang.h"
#include "core/net/http_types.h"
#include "features/android_auto/connection/auto_access_error.h"

namespace vesk {

struct AppLangTestAccess {
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

namespace {

using test::HomeFixture;

// There is no matching TearDown for the language, so a test that switches it relies on the next
// SetUp or sets English back itself.
class HomeState : public HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    AppLangTestAccess::set(AppLang::en);
  }
};

// --- reads and the first frame ---

TEST_F(HomeState, FirstFrameReadsStatusFetchesAccessAndArmsTheRefresh) {
  make();
  EXPECT_EQ(home->status(), AutoStatus::disconnected);
  EXPECT_EQ(fetches, 1);
  // npos means the word is absent: by the end of the first frame the "Checking" text has given way
  // to a real term.
  EXPECT_EQ(home->termLabel().find("Checking"), std::string::npos);
  EXPECT_TRUE(home->accessRefreshPending());
  // The tray is the screen's: bound with both hooks and fed the status.
  EXPECT_TRUE(tray.isHome(home.get()));
  EXPECT_TRUE(tray.commandHook());
  EXPECT_EQ(tray.status(), AutoStatus::disconnected);
  // Disposal must also clear the tray, or it would go on showing the status of a screen that is
  // gone.
  home->dispose();
  EXPECT_FALSE(tray.home());
  EXPECT_EQ(tray.status(), std::nullopt);
}

TEST_F(HomeState, AStatusReadSlowerThanFiveSecondsMakesTheStatusUnknownWithoutAFailure) {
  make();
  // The gate is set after make, so the first status read has passed and later ones wait. The tick
  // at 1000 ms starts a read that gives up at 6000: at 5999 the old status still stands, one
  // millisecond later it is unknown.
  vpn.statusGate.emplace();
  clock.advance(1000);  // the 1-second tick reads
  clock.advance(4999);
  EXPECT_EQ(home->status(), AutoStatus::disconnected);
  clock.advance(1);
  EXPECT_EQ(home->status(), std::nullopt);
  EXPECT_FALSE(home->failure());
  // The reads still waiting end here, so no suspended read outlives the test.
  vpn.statusGate->complete(AutoStatus::disconnected);
}

TEST_F(HomeState, FreedMemoryIsHandedBackOnceEightSecondsAfterTheStart) {
  make();
  clock.advance(7999);
  EXPECT_EQ(releases, 0);
  clock.advance(1);
  EXPECT_EQ(releases, 1);
  // Another minute without a second release shows a single shot and not a repeating timer.
  clock.advance(60000);
  EXPECT_EQ(releases, 1);
  home->dispose();

  // A screen left before it settles hands nothing back.
  releases = 0;
  make();
  clock.advance(7999);
  home->dispose();
  clock.advance(1);
  EXPECT_EQ(releases, 0);
}

TEST_F(HomeState, TheStoredSimpleLayoutIsReadAtCreation) {
  // The value has to be stored before make, because a screen that already exists would not pick it
  // up here.
  prefs.setBool("dovi_granny_mode", true);
  make();
  EXPECT_TRUE(home->simpleLayout());
}

TEST_F(HomeState, TurningTheSimpleLayoutOnTurnsTheAdvancedModeOffAndStoresBoth) {
  make();
  home->setAdvancedMode(true);
  home->setGrannyMode(true);
  EXPECT_TRUE(home->simpleLayout());
  EXPECT_FALSE(home->advancedMode());
  EXPECT_EQ(prefs.getBool("dovi_granny_mode"), true);
  // This key ends in 7, the account of the screen, while the simple layout's key carries no
  // account number.
  EXPECT_EQ(prefs.getBool("dovi_advanced_7"), false);
}

// --- the connect flow ---

TEST_F(HomeState, AConnectEndsConnectedWithoutFailureAndWithARefreshArmed) {
  make();
  // Set after make, the gate holds the connect's fetch and not the first frame's. The flow stays
  // in its getting-settings phase until the gate is completed, which is what makes the checks
  // below possible.
  fetchGate.emplace();
  toggle();
  EXPECT_EQ(home->status(), AutoStatus::connecting);
  EXPECT_TRUE(home->gettingSettings());
  EXPECT_TRUE(home->busy());
  EXPECT_EQ(tray.status(), AutoStatus::connecting);
  fetchGate->complete({});
  clock.runPending();
  EXPECT_EQ(home->status(), AutoStatus::connected);
  EXPECT_FALSE(home->busy());
  EXPECT_FALSE(home->gettingSettings());
  EXPECT_FALSE(home->failure());
  ASSERT_EQ(vpn.starts.size(), 1u);
  // The second value tells a fresh start, false, from a move of a running tunnel, which
  // ARefreshWhileConnectedMovesTheRunningTunnel expects as true.
  EXPECT_FALSE(vpn.starts[0].second);
  EXPECT_EQ(home->profileInUse()->profile(), profile.profile());
  EXPECT_EQ(home->attemptId(), "attempt-1");
  EXPECT_EQ(newConnections, 1);
  EXPECT_EQ(manualChanges, 1);
  EXPECT_TRUE(home->accessRefreshPending());
}

TEST_F(HomeState, TrafficFramesOfTheDirectoryInUseReachLoadLearning) {
  make();
  toggle();
  // This frame names no route revision and is passed on; the next one names a different revision
  // and leaves the count at one. The one-second tick picks the frames up, hence the advance before
  // each check.
  vpn.frame = nlohmann::json{{"epoch", "e1"}, {"stats", nlohmann::json::object()}};
  clock.advance(1000);
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0].first, 7);
  // A frame of another route revision is not learned from.
  vpn.frame = nlohmann::json{{"epoch", "e1"}, {"routeRevision", "aaaaaaaaaaaaaaaaaaaaaaaa"}};
  clock.advance(1000);
  EXPECT_EQ(observed.size(), 1u);
}

TEST_F(HomeState, AProfileThatHasExpiredIsNeverStarted) {
  // The expiry lies one second in the past while the fetch itself succeeds, so what is tested is
  // the check between the fetch and the start.
  profile = test::makeProfile("{}", kNowS - 1, 7200);
  make();
  toggle();
  EXPECT_TRUE(vpn.starts.empty());
  EXPECT_EQ(home->status(), AutoStatus::disconnected);
  // The inactive error shows no message; the term says why.
  EXPECT_FALSE(home->failure());
  EXPECT_EQ(home->termLabel(), "Subscription inactive");
}

TEST_F(HomeState, AStopStopsTheVpnAndForgetsTheAttempt) {
  make();
  toggle();
  ASSERT_EQ(home->status(), AutoStatus::connected);
  toggle();
  EXPECT_EQ(vpn.stops, 1);
  EXPECT_EQ(home->status(), AutoStatus::disconnected);
  EXPECT_EQ(home->attemptId(), std::nullopt);
  EXPECT_EQ(home->profileInUse(), std::nullopt);
}

// Which requests are taken, against the shown status and the busy flag.
TEST_F(HomeState, ToggleAcceptance) {
  struct Case {
    const char* name;
    AutoStatus shown;
    bool cancel;
    bool accepted;
  };
  const Case cases[] = {
      {"plain request while disconnected connects", AutoStatus::disconnected, false, true},
      {"cancel while disconnected does nothing", AutoStatus::disconnected, true, false},
      {"plain request while connected stops", AutoStatus::connected, false, true},
      {"cancel while connected does nothing", AutoStatus::connected, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so the fake VPN is reset and a new screen is made for each. The
    // dispose at the end of a row unbinds the tray before the next screen takes it.
    vpn = {};
    vpn.current = c.shown;
    make();
    ASSERT_EQ(home->status(), c.shown);
    // A request that is taken moves the generation on and a refused one leaves it, so one
    // comparison tells acceptance for connects and stops alike.
    const auto before = home->generation();
    toggle(c.cancel);
    EXPECT_EQ(home->generation() != before, c.accepted);
    home->dispose();
  }
}

TEST_F(HomeState, RequestsWhileConnectingOrDisconnecting) {
  make();
  // The start gate keeps the status at connecting, and the stop gate further down keeps it at
  // disconnecting. Without them both phases would be over before the test could press again.
  vpn.startGate.emplace();
  toggle();
  ASSERT_EQ(home->status(), AutoStatus::connecting);
  auto g = home->generation();
  toggle();  // a plain request while connecting does nothing
  EXPECT_EQ(home->generation(), g);
  EXPECT_EQ(vpn.stops, 0);

  vpn.stopGate.emplace();
  toggle(true);  // the cancel
  EXPECT_EQ(home->status(), AutoStatus::disconnecting);
  g = home->generation();
  toggle();  // pressing while the stop runs does nothing
  toggle(true);
  EXPECT_EQ(home->generation(), g);
  vpn.stopGate->complete({});
  clock.runPending();
  EXPECT_EQ(home->status(), AutoStatus::disconnected);
}

// --- generation races ---

TEST_F(HomeState, ACancelDuringGettingSettingsEndsTheConnectSilently) {
  make();
  // While the fetch waits there is a flow to end but no tunnel yet, and the cancel falls into that
  // phase. The status is back at disconnected before the gate opens, so the cancel does not wait
  // for the fetch.
  fetchGate.emplace();
  toggle();
  ASSERT_TRUE(home->gettingSettings());
  toggle(true);
  EXPECT_EQ(home->status(), AutoStatus::disconnected);
  // The overtaken connect gets its profile late: nothing is started, nothing shown.
  fetchGate->complete({});
  clock.runPending();
  EXPECT_TRUE(vpn.starts.empty());
  EXPECT_FALSE(home->failure());
  EXPECT_FALSE(home->busy());
  EXPECT_EQ(home->status(), AutoStatus::disconnected);
}

TEST_F(HomeState, ALateConnectionCancelledOfAnOvertakenStartShowsNothing) {
  make();
  vpn.startGate.emplace();
  toggle();
  ASSERT_EQ(vpn.starts.size(), 1u);
  toggle(true);  // the stop fails the pending start with "Connection cancelled"
  clock.runPending();
  EXPECT_FALSE(home->failure());
  // The failed start belongs to a generation the cancel has replaced, so its error is neither
  // shown nor reported, unlike the platform errors of a current connect in the failure table.
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(home->status(), AutoStatus::disconnected);
}

TEST_F(HomeState, DisposalWithAStartPendingDropsEveryLateResult) {
  make();
  vpn.startGate.emplace();
  toggle();
  home->dispose();
  // A weak pointer lets the test see the end of the state without prolonging it. The pending count
  // of zero also shows that dispose left no timer armed: a two-hour refresh would still be waiting
  // after these 120 seconds.
  std::weak_ptr<AutoHomeState> weak = home;
  home.reset();
  vpn.startGate->complete({});
  clock.advance(120000);
  // The flow ran to its end on its own reference and let the state go.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(clock.pendingCount(), 0u);
}

// --- the failure table ---

TEST_F(HomeState, FailuresWhileConnecting) {
  // An empty message means that no failure is shown, and then the row's code and retry are not
  // compared. stops counts the stops made after the error is set up, and refreshMs is the wait
  // until the next access fetch.
  struct Case {
    const char* name;
    std::function<std::exception_ptr()> error;
    bool fromStart;  // the VPN start fails, else the profile fetch
    std::optional<std::string> message;
    std::optional<std::string> code;
    bool retry;
    std::vector<std::string> reported;
    int stops;
    int64_t refreshMs;
  };
  const Case cases[] = {
      {"transport",
       [] {
         return std::make_exception_ptr(net::HttpError(net::HttpErrorKind::connectionError, "x"));
       },
       false,
       "No connection to the server. Check your internet.",
       "profile_network",
       true,
       {},
       0,
       60000},
      {"inactive",
       [] {
         // The third argument is a delay in seconds: 120 comes back as a refresh after 120000 ms,
         // where the other rows get 60000. This error also stops the VPN once, although this
         // connect started nothing.
         return std::make_exception_ptr(
             AutoAccessError("Your subscription is inactive.", true, 120));
       },
       false,
       std::nullopt,
       std::nullopt,
       false,
       {},
       1,
       120000},
      {"401",
       [] {
         return std::make_exception_ptr(
             AutoAccessError("Couldn't check your access. Please try again."));
       },
       false,
       "Couldn't check your access. Please try again.",
       "profile_unavailable",
       true,
       {},
       0,
       60000},
      {"containers unavailable",
       [] { return std::make_exception_ptr(ContainerRoutesUnavailable()); },
       false,
       "No servers are currently available for this network.",
       "profile_unavailable",
       true,
       {},
       1,
       60000},
      {"permission in mixed case",
       [] { return std::make_exception_ptr(VpnPlatformError("Engine_Permission")); },
       true,
       "Allow the VPN connection in the system dialog.",
       "engine_permission",
       true,
       {"Engine_Permission"},
       0,
       60000},
      {"engine code in capitals",
       [] { return std::make_exception_ptr(VpnPlatformError("ENGINE_CORE_DNS")); },
       true,
       "Something went wrong. Please try again. (code: engine_core_dns)",
       "engine_core_dns",
       true,
       {"ENGINE_CORE_DNS"},
       0,
       60000},
      {"vpn",
       [] { return std::make_exception_ptr(VpnPlatformError("vpn")); },
       true,
       "Something went wrong. Please try again.",
       "vpn",
       true,
       {"vpn"},
       0,
       60000},
      {"state failure",
       [] { return std::make_exception_ptr(VpnStateError("Tunnel stopped")); },
       true,
       "Something went wrong. Please try again.",
       std::nullopt,
       true,
       {},
       0,
       60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vpn = {};
    reported.clear();
    // The first fetch of the new screen has to succeed, so an error or a gate left by the previous
    // row is removed before make.
    fetchError = nullptr;
    fetchGate.reset();
    make();
    fetchGate.emplace();
    toggle();
    // The connect is waiting at the gate while the error is put in place, so it strikes this flow
    // and not the first frame. A start error comes up after the fetch has gone through.
    vpn.startError = c.fromStart ? c.error() : nullptr;
    fetchError = c.fromStart ? nullptr : c.error();
    const int stopsBefore = vpn.stops;
    fetchGate->complete({});
    clock.runPending();
    EXPECT_EQ(home->status(), AutoStatus::disconnected);
    EXPECT_FALSE(home->busy());
    if (c.message) {
      ASSERT_TRUE(home->failure());
      EXPECT_EQ(home->failure()->message(), *c.message);
      // The code is in lower case while the report keeps the spelling thrown: Engine_Permission is
      // kept as engine_permission and reported unchanged. The permission code has its own text,
      // ENGINE_CORE_DNS gets the general text with the code attached, and plain vpn gets the
      // general text alone.
      EXPECT_EQ(home->failure()->code, c.code);
      EXPECT_EQ(home->failure()->retry, c.retry);
    } else {
      EXPECT_FALSE(home->failure());
    }
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(vpn.stops - stopsBefore, c.stops);
    // The next access refresh comes after the failure's delay.
    const int before = fetches;
    fetchError = nullptr;
    fetchGate.reset();
    // The clock has not been advanced since the failure, so the delay is measured whole: no fetch
    // one millisecond short of it and exactly one when it is reached.
    clock.advance(c.refreshMs - 1);
    EXPECT_EQ(fetches, before);
    clock.advance(1);
    EXPECT_EQ(fetches, before + 1);
    home->dispose();
  }
}

// A failure that stays on the screen with "Try again" is read in the language of the moment,
// as every other text is.
TEST_F(HomeState, AFailureWithTryAgainFollowsALanguageSwitch) {
  struct Case {
    const char* name;
    std::function<std::exception_ptr()> error;
    bool fromStart;
    const char* en;
    const char* ru;
  };
  const Case cases[] = {
      {"transport",
       [] {
         return std::make_exception_ptr(net::HttpError(net::HttpErrorKind::connectionError, "x"));
       },
       false, "No connection to the server. Check your internet.",
       "Нет связи с сервером. Проверьте интернет."},
      {"engine code", [] { return std::make_exception_ptr(VpnPlatformError("engine_core_dns")); },
       true, "Something went wrong. Please try again. (code: engine_core_dns)",
       "Что-то пошло не так. Попробуйте ещё раз. (код: engine_core_dns)"},
      {"permission", [] { return std::make_exception_ptr(VpnPlatformError("permission")); }, true,
       "Allow the VPN connection in the system dialog.",
       "Разрешите VPN-подключение в системном окне."},
      {"containers unavailable",
       [] { return std::make_exception_ptr(ContainerRoutesUnavailable()); }, false,
       "No servers are currently available for this network.",
       "Для этой сети сейчас нет доступных серверов."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calling the hooks by hand gives each row a fresh fixture. The pairs still match: the
    // framework's SetUp is closed by the first TearDown here, and the last SetUp by the
    // framework's own TearDown.
    TearDown();
    SetUp();
    vpn.startError = c.fromStart ? c.error() : nullptr;
    fetchError = c.fromStart ? nullptr : c.error();
    make();
    toggle();
    ASSERT_TRUE(home->failure());
    EXPECT_TRUE(home->failure()->retry);
    EXPECT_EQ(home->failure()->message(), c.en);
    // The failure is not created again, so message() has to build its text when it is called; a
    // string stored at the time of the failure would stay English. An engine code inside the text
    // is the same in both languages.
    AppLangTestAccess::set(AppLang::ru);
    EXPECT_EQ(home->failure()->message(), c.ru);
    AppLangTestAccess::set(AppLang::en);
    EXPECT_EQ(home->failure()->message(), c.en);
  }
}

TEST_F(HomeState, AnInactiveSubscriptionWhoseStopFailsSaysSo) {
  make();
  // An inactive subscription stops the VPN and shows no failure as long as the stop succeeds, as
  // in the table. When the stop throws, the VPN may still be on, so a message appears after all.
  vpn.stopError = std::make_exception_ptr(std::runtime_error("engine gone"));
  fetchError = std::make_exception_ptr(AutoAccessError("Your subscription is inactive.", true));
  toggle();
  ASSERT_TRUE(home->failure());
  EXPECT_EQ(home->failure()->message(),
            "Your subscription is inactive. Check the VPN status in the system settings.");
  EXPECT_FALSE(home->failure()->retry);
}

TEST_F(HomeState, TelegramSignInRequiredSignsOutWithoutMessageOrRefresh) {
  // Set before make, so the first frame's own fetch meets the error and the sign-out needs no
  // press. No refresh may stay armed for an account that was signed out.
  fetchError = std::make_exception_ptr(TelegramLoginRequired());
  make();
  EXPECT_EQ(logouts, 1);
  EXPECT_FALSE(home->failure());
  EXPECT_FALSE(home->accessRefreshPending());
}

TEST_F(HomeState, AStatusReadThatFindsTheVpnOnClearsARetryFailure) {
  make();
  vpn.startError = std::make_exception_ptr(VpnPlatformError("engine_core"));
  toggle();
  ASSERT_TRUE(home->failure() && home->failure()->retry);
  // The VPN comes on without a request from the screen. The next one-second tick finds it, and the
  // offer to try again goes.
  vpn.current = AutoStatus::connected;
  clock.advance(1000);
  EXPECT_EQ(home->status(), AutoStatus::connected);
  EXPECT_FALSE(home->failure());
}

// --- the access refresh ---

TEST_F(HomeState, TheRefreshComesAtTheExpiryWhenThatIsSoonerThanTheInterval) {
  // The interval is 7200 seconds and the expiry 1800 seconds away, so the smaller one wins and the
  // second fetch falls at 1800000 ms.
  profile = test::makeProfile("{}", kNowS + 30 * 60, 7200);
  make();
  ASSERT_EQ(fetches, 1);
  clock.advance(30 * 60 * 1000 - 1);
  EXPECT_EQ(fetches, 1);
  clock.advance(1);
  EXPECT_EQ(fetches, 2);
}

TEST_F(HomeState, WithoutIntervalOrExpiryTheRefreshComesAfterAnHourAndTheAccountIsAsked) {
  // Both the expiry and the interval are absent. The wait falls back to 3600 seconds and the term
  // has to come from the account, where an active subscription without an end has a text of its
  // own.
  profile = test::makeProfile("{}", std::nullopt, std::nullopt);
  account.subscription = SubscriptionSummary{"active", std::nullopt};
  make();
  EXPECT_EQ(accountReads, 1);
  EXPECT_EQ(home->termLabel(), "Your subscription has no end date");
  clock.advance(3600 * 1000 - 1);
  EXPECT_EQ(fetches, 1);
  clock.advance(1);
  EXPECT_EQ(fetches, 2);
}

TEST_F(HomeState, AnAccountWithoutActiveSubscriptionShowsTheTermAsUnknown) {
  profile = test::makeProfile("{}", std::nullopt, std::nullopt);
  make();
  EXPECT_EQ(home->termLabel(), "Subscription term not known yet");
}

TEST_F(HomeState, AFailedAccountReadShowsTheTermAsUnknown) {
  profile = test::makeProfile("{}", std::nullopt, std::nullopt);
  // A failed read ends in the same text as an account without an active subscription, so the term
  // does not stay at "Checking".
  accountError = std::make_exception_ptr(std::runtime_error("offline"));
  make();
  EXPECT_EQ(accountReads, 1);
  EXPECT_EQ(home->termLabel(), "Subscription term not known yet");
}

TEST_F(HomeState, TheTermEndsSoonUnderSevenDays) {
  // Six days lie under the limit and eight above it; a term of exactly seven is not pinned here.
  for (const auto& [days, soon] : {std::pair{6, true}, std::pair{8, false}}) {
    SCOPED_TRACE(days);
    TearDown();
    SetUp();
    profile = test::makeProfile("{}", kNowS + days * 86400, 7200);
    make();
    EXPECT_EQ(home->endsSoon(), soon);
  }
}

// Hidden without a tray, or detached with one: nothing runs until the window is back.
TEST_F(HomeState, InTheBackgroundWithoutATrayNothingRunsAndResumeRefreshesAtOnce) {
  for (const auto& [trayOn, state] :
       {std::pair{false, AppState::kHidden}, std::pair{true, AppState::kDetached}}) {
    SCOPED_TRACE(trayOn);
    TearDown();
    SetUp();
    // With the tray off, hiding is enough to stop the work. With it on, a hidden screen keeps
    // running, as the next test shows, and the work stops on detaching.
    tray.on = trayOn;
    make();
    const int fetched = fetches;
    home->didChangeAppLifecycleState(state);
    EXPECT_FALSE(home->accessRefreshPending());
    const int reads = vpn.statusReads;
    // Ten hours would cover five two-hour refreshes and 36000 one-second ticks, so unchanged
    // counts show that both are off and not just slowed down.
    clock.advance(10 * 3600 * 1000);
    EXPECT_EQ(vpn.statusReads, reads);
    EXPECT_EQ(fetches, fetched);
    // Time is not advanced after the resume, so the extra fetch comes from the resume itself and
    // not from a timer.
    home->didChangeAppLifecycleState(AppState::kResumed);
    clock.runPending();
    EXPECT_EQ(fetches, fetched + 1);
    EXPECT_TRUE(home->accessRefreshPending());
  }
}

TEST_F(HomeState, InTheBackgroundWithATrayTheRefreshStaysArmedAndTheTickReadsEveryFiveSeconds) {
  make();
  home->didChangeAppLifecycleState(AppState::kHidden);
  EXPECT_TRUE(home->accessRefreshPending());
  const int reads = vpn.statusReads;
  clock.advance(4999);
  EXPECT_EQ(vpn.statusReads, reads);
  clock.advance(1);
  EXPECT_EQ(vpn.statusReads, reads + 1);
  // The first fetch armed the refresh for 7200000 ms and the clock stands at 5000, so this advance
  // passes it once. The following one is two hours further on, which makes two fetches in all.
  clock.advance(7200 * 1000);
  EXPECT_EQ(fetches, 2);
}

TEST_F(HomeState, ARefreshWhileConnectedMovesTheRunningTunnel) {
  make();
  toggle();
  ASSERT_EQ(vpn.starts.size(), 1u);
  // The different JSON makes this profile distinct from the one running. The refresh has to start
  // it with the flag for a running tunnel, and profileInUse has to follow.
  profile = test::makeProfile(R"({"outbounds":[{"tag":"b"}]})", kNowS + 30 * 86400, 7200);
  clock.advance(7200 * 1000);
  ASSERT_GE(vpn.starts.size(), 2u);
  EXPECT_EQ(vpn.starts.back(), std::make_pair(profile.profile(), true));
  EXPECT_EQ(home->profileInUse()->profile(), profile.profile());
}

TEST_F(HomeState, ASuccessfulRefreshClearsAFailureWithoutRetry) {
  make();
  fetchError = std::make_exception_ptr(AutoAccessError("Service busy"));
  clock.advance(7200 * 1000);
  ASSERT_TRUE(home->failure());
  // The same kind of error offers a retry when it ends a connect, as the 401 row shows, but not
  // when it comes from a refresh. The next refresh follows after 60000 ms and clears it.
  EXPECT_FALSE(home->failure()->retry);
  fetchError = nullptr;
  clock.advance(60000);
  EXPECT_FALSE(home->failure());
}

// --- the tray, sign-out and quit ---

TEST_F(HomeState, DesktopCommandAcceptance) {
  // Three views of one status: what the screen shows, what the tray showed when it was clicked and
  // what the VPN answers now. In these rows the command acts only where all three agree, so a
  // click on an old menu cannot turn into the opposite action.
  struct Case {
    const char* name;
    AutoStatus shown;
    AutoStatus trayShowed;
    AutoStatus vpnNow;
    bool acts;
  };
  const Case cases[] = {
      {"disconnected connects", AutoStatus::disconnected, AutoStatus::disconnected,
       AutoStatus::disconnected, true},
      {"connected disconnects", AutoStatus::connected, AutoStatus::connected, AutoStatus::connected,
       true},
      {"a stale tray does nothing", AutoStatus::disconnected, AutoStatus::connected,
       AutoStatus::disconnected, false},
      {"a status that changed on the way does nothing", AutoStatus::connected,
       AutoStatus::connected, AutoStatus::disconnected, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vpn = {};
    vpn.current = c.shown;
    make();
    // Changed without running the clock, so the screen still shows the old status and the
    // command's own read is the first to see the new one.
    vpn.current = c.vpnNow;
    const auto g = home->generation();
    tray.commandHook()(c.trayShowed);
    clock.runPending();
    EXPECT_EQ(home->generation() != g, c.acts);
    home->dispose();
  }
}

TEST_F(HomeState, TheTrayCancelsAConnectWithoutAStatusReadAndConnectsInAutoMode) {
  make();
  home->setAdvancedMode(true);
  vpn.startGate.emplace();
  tray.commandHook()(AutoStatus::disconnected);
  clock.runPending();
  ASSERT_EQ(home->status(), AutoStatus::connecting);
  EXPECT_TRUE(home->advancedMode());
  // Counted just before the cancel, so a read made to confirm the status ahead of the stop would
  // show up as a second one.
  const int reads = vpn.statusReads;
  tray.commandHook()(AutoStatus::connecting);
  clock.runPending();
  EXPECT_EQ(vpn.stops, 1);
  // The only read is the one at the end of the stop.
  EXPECT_EQ(vpn.statusReads, reads + 1);
}

TEST_F(HomeState, TheTrayDoesNothingWhileTheScreenShowsDisconnecting) {
  make();
  toggle();
  vpn.stopGate.emplace();
  toggle();
  ASSERT_EQ(home->status(), AutoStatus::disconnecting);
  const auto g = home->generation();
  // None of the three menu states gets through, not even disconnected, which would otherwise ask
  // for a connect while the stop is still running.
  for (auto s : {AutoStatus::connected, AutoStatus::disconnecting, AutoStatus::disconnected}) {
    tray.commandHook()(s);
    clock.runPending();
  }
  EXPECT_EQ(home->generation(), g);
  vpn.stopGate->complete({});
  clock.runPending();
}

TEST_F(HomeState, SignOutGivesTheStopThreeSecondsThenSignsOut) {
  make();
  toggle();
  // The stop does not end by itself, so the sign-out rests on its own limit: nothing at 2999 ms,
  // done at 3000. Completing the gate at the end keeps the stop from staying suspended.
  vpn.stopGate.emplace();
  spawn(home->signOut(), "sign out");
  clock.runPending();
  EXPECT_TRUE(home->leaving());
  EXPECT_TRUE(home->busy());
  EXPECT_EQ(vpn.stops, 1);
  clock.advance(2999);
  EXPECT_EQ(signOuts, 0);
  clock.advance(1);
  EXPECT_EQ(signOuts, 1);
  // Nothing is armed any more.
  EXPECT_FALSE(home->accessRefreshPending());
  vpn.stopGate->complete({});
}

TEST_F(HomeState, QuitStopsTheVpnWithinFiveSecondsAndOverridesEveryFlowInFlight) {
  make();
  fetchGate.emplace();
  toggle();
  vpn.stopGate.emplace();
  // launch gives a handle to the outcome, which the test needs. The quit does complete after 5000
  // ms, but with a TimeoutError that peek throws again, so a caller has to expect an exception.
  auto quit = launch(tray.quitHook()());
  clock.runPending();
  EXPECT_TRUE(home->leaving());
  clock.advance(5000);
  ASSERT_TRUE(quit.isCompleted());
  EXPECT_THROW(quit.peek(), TimeoutError);
  // The connect receives its profile after the quit has overtaken it, so this is the moment at
  // which a tunnel could wrongly start.
  fetchGate->complete({});
  clock.runPending();
  EXPECT_TRUE(vpn.starts.empty());
  vpn.stopGate->complete({});
}

// --- notice taps and links ---

TEST_F(HomeState, NoticeTaps) {
  make();
  // The clock is drained inside the lambda, so the effects of a tap are finished when it returns
  // and one check can cover several taps before it.
  auto tap = [&](std::optional<std::string> action, std::optional<std::string> url) {
    taps.emit(HomeNoticeTap{std::move(action), std::move(url)});
    clock.runPending();
  };
  tap("url", "http://vesk.example/a");
  tap("url", "javascript:alert(1)");
  tap("url", std::nullopt);
  EXPECT_TRUE(links.empty());
  tap("url", "https://vesk.example/news");
  EXPECT_EQ(links, std::vector<std::string>{"https://vesk.example/news"});
  tap("support", std::nullopt);
  EXPECT_EQ(supportOpened, std::vector<int64_t>{7});
  tap("renew", std::nullopt);
  EXPECT_EQ(bots, std::vector<std::string>{"app_tariffs"});
  tap("nothing-known", std::nullopt);
  // The one link is the news page opened earlier; the unknown action added nothing.
  EXPECT_EQ(links.size(), 1u);
}

TEST_F(HomeState, AnUpdateNoticeOpensTheUpdateOrThePackageOnTheDownloadHost) {
  make();
  updateLink = "https://download.vesk.example/dovi/release";
  taps.emit(HomeNoticeTap{"update", std::nullopt});
  clock.runPending();
  // updateLink is still set, so it is the unreadable update alone that sends the second tap to the
  // package.
  updateReadable = false;
  taps.emit(HomeNoticeTap{"update", std::nullopt});
  clock.runPending();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0], "https://download.vesk.example/dovi/release");
  EXPECT_EQ(links[1], "https://download.vesk.example/dovi/Vesk-Dovi_amd64.deb");
}

TEST_F(HomeState, APendingTapIsTakenAfterTheFirstFrame) {
  pendingTap = HomeNoticeTap{"url", "https://vesk.example/held"};
  make();
  EXPECT_EQ(links, std::vector<std::string>{"https://vesk.example/held"});
}

TEST_F(HomeState, ALinkThatDoesNotOpenSaysSo) {
  make();
  linksOpen = false;
  spawn(home->openLinkChecked("https://vesk.example/x"), "open link checked");
  clock.runPending();
  EXPECT_EQ(snacks, std::vector<std::string>{"Couldn't open the link: https://vesk.example/x"});
}

TEST_F(HomeState, RenewOpensThePanelByLanguageForEmailAccounts) {
  auth = user(LoginMethod::email);
  make();
  AppLangTestAccess::set(AppLang::zh);
  spawn(home->renewSubscription(), "renew subscription");
  // AppLang stays Chinese for both calls, so this flag picks the panel. Both are spawned before
  // the clock runs, yet the first opens panel-en, which means the flag is read before its spawn
  // returns.
  russian = true;
  spawn(home->renewSubscription(), "renew subscription");
  clock.runPending();
  EXPECT_EQ(links, (std::vector<std::string>{"https://panel-en.vesk.example/panel",
                                             "https://panel-ru.vesk.example/panel"}));
  AppLangTestAccess::set(AppLang::en);
}

}  // namespace
}  // namespace vesk
