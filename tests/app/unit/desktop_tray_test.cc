// The tray's menu and its close, minimise and quit rules, with the item, the window and the
// host check as fakes at the seams.
#include "features/android_auto/desktop_tray.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "app/memory_prefs.h"
#include "core/async/completer.h"
#include "core/i18n/app_lang.h"

namespace vesk {

// Runs a real DesktopTray against a fake tray item, a fake window and host checks that the test
// answers by hand. During initialize the tray installs its handlers in the fakes; the tests then
// call these handlers as the desktop would and read the outcome from flags, counters and the
// window's log. Minimising or closing starts a host check, and only its answer decides whether the
// window hides, stays or ends. Quitting waits for the bound home screen's hook before the window
// is destroyed.
struct AppLangTestAccess {
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

namespace {

using MenuItem = DesktopTray::MenuItem;

// Keeps the latest menu and counts how often one was set, so tests can tell a rebuild from an
// unchanged menu.
struct FakeItem : DesktopTray::Item {
  bool failIcon = false;
  int icons = 0;
  int menus = 0;
  std::vector<MenuItem> menu;
  // Empty until the tray installs its handler, so a test may call it only after a successful
  // start.
  std::function<void(const std::string&)> click;
  void setIcon() override {
    // Throws before counting, which stands for a desktop where the tray item cannot be created.
    if (failIcon) throw std::runtime_error("no tray");
    ++icons;
  }
  void setMenu(const std::vector<MenuItem>& items) override {
    ++menus;
    menu = items;
  }
  void setClickHandler(std::function<void(const std::string&)> handler) override {
    click = std::move(handler);
  }
};

// Changes its flags as a real window would and logs each call, since some rules are about order,
// such as lifting the close protection before destroying.
struct FakeWindow : DesktopTray::Window {
  bool minimized = false;
  bool visible = true;
  bool preventClose = false;
  bool destroyed = false;
  int hides = 0, shows = 0;
  // What happened, in order.
  std::vector<std::string> log;
  std::function<void()> onMinimize, onClose;
  bool isMinimized() const override { return minimized; }
  bool isVisible() const override { return visible; }
  void hide() override {
    ++hides;
    visible = false;
    log.push_back("hide");
  }
  void show() override {
    ++shows;
    visible = true;
    // Showing also restores the window, so a second "show" click finds it no longer minimised.
    minimized = false;
    log.push_back("show");
  }
  void setPreventClose(bool on) override {
    preventClose = on;
    log.push_back(on ? "protect" : "unprotect");
  }
  void destroy() override {
    destroyed = true;
    log.push_back("destroy");
  }
  void setHandlers(std::function<void()> minimize, std::function<void()> close) override {
    onMinimize = std::move(minimize);
    onClose = std::move(close);
  }
  // The desktop asks.
  void close() { onClose(); }
  // The flag is set before the handler runs, so the tray sees a window that is already minimised.
  // It still counts as visible until hide() is called.
  void minimize() {
    minimized = true;
    onMinimize();
  }
};

class DesktopTrayTest : public ::testing::Test {
 protected:
  void SetUp() override { AppLangTestAccess::set(AppLang::en); }

  // A tray whose host checks the test answers one by one.
  std::unique_ptr<DesktopTray> makeTray(bool withPrefs = true) {
    DesktopTray::Ports ports;
    ports.window = [this]() -> std::unique_ptr<DesktopTray::Window> {
      auto w = std::make_unique<FakeWindow>();
      // The tray owns the window; this pointer is only for looking at it and is valid while that
      // tray lives. A second makeTray in the same test points it at the newer window, and the same
      // goes for item.
      window = w.get();
      return w;
    };
    ports.item = [this]() -> std::unique_ptr<DesktopTray::Item> {
      auto i = std::make_unique<FakeItem>();
      // Copied when the item is made, so a test has to set failIcon before it starts the tray.
      i->failIcon = failIcon;
      item = i.get();
      return i;
    };
    if (withPrefs) ports.prefs = [this]() -> Prefs* { return &prefs; };
    ports.hasTrayHost = [this]() -> Task<bool> {
      ++hostChecks;
      Completer<bool> answer;
      // The stored copy and the awaited one share a single result, so completing the copy in
      // answerHost resumes the tray.
      hosts.push_back(answer);
      co_return co_await answer;
    };
    return std::make_unique<DesktopTray>(std::move(ports));
  }

