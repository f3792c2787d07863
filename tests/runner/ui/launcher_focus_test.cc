// Keyboard use of the real launcher window: Tab and Shift+Tab run through the visible controls
// of each screen and never stop on something the user cannot see, and the sign-in field holds
// the focus where the user would type. Keys go through the X server (XTest); the focus is read
// from the accessibility tree, the way a screen reader follows it.
#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runner/ui/launcher_rig.h"
#include "support/main_loop.h"

namespace {

using namespace vesk::launcher_test;

// What took the keyboard focus: one object of the app's accessibility tree.
struct Focus {
  AtspiAccessible* object = nullptr;  // held; the same control is the same object
  std::string role;
  std::string name;
  bool showing = false;
  bool visible = false;
};

std::string label(const Focus& f) { return f.role + " \"" + f.name + "\""; }

// Controls a keyboard user can act on; containers, panes and fillers are not among them.
bool isControl(const std::string& role) {
  static const std::set<std::string> kControls = {"push button",   "toggle button", "text",
                                                  "password text", "entry",         "check box",
                                                  "radio button",  "link",          "combo box"};
  return kControls.count(role) > 0;
}

class LauncherFocus : public Launcher {
 public:
  // Keys go to whichever window holds the display's input focus, so these tests get a display
  // of their own before the fixture opens it.
  static void SetUpTestSuite() {
    if (g_getenv("DISPLAY") == nullptr) return;
    display_ = new PrivateDisplay();
    if (!display_->name().empty()) g_setenv("DISPLAY", display_->name().c_str(), TRUE);
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

 protected:
  void SetUp() override {
    Launcher::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(display_ == nullptr || display_->name().empty())
        << "the test's own X server did not start";
    gchar* made = g_dir_make_tmp("vesk-focus-XXXXXX", nullptr);
    root_ = made;
    g_free(made);
    std::filesystem::create_directories(root_ + "/home");
    std::filesystem::create_directories(root_ + "/runtime");
    std::filesystem::permissions(root_ + "/runtime", std::filesystem::perms::owner_all);

    keyring_ = startEmptyKeyring(busAddress, root_ + "/home", root_ + "/runtime");
    ASSERT_GT(keyring_->pid(), 0) << keyring_->error();

    // An accessibility bus and registry of this test's own.
    a11yBus_ = std::make_unique<AccessibilityBus>(busAddress);
    const std::string a11y = a11yBus_->address();
    ASSERT_FALSE(a11y.empty()) << a11yBus_->error();

    g_setenv("AT_SPI_BUS_ADDRESS", a11y.c_str(), TRUE);
    ASSERT_EQ(atspi_init(), 0);
    listener_ = atspi_event_listener_new(
        [](AtspiEvent* event, void* self) {
          static_cast<LauncherFocus*>(self)->onFocus(event);
          g_boxed_free(ATSPI_TYPE_EVENT, event);
        },
        this, nullptr);
    ASSERT_TRUE(atspi_event_listener_register(listener_, "object:state-changed:focused", nullptr));

    env.push_back("VESK_TEST_MODE=1");
    env.push_back("XDG_CONFIG_HOME=" + root_ + "/config");
    env.push_back("HOME=" + root_ + "/home");
    env.push_back("AT_SPI_BUS_ADDRESS=" + a11y);
    env.push_back("-NO_AT_BRIDGE");
  }

  void TearDown() override {
    app_.reset();
    if (listener_ != nullptr) {
      atspi_event_listener_deregister(listener_, "object:state-changed:focused", nullptr);
      g_object_unref(listener_);
    }
    for (auto& f : seen_) g_object_unref(f.object);
    a11yBus_.reset();
    keyring_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void onFocus(AtspiEvent* event) {
    if (event->detail1 != 1 || event->source == nullptr) return;
    Focus f;
    f.object = ATSPI_ACCESSIBLE(g_object_ref(event->source));
    gchar* role = atspi_accessible_get_role_name(f.object, nullptr);
    gchar* name = atspi_accessible_get_name(f.object, nullptr);
    f.role = role != nullptr ? role : "";
    f.name = name != nullptr ? name : "";
    g_free(role);
    g_free(name);
    if (AtspiStateSet* states = atspi_accessible_get_state_set(f.object)) {
      f.showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
      f.visible = atspi_state_set_contains(states, ATSPI_STATE_VISIBLE);
      g_object_unref(states);
    }
    // The window itself is told of too; only what is inside it matters here.
    if (f.role == "frame") {
      g_object_unref(f.object);
      return;
    }
    seen_.push_back(std::move(f));
  }

  // Runs the main loop (where the accessibility events arrive) until `done` or the bound.
  bool pump(const std::function<bool()>& done) { return vesk::test::runUntil(done, 10); }

  // The next control that takes the focus after `key` (a control may be told of twice).
  std::optional<Focus> press(KeySym key, bool shift = false) {
    const size_t before = seen_.size();
    AtspiAccessible* was = seen_.empty() ? nullptr : seen_.back().object;
    x.pressKey(key, shift);
    size_t found = 0;
    const bool moved = pump([&] {
      for (size_t i = before; i < seen_.size(); ++i) {
        if (seen_[i].object != was) {
          found = i;
          return true;
        }
      }
      return false;
    });
    if (!moved) return std::nullopt;
    return seen_[found];
  }

  void start() {
    app_ = std::make_unique<Child>(std::vector<std::string>{launcher}, env);
    ASSERT_GT(app_->pid(), 0) << app_->error();
    ASSERT_TRUE(x.waitFor(
        [&] { return x.titledWindowsOf(app_->pid()).size() == 1 || app_->reap(); }, app_->pidfd()));
    ASSERT_FALSE(app_->reap()) << "the launcher ended early";
    window_ = x.titledWindowsOf(app_->pid()).front();
    x.giveInputFocus(window_);
  }

  void stop() {
    x.requestClose(window_);
    ASSERT_TRUE(app_->waitExit(kBound));
    app_.reset();
  }

  // The app's preferences file for the next start, as the app keeps it (owner only).
  void writePreferences(const std::string& json) {
    const std::string path = root_ + "/config/vesk-dovi/preferences.json";
    std::filesystem::create_directories(root_ + "/config/vesk-dovi");
    std::ofstream(path) << json;
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  // Waits until the control named `name` has the focus, without any key.
  void expectFocusOn(const std::string& name) {
    EXPECT_TRUE(pump([&] { return !seen_.empty() && seen_.back().name == name; }))
        << "focus: " << (seen_.empty() ? std::string("none") : label(seen_.back()));
  }

  // Tab from the focused control round the screen back to it, then Shift+Tab the same way
  // back: every stop is a control in sight, and the way back is the way there reversed.
  // Returns the names of the stops.
  std::vector<std::string> cycle(const std::string& screen) {
    std::vector<Focus> way;
    std::vector<std::string> names;
    const std::optional<Focus> first = press(XK_Tab);
    if (!first) {
      ADD_FAILURE() << screen << ": Tab moved the focus nowhere";
      return names;
    }
    way.push_back(*first);
    for (int i = 0; i < 40; ++i) {
      const std::optional<Focus> next = press(XK_Tab);
      if (!next) {
        ADD_FAILURE() << screen << ": Tab left the focus on " << label(way.back());
        return names;
      }
      if (next->object == first->object) break;
      way.push_back(*next);
    }
    for (const Focus& f : way) {
      names.push_back(f.name);
      EXPECT_TRUE(isControl(f.role)) << screen << ": Tab stopped on " << label(f);
      EXPECT_TRUE(f.showing && f.visible) << screen << ": Tab stopped out of sight on " << label(f);
      EXPECT_FALSE(f.name.empty()) << screen << ": a stop without a name, " << f.role;
    }
    std::set<AtspiAccessible*> distinct;
    for (const Focus& f : way) distinct.insert(f.object);
    EXPECT_EQ(distinct.size(), way.size()) << screen << ": Tab came back before closing the round";

    // Back: from the first stop, Shift+Tab meets the others in reverse order.
    for (size_t i = way.size(); i-- > 0;) {
      const std::optional<Focus> back = press(XK_Tab, true);
      if (!back) {
        ADD_FAILURE() << screen << ": Shift+Tab left the focus where it was";
        break;
      }
      EXPECT_EQ(back->object, way[i].object)
          << screen << ": Shift+Tab gave " << label(*back) << ", not " << label(way[i]);
    }
    return names;
  }

  static bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  std::string root_;
  std::vector<Focus> seen_;
  static inline PrivateDisplay* display_ = nullptr;

 private:
  std::unique_ptr<Child> keyring_;
  std::unique_ptr<AccessibilityBus> a11yBus_;
  std::unique_ptr<Child> app_;
  AtspiEventListener* listener_ = nullptr;
  Window window_ = 0;
};

TEST_F(LauncherFocus, TabRunsThroughTheVisibleControlsOfEveryScreen) {
  // First start: the privacy notice.
  start();
  if (HasFatalFailure()) return;
  const std::vector<std::string> notice = cycle("privacy notice");
  ASSERT_TRUE(has(notice, "Continue")) << "the notice's button is not on the way";
  // On to sign-in with the keyboard alone.
  for (int i = 0; i < 40 && (seen_.empty() || seen_.back().name != "Continue"); ++i) {
    ASSERT_TRUE(press(XK_Tab));
  }
  x.pressKey(XK_Return);

  // The sign-in field takes the focus, so typing goes to it at once.
  expectFocusOn("Telegram ID");
  const std::vector<std::string> input = cycle("sign-in");
  EXPECT_TRUE(has(input, "Telegram ID"));
  EXPECT_TRUE(has(input, "Sign in"));
  EXPECT_TRUE(has(input, "English"));
  stop();
  if (HasFatalFailure()) return;

  // A restart in the code step: the code field has the focus from the start.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string pending = R"({\"id\":\"123456789\",\"method\":\"telegram\",\"digits\":6,)"
                              R"(\"challenge\":\"challenge-1\",\"resend\":)" +
                              std::to_string(now - 1000) + R"(,\"expires\":)" +
                              std::to_string(now + 3'600'000) + "}";
  writePreferences(R"({"app_privacy_notice_v1": true, "app_telegram_otp_pending": ")" + pending +
                   "\"}");
  start();
  if (HasFatalFailure()) return;
  expectFocusOn("Confirmation code");
  const std::vector<std::string> code = cycle("code step");
  EXPECT_TRUE(has(code, "Confirmation code"));
  EXPECT_TRUE(has(code, "Get a new code"));
  EXPECT_TRUE(has(code, "Change ID"));
}

// The assistant chat from the sign-in screen with the keyboard alone: the bubble opens it with
// the composer focused, every stop on the page has a name, and Escape goes back to the bubble.
TEST_F(LauncherFocus, TheAssistantChatOpensAndClosesFromTheKeyboard) {
  writePreferences(R"({"app_privacy_notice_v1": true})");
  start();
  if (HasFatalFailure()) return;
  expectFocusOn("Telegram ID");
  for (int i = 0; i < 40 && (seen_.empty() || seen_.back().name != "Vesk Sarn assistant"); ++i) {
    ASSERT_TRUE(press(XK_Tab));
  }
  ASSERT_EQ(seen_.back().name, "Vesk Sarn assistant");
  const AtspiAccessible* bubble = seen_.back().object;
  x.pressKey(XK_Return);
  expectFocusOn("Message");
  EXPECT_EQ(seen_.back().role, "text");
  const std::vector<std::string> page = cycle("assistant chat");
  EXPECT_TRUE(has(page, "Back"));
  EXPECT_TRUE(has(page, "Attach photo"));
  EXPECT_TRUE(has(page, "Send"));
  const std::optional<Focus> back = press(XK_Escape);
  ASSERT_TRUE(back) << "Escape left the focus where it was";
  EXPECT_EQ(back->object, bubble) << "the focus went to " << label(*back);
}

}  // namespace
