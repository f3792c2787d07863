/*
 * Checks which screen the app opens on, that signing out stops the VPN, and the order of work at
 * start, resume and exit. Session states are reduced to a small view, from which the gate chooses
 * a screen and a key. The start-up tests hand AppStartup callbacks that write to one shared call
 * log, and hold its coroutines at signals the tests complete themselves. An entry's place in that
 * log therefore shows what waited for what.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/fake_session.h"
#include "app/memory_prefs.h"
#include "app/stored_names.h"
#include "core/async/completer.h"
#include "core/async/scheduler.h"
#include "core/i18n/app_lang.h"
#include "core/i18n/load_app_lang.h"
#include "core/licences/licence_registry.h"
#include "core/platform/lifecycle.h"
#include "features/android_auto/desktop_tray.h"
#include "startup/app_startup.h"
#include "startup/auth_session.h"
#include "startup/gate_choice.h"
#include "startup/sign_out_watch.h"

namespace stored = vesk::test::stored;

namespace vesk {
namespace {

TEST(GateChoice, PrivacyFlagFirstThenSignInState) {
  const SessionView initial{SessionKind::kInitial, 0, ""};
  const SessionView signedIn{SessionKind::kAuthenticated, 42, "a@b.c"};
  const SessionView signedOut{SessionKind::kUnauthenticated, 0, ""};
  const SessionView unavailable{SessionKind::kSavedSessionUnavailable, 0, ""};
  struct Case {
    std::optional<bool> privacy;
    SessionView session;
    GateScreen screen;
    std::string key;
  };
  // A missing flag differs from false: it gives the empty frame, while false gives the notice.
  // Only the home key carries the account id, and an id of 0 is still a signed-in account.
  const Case cases[] = {
      // Whatever the session, the flag decides first.
      {std::nullopt, signedIn, GateScreen::kEmptyFrame, "frame"},
      {std::nullopt, signedOut, GateScreen::kEmptyFrame, "frame"},
      {false, signedIn, GateScreen::kPrivacyNotice, "privacy"},
      {false, initial, GateScreen::kPrivacyNotice, "privacy"},
      {false, unavailable, GateScreen::kPrivacyNotice, "privacy"},
      {true, initial, GateScreen::kSpinner, "spinner"},
      {true, unavailable, GateScreen::kSavedSessionError, "saved-session"},
      {true, signedOut, GateScreen::kSignIn, "login"},
      {true, signedIn, GateScreen::kHome, "home:42"},
      {true, {SessionKind::kAuthenticated, 0, ""}, GateScreen::kHome, "home:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    GateChoice choice = chooseGateScreen(c.privacy, c.session);
    EXPECT_EQ(choice.screen, c.screen);
    EXPECT_EQ(choice.key, c.key);
  }
  // Another account is another screen; a token refresh of the same account is not.
  EXPECT_NE(chooseGateScreen(true, signedIn),
            chooseGateScreen(true, {SessionKind::kAuthenticated, 43, "a@b.c"}));
  // The email differs here, yet the choices must be equal, because only the id goes into the key.
  EXPECT_EQ(chooseGateScreen(true, signedIn),
            chooseGateScreen(true, {SessionKind::kAuthenticated, 42, "new@b.c"}));
}

TEST(GateChoice, SignInStatesAsTheGateSeesThem) {
  AuthAuthenticated signedIn;
  signedIn.account.accountId = 42;
  signedIn.account.email = "a@b.c";
  signedIn.accessToken = "secret";
  struct Case {
    AuthState state;
    SessionView view;
  };
  const Case cases[] = {
      {AuthInitial{}, {SessionKind::kInitial, 0, ""}},
      {signedIn, {SessionKind::kAuthenticated, 42, "a@b.c"}},
      {AuthUnauthenticated{}, {SessionKind::kUnauthenticated, 0, ""}},
      {SavedSessionUnavailable{}, {SessionKind::kSavedSessionUnavailable, 0, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(sessionViewOf(c.state), c.view);
}

// The watch reaches the VPN and the notifications through callbacks that return references to the
// fakes. It is declared last so that it is built after them and destroyed before them.
class SignOutWatchTest : public testing::Test {
 protected:
  test::FakeSession session_;
  test::FakeVpn vpn_;
  test::FakeNotifications notifications_;
  SignOutWatch watch_{session_, [this]() -> AutoVpn& { return vpn_; },
                      [this]() -> NotificationCenter& { return notifications_; }};
};

TEST_F(SignOutWatchTest, EveryWayIntoSignedOutStopsTheVpnOnce) {
  struct Step {
    SessionKind to;
    int stops;
  };
  // From every other state, once per change: an unchanged state is no new sign-out.
  const Step steps[] = {
      {SessionKind::kUnauthenticated, 1},          // start-up found no session
      {SessionKind::kUnauthenticated, 1},          // repeated: nothing new
      {SessionKind::kAuthenticated, 1},            //
      {SessionKind::kAuthenticated, 1},            // token refresh
      {SessionKind::kUnauthenticated, 2},          // sign-out, refused refresh, deletion
      {SessionKind::kSavedSessionUnavailable, 2},  //
      {SessionKind::kUnauthenticated, 3},          // "Sign in again"
      {SessionKind::kInitial, 3},                  //
  };
  // The counts are running totals, so a step that must do nothing repeats the number before it.
  // Stops and detaches have to move together.
  for (const auto& step : steps) {
    session_.set(step.to);
    EXPECT_EQ(vpn_.stops, step.stops);
    EXPECT_EQ(notifications_.detaches, step.stops);
  }
}

TEST_F(SignOutWatchTest, AFailingStopStillDetachesAndLaterSignOutsStillStop) {
  vpn_.fail = true;
  // Signing in first makes the next change a real step into the signed-out state; without it the
  // second round could pass as a repeat and stop nothing.
  session_.signIn(7);
  session_.set(SessionKind::kUnauthenticated);
  // The fake counts the attempt even though it fails, and the detach must follow all the same.
  EXPECT_EQ(vpn_.stops, 1);
  EXPECT_EQ(notifications_.detaches, 1);
  vpn_.fail = false;
  session_.signIn(8);
  session_.set(SessionKind::kUnauthenticated);
  EXPECT_EQ(vpn_.stops, 2);
}

// A tray whose start the test finishes.
class GatedTray : public DesktopTray {
 public:
  Signal started;
  int initializes = 0;
  // Counts the call before suspending, so a test can see that initialization began while it is
  // still held at the signal.
  Task<void> initialize() override {
    ++initializes;
    co_await started;
  }
};

// Builds an AppStartup over fakes for each test. The ports hold plain pointers to the members and
// callbacks that capture the fixture, so startup_ is declared last and is destroyed before what it
// uses.
class AppStartupTest : public testing::Test {
 protected:
  void SetUp() override {
    prefs_.setString(stored::kAppLang, "zh");
    AppStartup::Ports ports;
    ports.prefs = &prefs_;
    ports.lifecycle = &lifecycle_;
    ports.tray = &tray_;
    ports.ensureTunnelStarted = [this]() -> Task<void> {
      calls_.push_back("start");
      co_await tunnelStarted_;  // never finished here: nothing may wait for it
    };
    ports.resumeTunnel = [this]() -> Task<void> {
      calls_.push_back("resume");
      co_return;
    };
    ports.stopTunnel = [this]() -> Task<void> {
      calls_.push_back("stop");
      // The log gets "stop" before this wait and "stopped" after it, so a test can tell a stop
      // that was requested from one that finished.
      co_await tunnelStopped_;
      calls_.push_back("stopped");
    };
    ports.runAutoApp = [this] {
      // Records the language at the moment the root view runs, which shows whether the saved one
      // had been loaded by then.
      calls_.push_back(std::string("root view in ") + std::string(AppLang::current().code()));
    };
    lifecycle_.setExitAction([this] { calls_.push_back("exit"); });
    startup_ = std::make_unique<AppStartup>(std::move(ports));
  }
  void TearDown() override {
    // The current language is shared by the whole process, so the "zh" from SetUp would leak into
    // later tests unless it is set back.
    test::MemoryPrefs ru;
    ru.setString(stored::kAppLang, "ru");
    loadAppLang(&ru);
  }

  test::MemoryPrefs prefs_;
  VirtualScheduler clock_;
  // Takes the clock when it is built, so clock_ has to be declared above it.
  Lifecycle lifecycle_{clock_};
  GatedTray tray_;
  Signal tunnelStarted_;
  Signal tunnelStopped_;
  std::vector<std::string> calls_;
  std::unique_ptr<AppStartup> startup_;
};

TEST_F(AppStartupTest, RootViewWaitsForTheTrayButNeverForTheTunnel) {
  auto done = launch(startup_->run());
  // The coroutine runs at once up to its first wait, so the tunnel's start is already logged while
  // the tray still holds back the root view.
  EXPECT_EQ(calls_, (std::vector<std::string>{"start"}));
  EXPECT_EQ(tray_.initializes, 1);
  EXPECT_FALSE(done.isCompleted());
  EXPECT_EQ(AppLang::current(), AppLang::zh);

  tray_.started.complete({});
  // Completion arrives although tunnelStarted_ is still pending, which shows that the run does not
  // wait for the tunnel.
  EXPECT_TRUE(done.isCompleted());
  EXPECT_EQ(calls_, (std::vector<std::string>{"start", "root view in zh"}));

  auto licences = LicenceRegistry::instance().entries();
  ASSERT_EQ(licences.size(), 2u);
  EXPECT_EQ(licences[0].package, "GeoNames");
  EXPECT_NE(licences[0].text.find("CC BY 4.0"), std::string::npos);
  EXPECT_NE(licences[0].text.find("LGPL-3.0-or-later"), std::string::npos);
  EXPECT_EQ(licences[1].package, "Noto Color Emoji");
  EXPECT_NE(licences[1].text.find("SIL Open Font License, Version 1.1"), std::string::npos);
}

TEST_F(AppStartupTest, ResumeRechecksAndDetachStopsWithoutWaiting) {
  // Completed before the run, so the wait for the tray passes straight through and start-up ends
  // within the launch.
  tray_.started.complete({});
  auto done = launch(startup_->run());
  ASSERT_TRUE(done.isCompleted());
  calls_.clear();

  // Shown without focus is not yet a resume. Gaining focus gives the first, iconifying gives none,
  // and coming back from it gives the second.
  lifecycle_.windowChanged({.shown = true, .focused = false});
  lifecycle_.windowChanged({.shown = true, .focused = true});
  lifecycle_.windowChanged({.shown = true, .focused = true, .iconified = true});
  lifecycle_.windowChanged({.shown = true, .focused = true});
  EXPECT_EQ(calls_, (std::vector<std::string>{"resume", "resume"}));

  lifecycle_.detach();
  // No "stopped" follows, because tunnelStopped_ is still pending and detach returns without it.
  EXPECT_EQ(calls_, (std::vector<std::string>{"resume", "resume", "stop"}));
}

TEST_F(AppStartupTest, ExitWaitsUntilTheTunnelHasStopped) {
  tray_.started.complete({});
  auto started = launch(startup_->run());
  calls_.clear();

  auto exit = launch(lifecycle_.requestExit());
  // Runs the work that is due, so the missing "exit" means the request is really held by the
  // tunnel and not merely unscheduled.
  clock_.runPending();
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop"}));
  EXPECT_FALSE(exit.isCompleted());

  // Releasing the stop lets the rest follow in order: the tunnel reports that it has stopped, and
  // only then does the exit action run.
  tunnelStopped_.complete({});
  clock_.runPending();
  EXPECT_TRUE(exit.isCompleted());
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop", "stopped", "exit"}));
}

}  // namespace
}  // namespace vesk