  std::unique_ptr<DesktopTray> started(bool withPrefs = true) {
    auto tray = makeTray(withPrefs);
    auto done = launch(tray->initialize());
    // initialize must finish without waiting. It asks for no host check, which is why the first
    // minimise in a test is check number one.
    EXPECT_TRUE(done.isCompleted());
    return tray;
  }

  // Answers the oldest host check still open.
  void answerHost(bool shown) {
    ASSERT_FALSE(hosts.empty());
    // Taken out of the list before it is completed, because complete() resumes the tray at once
    // and a new check started there would append to the same vector.
    auto next = hosts.front();
    hosts.erase(hosts.begin());
    next.complete(shown);
  }

  // Binds a home screen whose quit hook counts its runs in `quits`, notes "hook" in the
  // window's log and waits for `stopped`; with `fails` it then throws, as a stop that timed
  // out does.
  void bindQuitHook(DesktopTray& tray, bool fails = false) {
    // The address of boundHome serves as the identity of the home screen. The status action does
    // nothing here, as these tests are about quitting only.
    tray.bindHome(
        &boundHome, [](AutoStatus) {}, [this, fails] { return quitHook(fails); });
  }

  // A member coroutine with `fails` passed by value, so the waiting hook does not depend on the
  // lambda that started it.
  Task<void> quitHook(bool fails) {
    ++quits;
    window->log.push_back("hook");
    // Holds the quit open until the test completes `stopped`, leaving time to check what is
    // ignored meanwhile.
    co_await stopped;
    if (fails) throw std::runtime_error("the stop timed out");
  }

  // Shared by all trays of one test, so a second tray reads back what the first one stored.
  test::MemoryPrefs prefs;
  int boundHome = 0;  // the home screen the quit hook is bound for
  int quits = 0;
  Signal stopped;
  bool failIcon = false;
  FakeWindow* window = nullptr;
  FakeItem* item = nullptr;
  int hostChecks = 0;
  std::vector<Completer<bool>> hosts;
};

// A menu item without its id and in comparable form. Ids are new in every build, so comparing them
// would make equal menus differ.
struct Row {
  std::string type, key;
  bool enabled;
  std::string label;
  bool checked;
  bool operator==(const Row&) const = default;
};

std::vector<Row> rows(const std::vector<MenuItem>& items) {
  std::vector<Row> out;
  for (const auto& i : items) out.push_back({i.type, i.key, i.enabled, i.label, i.checked});
  return out;
}

// GoogleTest finds this by argument lookup and prints the fields of a row when a comparison fails.
void PrintTo(const Row& r, std::ostream* os) {
  *os << "{" << r.type << ", " << r.key << ", " << r.enabled << ", " << r.label << ", " << r.checked
      << "}";
}

TEST_F(DesktopTrayTest, MenuFollowsTheStatusAndTheBoundHome) {
  const Row toggle{"checkbox", "minimizeToTray", true, "Minimize to tray", true};
  const Row open{"normal", "show", true, "Open app", false};
  const Row separator{"separator", "", false, "", false};
  const Row quit{"normal", "quit", true, "Quit", false};
  struct Case {
    std::optional<AutoStatus> status;
    bool bound;
    std::vector<Row> head;
  };
  // The key of an action is the status it was built for, not the action: "Disconnect" carries
  // "connected". While disconnecting there is a status line but no action. An unknown status reads
  // "Sign in required" or "Checking connection…" depending on whether a home is bound.
  const Case cases[] = {
      {std::nullopt, false, {{"normal", "", false, "Sign in required", false}}},
      {std::nullopt, true, {{"normal", "", false, "Checking connection…", false}}},
      {AutoStatus::connected,
       true,
       {{"normal", "", false, "Connected", false},
        {"normal", "connected", true, "Disconnect", false}}},
      {AutoStatus::connecting,
       true,
       {{"normal", "", false, "Connecting…", false},
        {"normal", "connecting", true, "Cancel connection", false}}},
      {AutoStatus::disconnected,
       true,
       {{"normal", "", false, "Disconnected", false},
        {"normal", "disconnected", true, "Connect", false}}},
      {AutoStatus::disconnecting, true, {{"normal", "", false, "Disconnecting…", false}}},
      // Unbound, a known status still shows its action (only a bound hook can run it).
      {AutoStatus::connected,
       false,
       {{"normal", "", false, "Connected", false},
        {"normal", "connected", true, "Disconnect", false}}},
  };
  auto tray = started();
  int home = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status ? autoStatusName(*c.status) : "none") +
                 (c.bound ? " bound" : " unbound"));
    if (c.bound) {
      // The inner lambda is a coroutine called at once. It has no captures, so nothing of it is
      // needed once the lambda object is gone.
      tray->bindHome(
          &home, [](AutoStatus) {}, [] { return []() -> Task<void> { co_return; }(); });
    } else {
      tray->unbindHome(&home);
    }
    tray->update(c.status);
    // update skips the rebuild when the status stays the same, as between the first two cases,
    // where only the binding differs. refresh forces it.
    tray->refresh();
    std::vector<Row> want = c.head;
    want.insert(want.end(), {toggle, open, separator, quit});
    EXPECT_EQ(rows(item->menu), want);
  }
  // Every item of every build has an id of its own.
  std::set<int> ids;
  auto a = tray->menuItems();
  auto b = tray->menuItems();
  for (const auto& i : a) ids.insert(i.id);
  for (const auto& i : b) ids.insert(i.id);
  // The set is as large as both menus together only if no id repeats within a build or between two
  // builds.
  EXPECT_EQ(ids.size(), a.size() + b.size());
}

