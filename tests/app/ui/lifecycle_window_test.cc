/*
 * Puts a LifecycleBinding between a Lifecycle and a real window on the real main loop, then checks
 * which states and exit steps follow from showing, focusing, hiding, closing and SIGTERM. The
 * fixture records the reported states in order. Requests that arrive through the loop are awaited
 * with pumpUntil, while effects that must be immediate are checked with no pumping in between. The
 * last test does without the fixture, because there a whole application has to run and quit.
 */
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <csignal>
#include <memory>
#include <vector>

#include "app/ui/ui_support.h"
#include "core/async/completer.h"
#include "core/async/scheduler.h"
#include "core/platform/lifecycle.h"
#include "core/platform/lifecycle_binding.h"

namespace vesk {
namespace {

using test::focusWindow;
using test::pumpUntil;

class LifecycleWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gdk_display_get_default()) GTEST_SKIP() << "no display";
    window_ = std::make_unique<Gtk::Window>();
    binding_ = std::make_unique<LifecycleBinding>(life_, *window_);
    states_ = life_.onStateChanged([this](AppState s) { seen_.push_back(s); });
  }
  void TearDown() override {
    // The binding was built on a reference to the window, so it goes while that window still
    // exists.
    binding_.reset();
    window_.reset();
  }

  // Declared first and so destroyed last, after the binding and the registration made from it.
  Lifecycle life_{MainLoopScheduler::instance()};
  std::unique_ptr<Gtk::Window> window_;
  std::unique_ptr<LifecycleBinding> binding_;
  Lifecycle::Registration states_;
  std::vector<AppState> seen_;
};

TEST_F(LifecycleWindow, FollowsShowFocusAndHide) {
  window_->show();
  // The state is an empty optional until the first report, so its presence is what to wait for.
  ASSERT_TRUE(pumpUntil([&] { return life_.state().has_value(); }));
  focusWindow(*window_, true);
  EXPECT_EQ(life_.state(), AppState::kResumed);
  focusWindow(*window_, false);
  EXPECT_EQ(life_.state(), AppState::kInactive);
  window_->hide();
  // Nothing is pumped after hide(), so the state has to change within that call.
  EXPECT_EQ(life_.state(), AppState::kHidden);
  window_->show();
  focusWindow(*window_, true);
  EXPECT_EQ(life_.state(), AppState::kResumed);
  EXPECT_EQ(seen_.back(), AppState::kResumed);
  EXPECT_TRUE(binding_->facts().shown);
}

TEST_F(LifecycleWindow, CloseRequestHidesTheWindowAtOnceAndAwaitsTheExitHooksBeforeTheExit) {
  Signal stopped;
  bool hookStarted = false;
  bool exited = false;
  auto hook = life_.addExitHook([&]() -> Task<void> {
    hookStarted = true;
    co_await stopped;
  });
  life_.setExitAction([&] { exited = true; });
  window_->show();
  window_->close();
  ASSERT_TRUE(pumpUntil([&] { return hookStarted; }));
  EXPECT_FALSE(exited);
  EXPECT_FALSE(window_->get_visible());  // the user need not watch the hooks run
  // Completing the signal resumes the hook, and the exit action must run before this call returns.
  stopped.complete({});
  EXPECT_TRUE(exited);
}

TEST_F(LifecycleWindow, CloseHandlerTakesTheCloseRequestInstead) {
  bool handled = false;
  binding_->setCloseHandler([&] { handled = true; });
  window_->show();
  window_->close();
  ASSERT_TRUE(pumpUntil([&] { return handled; }));
  EXPECT_FALSE(life_.exitRequested());
  EXPECT_TRUE(window_->get_visible());
}

TEST_F(LifecycleWindow, TerminateSignalBecomesAnExitRequest) {
  bool exited = false;
  life_.setExitAction([&] { exited = true; });
  // Must come before the raise: SIGTERM's default action would end the test process.
  binding_->handleTerminateSignal();
  window_->show();
  std::raise(SIGTERM);
  EXPECT_TRUE(pumpUntil([&] { return exited; }));
  EXPECT_FALSE(window_->get_visible());
}

TEST(LifecycleApplication, ExitRequestQuitsTheApplicationWhichThenDetaches) {
  if (!gdk_display_get_default()) GTEST_SKIP() << "no display";
  auto app =
      Gtk::Application::create("app.veskdovi.sarn.lifecycletest", Gio::APPLICATION_NON_UNIQUE);
  Lifecycle life(MainLoopScheduler::instance());
  std::vector<AppState> seen;
  auto reg = life.onStateChanged([&](AppState s) { seen.push_back(s); });
  std::unique_ptr<Gtk::Window> window;
  std::unique_ptr<LifecycleBinding> binding;
  app->signal_activate().connect([&] {
    window = std::make_unique<Gtk::Window>();
    app->add_window(*window);
    binding = std::make_unique<LifecycleBinding>(life, *window);
    binding->bindApplication(app);
    window->show();
    // The request is handled once the loop runs, and run() returns only if it makes the
    // application quit.
    window->close();
  });
  app->run();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), AppState::kDetached);
  EXPECT_TRUE(life.exitRequested());
  binding.reset();
}

}  // namespace
}  // namespace vesk
