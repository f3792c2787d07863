// What the launcher's end-to-end window tests share: the first start's sign-in through the
// accessibility tree, and the run of the test again inside namespaces of its own.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <string>

#include "runner/ui/app_tree.h"
#include "support/connect_road.h"

namespace vesk::launcher_test {

// The programs the window tests run, from the build tree; the accessibility registry, which
// the rig starts, from the system.
inline const std::string kBundle = VESK_TEST_BUNDLE_DIR;
inline const std::string kLauncher = kBundle + "/vesk-sarn";
inline const std::string kEngineBuild = kBundle + "/runtime/vesk-engine-test";
inline const std::string kStandInCore = kBundle + "/runtime/xray";
inline const std::string kFakePkexec =
    std::string(VESK_TEST_BINARY_DIR) + "/test-programs/fake-pkexec";
inline const std::string kBuiltCaFile = std::string(VESK_TEST_BINARY_DIR) + "/engine-test/ca.pem";
inline const std::string kRegistry = "/usr/libexec/at-spi2-registryd";

// The engine's test build dials every API host on this loopback port.
inline constexpr int kEnginePort = 24443;

// First start: accepts the privacy notice, then signs in with a Telegram ID and the code, and
// waits for the home screen with the VPN off. Failures are fatal gtest failures.
inline void signInOnFirstStart(AppTree& tree, const std::string& telegramId,
                               const std::string& code) {
  ASSERT_TRUE(press(tree, "Continue")) << "no privacy notice to accept:" << tree.describe();
  ASSERT_TRUE(type(tree, "Telegram ID", telegramId)) << "no ID field:" << tree.describe();
  ASSERT_TRUE(press(tree, "Sign in")) << tree.describe();
  ASSERT_TRUE(type(tree, "Confirmation code", code)) << "no code step:" << tree.describe();
  ASSERT_TRUE(press(tree, "Sign in")) << tree.describe();
  ASSERT_TRUE(tree.waitFor([&] { return tree.has(named("VPN is off")); }))
      << "no home screen:" << tree.describe();
}

// Outside the namespaces: skips when a program the run needs is missing, else runs the test
// again in namespaces of its own (with `marker` set there) and reports its result.
inline void rerunInsideNamespaces(const std::string& marker, const std::string& scratchPrefix,
                                  std::chrono::seconds bound,
                                  std::initializer_list<std::string> programs) {
  for (const auto& path : programs) {
    if (access(path.c_str(), X_OK) != 0) GTEST_SKIP() << "not here: " << path;
  }
  for (const char* program : {"Xvfb", "dbus-daemon", "gnome-keyring-daemon"}) {
    gchar* found = g_find_program_in_path(program);
    const bool here = found != nullptr;
    g_free(found);
    if (!here) GTEST_SKIP() << "not here: " << program;
  }
  const vesk::testing::NamespaceRun run =
      vesk::testing::rerunInPrivateNamespaces(marker, scratchPrefix, bound);
  using Result = vesk::testing::NamespaceRun::Result;
  ASSERT_NE(run.result, Result::notStarted) << "cannot start the namespace run";
  ASSERT_NE(run.result, Result::hung) << "the namespace run did not end";
  ASSERT_NE(run.result, Result::signalled) << "ended by signal " << run.code;
  if (run.result == Result::skipped) GTEST_SKIP() << "no network or mount namespace here";
  EXPECT_EQ(run.code, 0);
}

}  // namespace vesk::launcher_test