TEST_F(DesktopTrayTest, StatusActionRunsOnlyWhileItsKeyMatchesAndAHookIsBound) {
  auto tray = started();
  std::vector<AutoStatus> commands;
  int home = 0;
  tray->update(AutoStatus::connected);
  // No hook bound: the action does nothing.
  item->click("connected");
  EXPECT_TRUE(commands.empty());

  tray->bindHome(
      &home, [&](AutoStatus s) { commands.push_back(s); },
      [] { return []() -> Task<void> { co_return; }(); });
  // The menu said "Disconnect" under "connected"; the status moved on before the click.
  tray->update(AutoStatus::disconnected);
  // This key comes from a menu built under the earlier status. Running it would act on a state
  // that is over, so only the key equal to the current status gets through.
  item->click("connected");
  item->click("connecting");
  item->click("unknown-key");
  EXPECT_TRUE(commands.empty());
  // The callback receives the status the click was made under, and works out the command from
  // that.
  item->click("disconnected");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0], AutoStatus::disconnected);

  // Unknown status: nothing matches.
  tray->update(std::nullopt);
  item->click("disconnected");
  EXPECT_EQ(commands.size(), 1u);

  // The home screen ended: its hooks are gone.
  tray->update(AutoStatus::connected);
  // Unbinding uses the same address as binding. Afterwards even a key that matches the status runs
  // nothing.
  tray->unbindHome(&home);
  item->click("connected");
  EXPECT_EQ(commands.size(), 1u);
  EXPECT_EQ(tray->home(), nullptr);
}

TEST_F(DesktopTrayTest, UpdateRebuildsOnlyOnAChange) {
  auto tray = started();
  // initialize has already built a menu for the empty status, so the first update with no status
  // is not a change.
  const int before = item->menus;
  tray->update(std::nullopt);
  EXPECT_EQ(item->menus, before);
  tray->update(AutoStatus::connecting);
  EXPECT_EQ(item->menus, before + 1);
  tray->update(AutoStatus::connecting);
  EXPECT_EQ(item->menus, before + 1);
  EXPECT_EQ(tray->status(), AutoStatus::connecting);
}

