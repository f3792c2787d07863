// The signed-in screens as a keyboard or screen-reader user meets them: the real launcher,
// signed in through its sign-in screen, driven by real key events through the X server while
// the focus is followed in the accessibility tree.
//
// Like the connect road's window test, each test runs itself again in a private network and
// mount namespace (tests/support/connect_road.h) where the build's service names lead to a
// fake service on loopback; the window lives on an X server of the test's own, with a
// session bus, a keyring and an accessibility bus of its own. The launcher's standard error
// goes to a file: no GTK, ATK or GObject critical may reach it while the tree is read.

#include <atspi/atspi.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <cairomm/context.h>
#include <cairomm/surface.h>
#include <nlohmann/json.hpp>

#include "runner/e2e/window_e2e.h"
#include "runner/ui/app_tree.h"
#include "runner/ui/launcher_rig.h"
#include "support/connect_road.h"
#include "support/fake_service.h"
#include "support/netns.h"

namespace {

using namespace vesk::launcher_test;
using nlohmann::json;
using vesk::testing::LoggedRequest;
using vesk::testing::Reply;
namespace fs = std::filesystem;

const std::string kInside = "VESK_SIGNED_IN_KEYS_INSIDE";
const std::string kScratch = "signed-in-keys-";

// The service the launcher meets: sign-in, the account and its profile, and its notice
// settings. While `holdProfiles` is set the profile is never answered, so a connect stays in
// "Getting settings…" until it is cancelled.
void scriptService(vesk::testing::FakeService& service, const std::atomic<bool>& holdProfiles) {
  scriptAppService(service, &holdProfiles);
  const std::string prefs =
      R"({"prefs":{"expiry":true,"broadcast":true,"update":true,"assistant":true}})";
  service.route("GET", "/v1/notifications/prefs", Reply{.body = prefs});
  // A save takes a moment, as over a real network: the switches are disabled meanwhile.
  service.route("PUT", "/v1/notifications/prefs", [](const LoggedRequest& r) {
    const json body = json::parse(r.body, nullptr, false);
    json answer = json::object();
    answer["prefs"] = body.is_object() ? body.value("prefs", json::object()) : json::object();
    return Reply{.body = answer.dump(), .delay = std::chrono::milliseconds(300)};
  });
  service.route("GET", "/v1/notifications", Reply{.body = R"({"items":[]})"});
}

// The signed-in launcher on a desktop of its own, inside the test's namespaces.
class SignedInWindow {
 public:
  // Sets everything up and signs in; on return the home screen shows "VPN is off" and the
  // window has the X input focus. Failures are reported through gtest.
  void start() {
    ASSERT_NO_FATAL_FAILURE(rig_.start(kScratch, [this](vesk::testing::FakeService& service) {
      scriptService(service, holdProfiles);
    }));
    stderrPath_ = rig_.road().scratch() / "launcher.stderr";
    // The shell only sends the launcher's standard error to the file; exec keeps the pid.
    app_ = rig_.launch({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", kLauncher, stderrPath_.string()});
    ASSERT_GT(app_->pid(), 0) << app_->error();
    tree_ = std::make_unique<AppTree>(app_->pid());

    ASSERT_NO_FATAL_FAILURE(signInOnFirstStart(*tree_, kTelegramId, kCode));

    std::vector<Window> windows;
    ASSERT_TRUE(rig_.x().waitFor([&] {
      windows = rig_.x().titledWindowsOf(app_->pid());
      return windows.size() == 1;
    }));
    window_ = windows.front();
    rig_.x().giveInputFocus(window_);
  }

  ~SignedInWindow() {
    if (app_ && window_ != 0) {
      rig_.x().requestClose(window_);
      app_->waitExit(kBound);
    }
    tree_.reset();
    app_.reset();
    holdProfiles = false;
    rig_.releaseHangs();
  }

  AppTree& tree() { return *tree_; }
  vesk::testing::FakeService& service() { return rig_.service(); }

  // The criticals and assertion failures the launcher printed so far.
  std::string criticals() const {
    std::ifstream in(stderrPath_);
    std::string line;
    std::string found;
    while (std::getline(in, line)) {
      if (line.find("CRITICAL") != std::string::npos) found += "\n  " + line;
    }
    return found;
  }

  void key(KeySym key, bool shift = false) { rig_.x().pressKey(key, shift); }

  // Resizes the window and waits until the launcher has laid it out and drawn it anew.
  void resize(int width, int height) {
    rig_.x().resize(window_, width, height);
    ASSERT_TRUE(
        rig_.x().waitFor([&] { return rig_.x().size(window_) == std::make_pair(width, height); }));
    // Relaid out and drawn: the tree tells of the new bounds; a moment more for the paint.
    tree_->waitFor([] { return false; }, std::chrono::seconds(1));
  }

  // What the X server shows of the window, as build/screenshots/<name>.png.
  void screenshot(const std::string& name) {
    tree_->waitFor([] { return false; }, std::chrono::seconds(1));
    XImage* image = rig_.x().image(window_);
    ASSERT_NE(image, nullptr);
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, image->width, image->height);
    surface->flush();
    unsigned char* data = surface->get_data();
    const int stride = surface->get_stride();
    for (int y = 0; y < image->height; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
      for (int x = 0; x < image->width; ++x) {
        row[x] = static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF;
      }
    }
    surface->mark_dirty();
    XDestroyImage(image);
    const fs::path dir = fs::path(VESK_TEST_BINARY_DIR) / "screenshots";
    fs::create_directories(dir);
    surface->write_to_png((dir / (name + ".png")).string());
  }

  // The control that has the focus now: the newest one told of that still holds it.
  std::optional<Focused> focus() {
    const auto& trail = tree_->focusTrail();
    if (trail.empty()) return std::nullopt;
    const Focused& last = trail.back();
    AtspiStateSet* states = atspi_accessible_get_state_set(last.object);
    const bool holds = states != nullptr && atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    if (states != nullptr) g_object_unref(states);
    if (!holds) return std::nullopt;
    return last;
  }

  std::string focusText() {
    const std::optional<Focused> f = focus();
    return f ? f->role + " \"" + f->name + "\"" : std::string("nothing");
  }

  // Waits until the control named `name` has the focus.
  bool focusComesTo(const std::string& name,
                    std::chrono::seconds bound = std::chrono::seconds(10)) {
    return tree_->waitFor(
        [&] {
          const std::optional<Focused> f = focus();
          return f && f->name == name;
        },
        bound);
  }

  // Presses `k` and waits until a control other than the present one has the focus.
  std::optional<Focused> move(KeySym k, bool shift = false) {
    const std::optional<Focused> was = focus();
    const size_t before = tree_->focusTrail().size();
    key(k, shift);
    std::optional<Focused> now;
    tree_->waitFor(
        [&] {
          if (tree_->focusTrail().size() <= before) return false;
          now = focus();
          return now && (!was || now->object != was->object);
        },
        std::chrono::seconds(10));
    return now;
  }

  // Tabs until the control named `name` has the focus.
  bool tabTo(const std::string& name) {
    for (int i = 0; i < 40; ++i) {
      if (const auto f = focus(); f && f->name == name) return true;
      if (!move(XK_Tab)) return false;
    }
    return false;
  }

  // From the focused control, Tab round to it again, then Shift+Tab the same way back.
  // Gives the names of the stops in Tab order; a way back that differs is a failure.
  std::vector<std::string> round(const std::string& where) {
    std::vector<Focused> way;
    const std::optional<Focused> start = focus();
    if (!start) {
      ADD_FAILURE() << where << ": nothing has the focus";
      return {};
    }
    way.push_back(*start);
    for (int i = 0; i < 30; ++i) {
      const std::optional<Focused> next = move(XK_Tab);
      if (!next) {
        ADD_FAILURE() << where << ": Tab lost the focus after \"" << way.back().name << "\"";
        return {};
      }
      if (next->object == start->object) break;
      way.push_back(*next);
    }
    // Back: Shift+Tab meets the stops in reverse order, round to the start.
    for (size_t i = way.size(); way.size() > 1 && i-- > 0;) {
      const std::optional<Focused> prev = move(XK_Tab, true);
      if (!prev) {
        ADD_FAILURE() << where << ": Shift+Tab lost the focus";
        break;
      }
      EXPECT_EQ(prev->object, way[i].object)
          << where << ": Shift+Tab gave \"" << prev->name << "\", not \"" << way[i].name << "\"";
    }
    std::vector<std::string> names;
    for (const Focused& f : way) names.push_back(f.name);
    return names;
  }

  std::atomic<bool> holdProfiles{false};

 private:
  WindowRig rig_;
  std::unique_ptr<Child> app_;
  std::unique_ptr<AppTree> tree_;
  fs::path stderrPath_;
  Window window_ = 0;
};

// Runs `body` with the signed-in window inside the namespaces; outside, runs the test again
// there and reports its result.
void inSignedInWindow(const std::function<void(SignedInWindow&)>& body) {
  if (g_getenv(kInside.c_str())) {
    SignedInWindow window;
    window.start();
    if (::testing::Test::HasFatalFailure()) return;
    body(window);
    EXPECT_EQ(window.criticals(), "") << "the launcher printed criticals";
    return;
  }
  rerunInsideNamespaces(kInside, kScratch, std::chrono::seconds(240),
                        {kLauncher, kEngineBuild, kStandInCore, kFakePkexec, kRegistry});
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A sheet holds the keyboard: the focus moves into it, Tab and Shift+Tab go round its own
// controls only (Return can then act on nothing behind it), and Escape gives the focus back
// to the control that opened it.
TEST(SignedInKeyboard, ASheetHoldsTheFocusAndEscapeGivesItBack) {
  inSignedInWindow([](SignedInWindow& w) {
    ASSERT_TRUE(w.tabTo("Account")) << "focus: " << w.focusText();
    const std::optional<Focused> account = w.focus();
    w.key(XK_Return);
    EXPECT_TRUE(w.focusComesTo("Granny mode")) << "focus: " << w.focusText();
    const std::vector<std::string> sheet = w.round("account sheet");
    EXPECT_EQ(sheet, (std::vector<std::string>{"Granny mode", "Privacy policy", "Delete account"}));
    w.key(XK_Escape);
    ASSERT_TRUE(w.focusComesTo("Account")) << "focus: " << w.focusText();
    EXPECT_EQ(w.focus()->object, account->object) << "not the button that opened the sheet";
    EXPECT_TRUE(w.tree().waitFor([&] { return !w.tree().has(named("Granny mode")); },
                                 std::chrono::seconds(10)))
        << "the sheet stays:" << w.tree().describe();

    ASSERT_TRUE(w.tabTo("Notifications")) << "focus: " << w.focusText();
    w.key(XK_Return);
    // While the settings load the hint's button is the one control; then the first switch.
    EXPECT_TRUE(w.focusComesTo("Subscription ending")) << "focus: " << w.focusText();
    const std::vector<std::string> settings = w.round("notification settings");
    EXPECT_EQ(settings, (std::vector<std::string>{"Subscription ending", "News and offers",
                                                  "New app versions", "Assistant replies"}));
    w.key(XK_Escape);
    EXPECT_TRUE(w.focusComesTo("Notifications")) << "focus: " << w.focusText();
    // Back on the home screen, Tab walks the home again.
    const std::vector<std::string> home = w.round("home");
    EXPECT_TRUE(has(home, "Account") && has(home, "Sign out") && has(home, "Turn Vesk Dovi on"))
        << testing::PrintToString(home);
    EXPECT_FALSE(has(home, "Subscription ending")) << "a closed sheet's switch is on the way";
  });
}

// The focus is never lost: a pressed control that stays keeps it; one that goes hands it to
// the control in its place; a rebuilt view gives it to the same control in the new view.
TEST(SignedInKeyboard, TheFocusStaysOnThePressedControlOrTheOneInItsPlace) {
  inSignedInWindow([](SignedInWindow& w) {
    // Auto / Advanced rebuilds the body; the switch keeps the focus and is named by its face.
    ASSERT_TRUE(w.tabTo("Advanced")) << "focus: " << w.focusText();
    w.key(XK_space);
    EXPECT_TRUE(w.focusComesTo("Auto")) << "focus: " << w.focusText();
    EXPECT_FALSE(w.tree().has(button("Advanced"))) << w.tree().describe();
    w.key(XK_space);
    EXPECT_TRUE(w.focusComesTo("Advanced")) << "focus: " << w.focusText();

    // A connect disables the button: "Cancel connection" takes the focus, and after a cancel
    // the button has it again.
    ASSERT_TRUE(w.tabTo("Turn Vesk Dovi on")) << "focus: " << w.focusText();
    w.holdProfiles = true;
    w.key(XK_space);
    EXPECT_TRUE(w.focusComesTo("Cancel connection")) << "focus: " << w.focusText();
    w.key(XK_space);
    EXPECT_TRUE(w.focusComesTo("Turn Vesk Dovi on")) << "focus: " << w.focusText();
    w.holdProfiles = false;
    w.service().releaseHangs();
    EXPECT_TRUE(w.tree().waitFor([&] { return w.tree().has(named("VPN is off")); }))
        << w.tree().describe();

    // A switch of the notification settings is disabled while it saves, and has the focus
    // again afterwards: the next Tab goes on from it.
    ASSERT_TRUE(w.tabTo("Notifications")) << "focus: " << w.focusText();
    w.key(XK_Return);
    ASSERT_TRUE(w.focusComesTo("Subscription ending")) << "focus: " << w.focusText();
    ASSERT_TRUE(w.move(XK_Tab));
    ASSERT_EQ(w.focus()->name, "News and offers");
    w.key(XK_space);
    auto saved = [&] {
      for (const auto& r : w.service().requests()) {
        if (r.method == "PUT" && r.path == "/v1/notifications/prefs") return true;
      }
      return false;
    };
    ASSERT_TRUE(w.tree().waitFor(saved));
    EXPECT_TRUE(w.tree().waitFor([&] {
      const auto f = w.focus();
      return f && f->name == "News and offers" && w.tree().has(button("News and offers"));
    })) << "focus: "
        << w.focusText();
    const auto next = w.move(XK_Tab);
    EXPECT_TRUE(next && next->name == "New app versions") << "focus: " << w.focusText();
    w.key(XK_Escape);
    ASSERT_TRUE(w.focusComesTo("Notifications")) << "focus: " << w.focusText();

    // "Granny mode" closes the sheet and rebuilds the home: the account button, now
    // "Settings", has the focus; "Restore all buttons" brings it back as "Account".
    ASSERT_TRUE(w.tabTo("Account")) << "focus: " << w.focusText();
    w.key(XK_Return);
    ASSERT_TRUE(w.focusComesTo("Granny mode")) << "focus: " << w.focusText();
    w.key(XK_space);
    EXPECT_TRUE(w.focusComesTo("Settings")) << "focus: " << w.focusText();
    w.key(XK_Return);
    ASSERT_TRUE(w.focusComesTo("Restore all buttons")) << "focus: " << w.focusText();
    w.key(XK_space);
    EXPECT_TRUE(w.focusComesTo("Account")) << "focus: " << w.focusText();
  });
}

// A screen reader reads the whole tree while the screens change under it: the home, both
// sheets, the advanced mode, a connect and its cancel, the simple layout and the chat page.
// Nothing the launcher prints is a critical (checked for every test on its way out).
TEST(SignedInKeyboard, ReadingTheTreeOnEveryScreenPrintsNoCritical) {
  inSignedInWindow([](SignedInWindow& w) {
    AppTree& t = w.tree();
    auto read = [&](const std::string& where) {
      EXPECT_GT(t.readEverything(), 10) << where;
      EXPECT_EQ(w.criticals(), "") << "after " << where;
    };
    auto pressAndRead = [&](const std::string& name, const std::string& shows) {
      ASSERT_TRUE(press(t, name)) << name << ":" << t.describe();
      EXPECT_TRUE(t.waitFor([&] { return t.has(named(shows)); })) << shows << ":" << t.describe();
      read(name);
    };
    read("home");
    w.screenshot("signed_in_home_450x720");
    pressAndRead("Account", "Granny mode");
    w.key(XK_Escape);
    EXPECT_TRUE(t.waitFor([&] { return !t.has(named("Granny mode")); }));
    read("account sheet closed");
    pressAndRead("Notifications", "Subscription ending");
    w.key(XK_Escape);
    EXPECT_TRUE(t.waitFor([&] { return !t.has(named("Subscription ending")); }));
    read("notification settings closed");
    pressAndRead("Advanced", "Auto");
    w.screenshot("signed_in_advanced_450x720");
    w.resize(360, 640);
    read("advanced, 360 x 640");
    w.screenshot("signed_in_advanced_360x640");
    pressAndRead("Auto", "Advanced");
    w.screenshot("signed_in_home_360x640");
    w.resize(450, 720);
    w.holdProfiles = true;
    pressAndRead("Turn Vesk Dovi on", "Cancel connection");
    pressAndRead("Cancel connection", "VPN is off");
    w.holdProfiles = false;
    w.service().releaseHangs();
    // A real connect: the tunnel comes up, the route line follows the traffic, and it goes.
    pressAndRead("Turn Vesk Dovi on", "VPN is on");
    const bool routeShown = t.waitFor([&] {
      vesk::testing::sendEchoRequest("198.51.100.7");
      return t.has([](const Seen& s) { return s.name.find("Netherlands") != std::string::npos; });
    });
    EXPECT_TRUE(routeShown) << t.describe();
    read("connected");
    w.screenshot("signed_in_connected_450x720");
    pressAndRead("Turn Vesk Dovi off", "VPN is off");
    pressAndRead("Vesk Sarn assistant", "Back");
    pressAndRead("Back", "Sign out");
    pressAndRead("Account", "Granny mode");
    ASSERT_TRUE(press(t, "Granny mode"));
    EXPECT_TRUE(t.waitFor([&] { return t.has(button("Settings")); })) << t.describe();
    read("simple layout");
    pressAndRead("Settings", "Restore all buttons");
    ASSERT_TRUE(press(t, "Restore all buttons"));
    EXPECT_TRUE(t.waitFor([&] { return t.has(button("Sign out")); })) << t.describe();
    read("full layout again");
  });
}

}  // namespace
