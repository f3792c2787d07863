// The home screen's state on a virtual clock, with fakes at every seam: a VPN controller that
// answers when the test says, a tray, the profile and account APIs, links and notices.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/memory_prefs.h"
#include "core/async/completer.h"
#include "core/async/scheduler.h"
#include "features/android_auto/connection/auto_vpn.h"
#include "features/android_auto/connection/vpn_errors.h"
#include "features/android_auto/desktop_tray.h"
#include "features/android_auto/home/auto_home_state.h"

namespace vesk::test {

// A VPN controller whose every answer the test controls.
class ScriptedVpn : public AutoVpn {
 public:
  // start() and stop() move this only when they succeed; a failure leaves it as it was.
  AutoStatus current = AutoStatus::disconnected;
  // While set and pending, status() waits for it.
  std::optional<Completer<AutoStatus>> statusGate;
  // While set and pending, start() waits for it (a stop fails it as the controller does).
  std::optional<Signal> startGate;
  std::exception_ptr startError;
  std::exception_ptr stopError;
  // While set and pending, stop() waits for it.
  std::optional<Signal> stopGate;
  std::optional<nlohmann::json> frame;
  std::vector<std::pair<std::string, bool>> starts;
  int stops = 0;
  int statusReads = 0;

  Task<void> start(AutoProfile profile, bool onlyIfConnected) override {
    // Noted before any wait, so a start still held at its gate already shows in `starts`.
    starts.emplace_back(profile.profile(), onlyIfConnected);
    if (startGate) co_await *startGate;
    if (startError) std::rethrow_exception(startError);
    current = AutoStatus::connected;
  }
  Task<void> stop() override {
    ++stops;
    // The pending start is failed before this stop waits at its own gate, so it can end while the
    // stop is still open. A gate already completed is left alone, as its start has had its answer.
    if (startGate && !startGate->isCompleted()) {
      startGate->fail(std::make_exception_ptr(VpnStateError("Connection cancelled")));
    }
    if (stopGate) co_await *stopGate;
    if (stopError) std::rethrow_exception(stopError);
    current = AutoStatus::disconnected;
  }
  Task<AutoStatus> status() override {
    ++statusReads;
    if (statusGate) co_return co_await *statusGate;
    co_return current;
  }
  Task<std::optional<nlohmann::json>> connectionStats() override { co_return frame; }
  Task<std::optional<std::string>> activeRouteCountry(std::string, std::string) override {
    // The co_return below is never reached, but it makes this a coroutine, so the exception
    // travels in the task and surfaces where the task is awaited, not at the call.
    throw MissingChannelReceiver("app/auto_vpn", "activeRouteCountry");
    co_return std::nullopt;
  }
};

class FakeTray : public DesktopTray {
 public:
  bool on = true;
  int refreshes = 0;
  bool enabled() const override { return on; }
  void refresh() override { ++refreshes; }
};

inline AutoProfile makeProfile(std::string text, std::optional<int64_t> expiresAt,
                               std::optional<int64_t> refreshSeconds) {
  AutoProfile::Fields f;
  f.profile = std::move(text);
  // Copied from the field, because `text` has been moved from by now.
  f.source = f.profile;
  f.expiresAt = expiresAt;
  f.refreshIntervalSeconds = refreshSeconds;
  return AutoProfile(std::move(f));
}

// A test adjusts the fields, calls make(), then drives the state and reads the counters and lists.
// The callbacks from ports() read the fields when they are called, so a gate, an error or a new
// profile set after make() still takes effect on the next call.
class HomeFixture : public ::testing::Test {
 protected:
  // 2023-11-14T22:13:20Z on the virtual wall clock.
  static constexpr int64_t kWallStartMs = 1'700'000'000'000;
  static constexpr int64_t kNowS = kWallStartMs / 1000;

  void SetUp() override { DesktopTray::overrideInstance(&tray); }
  void TearDown() override {
    if (home) home->dispose();
    // The state goes first, then the clock runs what was still queued while the fakes it may touch
    // are alive. The tray override is lifted last for the same reason. `home` is null when the
    // test never called make().
    home.reset();
    clock.runPending();
    DesktopTray::overrideInstance(nullptr);
  }

  AuthAuthenticated user(LoginMethod method = LoginMethod::telegram) const {
    AuthAuthenticated a;
    a.loginMethod = method;
    a.account.accountId = 7;
    a.accessToken = "aaa.bbb.ccc";
    a.refreshToken = "rrr";
    return a;
  }