TEST_F(DesktopTrayTest, MinimizeSwitchIsStoredAndThenMinimisingLeavesTheWindow) {
  auto tray = started();
  EXPECT_TRUE(tray->minimizeToTray());  // absent means on
  item->click("minimizeToTray");
  EXPECT_FALSE(tray->minimizeToTray());
  EXPECT_EQ(prefs.getBool("dovi_minimize_to_tray"), false);
  // Row 0 is the status line. No home is bound and the status is unknown, so there is no action
  // row and the switch comes at index 1.
  EXPECT_EQ(rows(item->menu)[1],
            (Row{"checkbox", "minimizeToTray", true, "Minimize to tray", false}));

  window->minimize();
  // With the switch off the tray does not even ask for a host, and the window stays minimised in
  // the usual way.
  EXPECT_EQ(hostChecks, 0);
  EXPECT_TRUE(window->visible);
  EXPECT_TRUE(window->minimized);

  // The next start reads the choice back.
  auto again = started();
  EXPECT_FALSE(again->minimizeToTray());
  // `item` now belongs to the second tray, so this click flips the value that tray has read, from
  // off to on.
  item->click("minimizeToTray");
  EXPECT_EQ(prefs.getBool("dovi_minimize_to_tray"), true);
}

TEST_F(DesktopTrayTest, WithoutAStoreTheSwitchStartsOnAndIsNotSaved) {
  // Stored as off on purpose: a tray without a store must start with the default, on, and leave
  // this value and the write count alone.
  prefs.setBool("dovi_minimize_to_tray", false);
  const int writes = prefs.writes;
  auto tray = started(/*withPrefs=*/false);
  EXPECT_TRUE(tray->minimizeToTray());
  item->click("minimizeToTray");
  EXPECT_FALSE(tray->minimizeToTray());
  EXPECT_EQ(prefs.writes, writes);

  // A store that cannot be read or written changes nothing else either.
  prefs.fail_reads = true;
  prefs.throw_on_write = true;
  auto broken = started();
  EXPECT_TRUE(broken->enabled());
  // The store still holds off, but a failed read falls back to on. The click below then changes
  // the switch in memory although the write throws.
  EXPECT_TRUE(broken->minimizeToTray());
  item->click("minimizeToTray");
  EXPECT_FALSE(broken->minimizeToTray());
}

TEST_F(DesktopTrayTest, MinimisingHidesOnlyWithAHostAndAShowInBetweenCancelsTheHide) {
  auto tray = started();
  window->minimize();
  ASSERT_EQ(hostChecks, 1);
  answerHost(true);
  EXPECT_FALSE(window->visible);

  // No host: the window stays minimised on the desktop.
  window->show();
  window->minimize();
  answerHost(false);
  EXPECT_TRUE(window->visible);

  // "Open app" while the check runs: the hide decided before it is dropped.
  window->show();
  window->minimize();
  // Each "show" click raises this number. A hide whose host check began under an older number is
  // dropped when the answer arrives.
  const int64_t generation = tray->showGeneration();
  item->click("show");
  EXPECT_EQ(tray->showGeneration(), generation + 1);
  EXPECT_TRUE(window->visible);
  // Set directly, without the handler, so no second check starts. The window is minimised again,
  // which leaves the outdated check as the only reason not to hide it.
  window->minimized = true;  // minimised again, but the earlier check is stale
  answerHost(true);
  EXPECT_TRUE(window->visible);
}

TEST_F(DesktopTrayTest, ShowHidesAMinimisedVisibleWindowFirst) {
  auto tray = started();
  window->minimized = true;
  // Starting the tray has already logged "protect", which would otherwise stand before the entries
  // compared here.
  window->log.clear();
  item->click("show");
  // A minimised window that still counts as visible is hidden first and then shown; once restored,
  // a plain show is enough.
  EXPECT_EQ(window->log, (std::vector<std::string>{"hide", "show"}));
  window->log.clear();
  item->click("show");
  EXPECT_EQ(window->log, (std::vector<std::string>{"show"}));
}

TEST_F(DesktopTrayTest, CloseHidesWhileAHostShowsTheItem) {
  auto tray = started();
  // The desktop's own close is blocked from the start, so that the tray can choose between hiding
  // and quitting after its host check.
  EXPECT_TRUE(window->preventClose);
  bindQuitHook(*tray);
  window->close();
  answerHost(true);
  EXPECT_FALSE(window->visible);
  EXPECT_FALSE(window->destroyed);
  EXPECT_EQ(quits, 0);
  EXPECT_FALSE(tray->quitting());
}

