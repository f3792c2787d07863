// The tray's close rules on a real window: with a host showing the item a close hides the
// window, without one it quits after the home screen's hook, through the app's exit path.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <memory>

#include "app/memory_prefs.h"
#include "app/ui/ui_support.h"
#include "core/async/completer.h"
#include "core/async/scheduler.h"
#include "core/platform/lifecycle.h"
#include "core/platform/services/system_tray.h"
#include "core/platform/services/window_manager.h"
#include "features/android_auto/desktop_tray.h"

namespace vesk {
namespace {

using test::pumpUntil;

// Drives DesktopTray against a real top-level window and watches whether close, show and quit hide
// it, bring it back or destroy it. startTray takes the app's ports for the view made in SetUp,
// replaces the tray item, prefs and host check, then initializes the tray. The fixture tracks the
// window through a weak reference, so window() returning null is how a test sees that it is gone.
class DesktopTrayWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gdk_display_get_default()) GTEST_SKIP() << "no display";
    // GTK itself holds the reference to a top-level window, so the tray can destroy it mid-test
    // without a C++ member still owning it.
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_weak_ref_init(&window_, w);
    auto* view = Gtk::make_managed<Gtk::EventBox>();
    Glib::wrap(GTK_WINDOW(w))->add(*view);
    services::WindowManager::registerWith(*view);
    view_ = view;
  }

  void TearDown() override {
    tray_.reset();
    // Null when the test already closed the window; otherwise this is a strong reference, which
    // needs the unref after the destroy.
    if (gpointer w = g_weak_ref_get(&window_)) {
      gtk_widget_destroy(GTK_WIDGET(w));
      g_object_unref(w);
    }
    g_weak_ref_clear(&window_);
  }

  // The app's window ports, with the host check answered by the test.
  void startTray(bool hostShown, Lifecycle* lifecycle = nullptr) {
    auto ports = DesktopTray::appPorts(*view_, lifecycle);
    ports.item = []() -> std::unique_ptr<DesktopTray::Item> {
      // The setters do nothing, so no click can arrive from a real icon; tests call
      // onTrayMenuItemClick themselves.
      struct Quiet : DesktopTray::Item {
        void setIcon() override {}
        void setMenu(const std::vector<DesktopTray::MenuItem>&) override {}
        void setClickHandler(std::function<void(const std::string&)>) override {}
      };
      return std::make_unique<Quiet>();
    };
    ports.prefs = [this]() -> Prefs* { return &prefs_; };
    ports.hasTrayHost = [hostShown]() -> Task<bool> { co_return hostShown; };
    tray_ = std::make_unique<DesktopTray>(std::move(ports));
    auto done = launch(tray_->initialize());
    // The replaced host check answers without suspending, and initialize() is expected to finish
    // inside launch(), with no main-loop turn.
    ASSERT_TRUE(done.isCompleted());
    ASSERT_TRUE(tray_->enabled());
    window()->show_all();
  }

  Gtk::Window* window() {
    gpointer w = g_weak_ref_get(&window_);
    if (!w) return nullptr;
    // Released before returning so the lookup does not prolong the window's life. Use the result
    // at once and ask again after pumping.
    g_object_unref(w);
    return Glib::wrap(GTK_WINDOW(w));
  }

  GWeakRef window_{};
  Gtk::Widget* view_ = nullptr;
  test::MemoryPrefs prefs_;
  std::unique_ptr<DesktopTray> tray_;
};

TEST_F(DesktopTrayWindow, CloseOnlyHidesWhileAHostShowsTheItemAndOpenBringsItBack) {
  startTray(/*hostShown=*/true);
  window()->close();
  ASSERT_TRUE(pumpUntil([&] { return !window()->get_visible(); }));
  ASSERT_NE(window(), nullptr);
  EXPECT_FALSE(tray_->quitting());

  tray_->onTrayMenuItemClick("show");
  ASSERT_TRUE(pumpUntil([&] { return window()->get_visible(); }));
}

TEST_F(DesktopTrayWindow, CloseWithoutAHostWaitsForTheQuitHookThenDestroysTheWindow) {
  startTray(/*hostShown=*/false);
  Signal stopped;
  bool hookStarted = false;
  int home = 0;
  tray_->bindHome(
      &home, [](AutoStatus) {},
      [&]() -> Task<void> {
        hookStarted = true;
        // Holds the quit open until the test completes the signal, leaving time to check that the
        // window still exists.
        co_await stopped;
      });
  window()->close();
  ASSERT_TRUE(pumpUntil([&] { return hookStarted; }));
  ASSERT_NE(window(), nullptr);
  // A second close while quitting changes nothing.
  window()->close();
  stopped.complete({});
  ASSERT_TRUE(pumpUntil([&] { return window() == nullptr; }));
}

TEST_F(DesktopTrayWindow, QuitGoesThroughTheAppsExitPath) {
  Lifecycle life(MainLoopScheduler::instance());
  Signal tunnelStopped;
  bool exitHook = false, exited = false;
  auto hook = life.addExitHook([&]() -> Task<void> {
    exitHook = true;
    co_await tunnelStopped;
  });
  // Only records the call, so the test process survives the exit.
  life.setExitAction([&] { exited = true; });
  life.setExitStartAction([&] {
    if (auto* w = window()) w->hide();
  });
  startTray(/*hostShown=*/true, &life);
  tray_->onTrayMenuItemClick("quit");
  ASSERT_TRUE(pumpUntil([&] { return exitHook; }));
  EXPECT_TRUE(life.exitRequested());
  ASSERT_NE(window(), nullptr);
  EXPECT_FALSE(window()->get_visible());
  tunnelStopped.complete({});
  // Read without pumping: complete() must resume the hook and reach the exit action before it
  // returns. The window's destruction, below, may take further loop turns.
  EXPECT_TRUE(exited);
  ASSERT_TRUE(pumpUntil([&] { return window() == nullptr; }));
}

}  // namespace
}  // namespace vesk