  AutoHomeState::Ports ports() {
    AutoHomeState::Ports p;
    p.scheduler = &clock;
    p.vpn = &vpn;
    p.prefs = &prefs;
    p.tray = &tray;
    p.auth = [this] { return auth; };
    p.logout = [this]() -> Task<void> {
      ++logouts;
      // Only the field changes and nothing is announced; the state learns of it when it next calls
      // `auth`.
      auth = AuthUnauthenticated{};
      co_return;
    };
    p.signOutThisDevice = [this]() -> Task<void> {
      ++signOuts;
      auth = AuthUnauthenticated{};
      co_return;
    };
    p.fetchProfile = [this](AuthAuthenticated) -> Task<AutoProfile> {
      // Counted before the gate, so a fetch in flight is visible. The error is looked at after the
      // gate, so a test can choose the outcome while the fetch waits.
      ++fetches;
      if (fetchGate) co_await *fetchGate;
      if (fetchError) std::rethrow_exception(fetchError);
      co_return profile;
    };
    p.accountDetails = [this](std::string) -> Task<AccountDetails> {
      ++accountReads;
      if (accountError) std::rethrow_exception(accountError);
      co_return account;
    };
    p.reportFailure = [this](std::string code) { reported.push_back(code); };
    p.manualChange = [this] { ++manualChanges; };
    p.loadNewConnection = [this] { ++newConnections; };
    p.loadObserve = [this](int64_t id, nlohmann::json frame) {
      observed.emplace_back(id, std::move(frame));
    };
    p.noticeTaps = [this](std::function<void(const HomeNoticeTap&)> fn) {
      return taps.connect(std::move(fn));
    };
    // The exchange empties the field, so a tap is handed out once and a second call gets none.
    p.takePendingTap = [this] { return std::exchange(pendingTap, std::nullopt); };
    p.openLink = [this](std::string link) -> Task<bool> {
      links.push_back(link);
      co_return linksOpen;
    };
    p.openBot = [this](std::string start) -> Task<void> {
      bots.push_back(start);
      co_return;
    };
    p.updateUrl = [this]() -> Task<std::optional<std::string>> {
      // An unreadable manifest throws, while a readable one without a link gives nullopt through
      // an unset `updateLink`; the two are separate cases.
      if (!updateReadable) throw std::runtime_error("no manifest");
      co_return updateLink;
    };
    p.openSupport = [this](int64_t id) { supportOpened.push_back(id); };
    p.russianInterface = [this] { return russian; };
    p.newAttemptId = [this] { return "attempt-" + std::to_string(++attempts); };
    p.releaseFreedMemory = [this] { ++releases; };
    return p;
  }

  // Creates the state and runs its first frame.
  AutoHomeState& make() {
    home = AutoHomeState::create(7, ports());
    // Connected before start(), so texts shown during the first frame are caught too.
    home->signalSnack().connect([this](const std::string& text) { snacks.push_back(text); });
    home->start();
    clock.runPending();
    return *home;
  }

  // Needs make() first. The toggle is spawned, not waited for: with a gate pending it is still
  // open on return, and the test completes the gate and runs the clock again to finish it.
  void toggle(bool cancel = false, bool forceAuto = false) {
    spawn(home->toggle(cancel, forceAuto), "toggle");
    clock.runPending();
  }

  VirtualScheduler clock{kWallStartMs};
  ScriptedVpn vpn;
  FakeTray tray;
  MemoryPrefs prefs;
  AuthState auth = user();
  // Valid for 30 days from the virtual now, 1,700,000,000 + 2,592,000 = 1,702,592,000 s, with a
  // refresh interval of 7200 s, so it is not expired when a test begins.
  AutoProfile profile = makeProfile(R"({"outbounds":[{"tag":"a"}]})", kNowS + 30 * 86400, 7200);
  std::optional<Signal> fetchGate;
  std::exception_ptr fetchError;
  AccountDetails account;
  std::exception_ptr accountError;
  bool linksOpen = true;
  bool updateReadable = true;
  std::optional<std::string> updateLink;
  bool russian = false;
  std::optional<HomeNoticeTap> pendingTap;
  sigc::signal<void(const HomeNoticeTap&)> taps;

  int fetches = 0;
  int accountReads = 0;
  int logouts = 0;
  int signOuts = 0;
  int manualChanges = 0;
  int newConnections = 0;
  int attempts = 0;
  int releases = 0;
  std::vector<std::pair<int64_t, nlohmann::json>> observed;
  std::vector<std::string> reported;
  std::vector<std::string> links;
  std::vector<std::string> bots;
  std::vector<std::string> snacks;
  std::vector<int64_t> supportOpened;
  std::shared_ptr<AutoHomeState> home;
};

}  // namespace vesk::test
