/*
 * Drives Lifecycle on a VirtualScheduler, so time moves only when a test advances it. One group
 * feeds window facts in and records the states that listeners receive. The other registers exit
 * hooks, starts requestExit() and follows a shared log while the clock moves, which makes the
 * order and the moment of each step exact. Registrations tie the two together: a listener or hook
 * takes part until its registration is reset.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/async/time.h"
#include "core/platform/lifecycle.h"

namespace vesk {
namespace {

// Visibility is decided before focus: a window that is not shown, or is iconified, is kHidden even
// when focused. Focus only chooses between kResumed and kInactive for a visible window.
TEST(Lifecycle, WindowFactsMapToStates) {
  struct Case {
    WindowFacts facts;
    AppState state;
  };
  const Case cases[] = {
      {{.shown = true, .focused = true, .iconified = false}, AppState::kResumed},
      {{.shown = true, .focused = false, .iconified = false}, AppState::kInactive},
      {{.shown = true, .focused = true, .iconified = true}, AppState::kHidden},
      {{.shown = true, .focused = false, .iconified = true}, AppState::kHidden},
      {{.shown = false, .focused = true, .iconified = false}, AppState::kHidden},
      {{.shown = false, .focused = false, .iconified = false}, AppState::kHidden},
      {{.shown = false, .focused = false, .iconified = true}, AppState::kHidden},
  };
  for (const auto& c : cases) {
    // Adds the three flags to a failure message, for example "110" for shown and focused but not
    // iconified, since the table rows have no names.
    SCOPED_TRACE(testing::Message() << c.facts.shown << c.facts.focused << c.facts.iconified);
    EXPECT_EQ(appStateFor(c.facts), c.state);
  }
}

TEST(Lifecycle, ListenersSeeEachChangeOnceUntilTheyLetGo) {
  VirtualScheduler clock;
  Lifecycle life(clock);
  // There is no state until the first windowChanged(), so a new Lifecycle does not pretend to be
  // hidden or inactive.
  EXPECT_EQ(life.state(), std::nullopt);
  std::vector<AppState> seen;
  auto reg = life.onStateChanged([&](AppState s) { seen.push_back(s); });

  life.windowChanged({.shown = true, .focused = false});
  life.windowChanged({.shown = true, .focused = false});  // no change, no call
  life.windowChanged({.shown = true, .focused = true});
  life.windowChanged({.shown = true, .focused = true, .iconified = true});
  EXPECT_EQ(seen,
            (std::vector<AppState>{AppState::kInactive, AppState::kResumed, AppState::kHidden}));

  // Resetting the registration silences the listener only. The state still moves on, here from
  // kHidden to kResumed, while the list stays at three entries.
  reg.reset();
  life.windowChanged({.shown = true, .focused = true});
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(life.state(), AppState::kResumed);
}

TEST(Lifecycle, DetachedIsFinal) {
  VirtualScheduler clock;
  Lifecycle life(clock);
  std::vector<AppState> seen;
  auto reg = life.onStateChanged([&](AppState s) { seen.push_back(s); });
  life.windowChanged({.shown = true, .focused = true});
  life.detach();
  // After detach() a window change must neither reach the listener nor bring the state back, and a
  // second detach() must not report kDetached again.
  life.windowChanged({.shown = true, .focused = false});
  life.detach();
  EXPECT_EQ(seen, (std::vector<AppState>{AppState::kResumed, AppState::kDetached}));
}

TEST(Lifecycle, ListenerThatDropsAnotherDuringACallIsSafe) {
  VirtualScheduler clock;
  Lifecycle life(clock);
  std::vector<std::string> calls;
  // Both registrations are declared before the listeners because the first lambda captures them by
  // reference and resets them while the notification is still running.
  Lifecycle::Registration first, second;
  first = life.onStateChanged([&](AppState) {
    calls.push_back("first");
    second.reset();
    first.reset();  // and itself
  });
  second = life.onStateChanged([&](AppState) { calls.push_back("second"); });
  // The first change calls only "first", although "second" was registered when the round began: a
  // reset takes effect within the current round. The second change finds no listener left.
  life.windowChanged({.shown = true});
  life.windowChanged({.shown = false});
  EXPECT_EQ(calls, std::vector<std::string>{"first"});
}

TEST(Lifecycle, RegistrationOutlivingTheLifecycleIsHarmless) {
  VirtualScheduler clock;
  Lifecycle::Registration reg;
  {
    // The inner scope destroys the Lifecycle first, so the reset below runs on a registration
    // whose source no longer exists.
    Lifecycle life(clock);
    reg = life.onStateChanged([](AppState) {});
  }
  reg.reset();
}

// Members are built in declaration order, so clock_ has to stay above life_, which takes it in its
// initializer.
class ExitRequest : public ::testing::Test {
 protected:
  // The longest time in milliseconds that the exit waits for one hook; it applies to each hook
  // separately, not to the whole exit.
  static constexpr int64_t kLimit = 1000;
  VirtualScheduler clock_;
  Lifecycle life_{clock_, kLimit};
  std::vector<std::string> log_;
  // Registers a hook that logs its start, sleeps on the virtual clock and then either throws or
  // logs its end. With takesMs of 0 it finishes without suspending. A failing hook leaves no
  // "done" entry. The captures live in the stored lambda, not in the coroutine frame, so that
  // lambda must outlive the sleep.
  Lifecycle::Registration hook(std::string name, int64_t takesMs, bool fails = false) {
    return life_.addExitHook([this, name, takesMs, fails]() -> Task<void> {
      log_.push_back(name + " start");
      if (takesMs > 0) co_await sleep(clock_, takesMs);
      if (fails) throw std::runtime_error("stop failed");
      log_.push_back(name + " done");
    });
  }
};

TEST_F(ExitRequest, HooksRunInOrderEachAwaitedBeforeTheExit) {
  life_.setExitAction([this] { log_.push_back("exit"); });
  life_.setExitStartAction([this] { log_.push_back("hide"); });
  auto a = hook("tunnel", 300);
  auto b = hook("vpn", 200);
  auto done = launch(life_.requestExit());
  EXPECT_TRUE(life_.exitRequested());
  EXPECT_EQ(log_, (std::vector<std::string>{"hide", "tunnel start"}));
  // Drops "hide", which has been checked, so the later comparisons hold hook and exit entries
  // only.
  log_.erase(log_.begin());
  clock_.advance(299);
  EXPECT_EQ(log_, std::vector<std::string>{"tunnel start"});
  // The clock is now at 499 ms. The tunnel hook ended at 300 and the vpn hook started right then,
  // so it is due at 500, one millisecond away.
  clock_.advance(200);
  EXPECT_EQ(log_, (std::vector<std::string>{"tunnel start", "tunnel done", "vpn start"}));
  EXPECT_FALSE(done.isCompleted());
  clock_.advance(1);
  EXPECT_EQ(log_, (std::vector<std::string>{"tunnel start", "tunnel done", "vpn start", "vpn done",
                                            "exit"}));
  EXPECT_TRUE(done.isCompleted());
}

TEST_F(ExitRequest, SecondRequestWaitsForTheFirstAndRunsNothingTwice) {
  int exits = 0;
  life_.setExitAction([&] { ++exits; });
  auto a = hook("tunnel", 100);
  auto first = launch(life_.requestExit());
  // The second request joins the exit in progress: it stays pending until the hook ends at 100 ms.
  // A third one, made after the exit, completes at once and does not repeat the action.
  auto second = launch(life_.requestExit());
  EXPECT_FALSE(second.isCompleted());
  clock_.advance(100);
  EXPECT_TRUE(first.isCompleted());
  EXPECT_TRUE(second.isCompleted());
  auto third = launch(life_.requestExit());
  EXPECT_TRUE(third.isCompleted());
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(log_, (std::vector<std::string>{"tunnel start", "tunnel done"}));
}

TEST_F(ExitRequest, FailingOrStuckHookDoesNotKeepTheAppFromExiting) {
  bool exited = false;
  life_.setExitAction([&] { exited = true; });
  auto a = hook("failing", 10, true);
  auto b = hook("stuck", kLimit * 100);
  auto c = hook("last", 0);
  auto done = launch(life_.requestExit());
  // The failing hook throws at 10 ms and the stuck one starts then, so its limit runs out at 1010.
  // This stops at 1009; one more millisecond abandons it, and "last" and the exit follow in the
  // same step.
  clock_.advance(10 + kLimit - 1);
  EXPECT_FALSE(exited);
  clock_.advance(1);
  EXPECT_TRUE(exited);
  EXPECT_TRUE(done.isCompleted());
  EXPECT_EQ(log_,
            (std::vector<std::string>{"failing start", "stuck start", "last start", "last done"}));
}

TEST_F(ExitRequest, HookDroppedBeforeItsTurnIsNotCalled) {
  // Declared ahead of the first hook, which captures it by reference and resets it while the exit
  // is already walking through the hooks.
  Lifecycle::Registration later;
  auto a = life_.addExitHook([&]() -> Task<void> {
    log_.push_back("first");
    later.reset();  // its owner went away meanwhile
    co_return;
  });
  later = hook("gone", 0);
  auto c = hook("kept", 0);
  auto done = launch(life_.requestExit());
  EXPECT_TRUE(done.isCompleted());
  EXPECT_EQ(log_, (std::vector<std::string>{"first", "kept start", "kept done"}));
}

}  // namespace
}  // namespace vesk
