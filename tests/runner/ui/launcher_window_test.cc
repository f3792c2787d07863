// The real launcher, started as a child process on the test's X server and on a session
// bus of its own: one 450x720 window titled "Vesk Dovi", and a second start hands over to
// the first instead of opening another window.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <vector>

#include "runner/ui/launcher_rig.h"

namespace {

using namespace vesk::launcher_test;

TEST_F(Launcher, OneWindowPerIdentifierAndASecondStartPresentsIt) {
  Child first({launcher}, env);
  ASSERT_GT(first.pid(), 0) << first.error();
  ASSERT_TRUE(x.waitFor([&] { return x.titledWindowsOf(first.pid()).size() == 1 || first.reap(); },
                        first.pidfd()));
  ASSERT_FALSE(first.reap()) << "the launcher ended early";
  const auto windows = x.titledWindowsOf(first.pid());
  ASSERT_EQ(windows.size(), 1u);
  const Window window = windows.front();
  EXPECT_EQ(x.size(window), std::make_pair(450, 720));

  // Take the window off the screen behind the launcher's back; the second start must bring
  // it back rather than open a new one.
  x.unmap(window);
  ASSERT_TRUE(x.waitFor([&] { return x.titledWindowsOf(first.pid()).empty(); }));

  Child second({launcher}, env);
  ASSERT_GT(second.pid(), 0) << second.error();
  ASSERT_TRUE(second.waitExit(kBound)) << "the second start did not end";
  EXPECT_EQ(second.reap(), std::optional<int>(0));

  ASSERT_TRUE(x.waitFor([&] { return !x.titledWindowsOf(first.pid()).empty(); }))
      << "the running instance did not present its window";
  EXPECT_EQ(x.titledWindowsOf(first.pid()), std::vector<Window>{window});
  EXPECT_TRUE(x.titledWindowsOf(second.pid()).empty());
  EXPECT_FALSE(first.reap()) << "the first instance must keep running";

  // Closing the only window ends the run normally.
  x.requestClose(window);
  ASSERT_TRUE(first.waitExit(kBound)) << "closing the window did not end the launcher";
  EXPECT_EQ(first.reap(), std::optional<int>(0));
}

// SIGTERM is an exit request like the window's close: the run ends normally once what must
// be stopped has stopped, instead of being cut off by the signal.
TEST_F(Launcher, TerminateSignalEndsTheRunNormally) {
  env.push_back("VESK_TEST_MODE=1");
  Child app({launcher}, env);
  ASSERT_GT(app.pid(), 0) << app.error();
  ASSERT_TRUE(x.waitFor([&] { return x.titledWindowsOf(app.pid()).size() == 1 || app.reap(); },
                        app.pidfd()));
  ASSERT_FALSE(app.reap()) << "the launcher ended early";

  kill(app.pid(), SIGTERM);
  ASSERT_TRUE(app.waitExit(kBound)) << "SIGTERM did not end the launcher";
  EXPECT_EQ(app.reap(), std::optional<int>(0));
}

}  // namespace