TEST_F(DesktopTrayTest, CloseWithoutAHostQuitsAfterTheHomeScreensHook) {
  auto tray = started();
  bindQuitHook(*tray);
  window->log.clear();
  window->close();
  answerHost(false);
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(tray->quitting());
  // The window waits for the hook.
  EXPECT_FALSE(window->destroyed);
  // The protection stays until the hook has finished; otherwise a second close could end the
  // window while the stop is still running.
  EXPECT_TRUE(window->preventClose);
  // Meanwhile every click and close is ignored.
  item->click("quit");
  item->click("show");
  window->close();
  // The second close did not start a check of its own, so a quit in progress cannot be turned back
  // into a hide.
  EXPECT_EQ(hostChecks, 1);
  EXPECT_EQ(window->shows, 0);
  stopped.complete({});
  EXPECT_EQ(quits, 1);
  // "unprotect" has to come before "destroy", and both after the hook.
  EXPECT_EQ(window->log, (std::vector<std::string>{"hook", "unprotect", "destroy"}));
}

TEST_F(DesktopTrayTest, QuitRunsTheHookOnceAndEndsTheWindowAlsoWhenItFails) {
  auto tray = started();
  bindQuitHook(*tray, /*fails=*/true);
  item->click("quit");
  item->click("quit");
  // Calls the method directly, beside the installed handler, to show that both ways in share the
  // same once-only rule.
  tray->onTrayMenuItemClick("quit");
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(window->destroyed);
  // The hook resumes and throws. The window must end all the same, or a stop that timed out would
  // leave the app impossible to quit.
  stopped.complete({});
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(window->preventClose);
  EXPECT_TRUE(window->destroyed);
}

TEST_F(DesktopTrayTest, ACloseWithoutAHostRacingAQuitClickQuitsOnce) {
  auto tray = started();
  bindQuitHook(*tray);
  window->close();  // the host check is still open ...
  item->click("quit");
  EXPECT_EQ(quits, 1);
  // The late answer would start a quit as well, but one is already running, so the hook is not
  // called again.
  answerHost(false);  // ... and finds no host
  stopped.complete({});
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(window->destroyed);
}

TEST_F(DesktopTrayTest, QuitWithoutAHomeEndsTheWindowAtOnce) {
  auto tray = started();
  // No hook is bound, so there is nothing to wait for and the window is gone by the time the click
  // returns.
  item->click("quit");
  EXPECT_TRUE(window->destroyed);
  EXPECT_FALSE(window->preventClose);
}

TEST_F(DesktopTrayTest, ATrayThatCannotStartIsDisabled) {
  failIcon = true;
  auto tray = started();
  EXPECT_FALSE(tray->enabled());
  // Without an item to bring the window back, closing must keep its normal effect, so the
  // protection is not left on.
  EXPECT_FALSE(window->preventClose);
  EXPECT_EQ(item->click, nullptr);
  tray->update(AutoStatus::connected);  // only the status is kept
  EXPECT_EQ(tray->status(), AutoStatus::connected);
  EXPECT_EQ(item->menus, 0);

  // No ports at all (a desktop without a window service).
  DesktopTray bare;
  auto done = launch(bare.initialize());
  EXPECT_TRUE(done.isCompleted());
  EXPECT_FALSE(bare.enabled());
}

TEST_F(DesktopTrayTest, RefreshRebuildsTheMenuInTheCurrentLanguage) {
  auto tray = started();
  EXPECT_EQ(item->menu.back().label, "Quit");
  AppLangTestAccess::set(AppLang::ru);
  // A language change does not reach the menu by itself; the labels are looked up again when the
  // menu is rebuilt.
  tray->refresh();
  EXPECT_EQ(item->menu.back().label, "Выйти");
  EXPECT_EQ(item->menu.front().label, "Требуется вход");
  AppLangTestAccess::set(AppLang::zh);
  tray->refresh();
  EXPECT_EQ(item->menu.back().label, "退出");
  // SetUp resets the language only for tests of this fixture, so it is put back here for the
  // others.
  AppLangTestAccess::set(AppLang::en);
}

}  // namespace
}  // namespace vesk
