// The connect road as a user walks it: the real launcher, signed in through the real sign-in
// screen, turns the VPN on and off with its button, and the tunnel really comes and goes.
//
// The test runs itself again in a private network and mount namespace (tests/support/
// connect_road.h): /usr/bin/pkexec is a fake that checks its one argument and runs it, the
// install root holds the engine of the test build and the stand-in core, and nothing leaves
// the loopback interface. There the build's own service names lead to the fake service and
// its trust store holds the test CA alone, so the launcher reaches the service exactly as it
// would a deployed one. The window lives on an X server of this test's own and is driven
// through the accessibility tree, the way a screen reader reaches it: controls are found by
// role and accessible name, never by widget hierarchy.

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "runner/e2e/window_e2e.h"
#include "runner/ui/app_tree.h"
#include "runner/ui/launcher_rig.h"
#include "support/connect_road.h"
#include "support/fake_service.h"
#include "support/netns.h"

namespace {

using namespace vesk::launcher_test;

const std::string kInside = "VESK_WINDOW_E2E_INSIDE";
const std::string kScratch = "window-e2e-";
const std::string kTunnel = "vesksarn0";
// Routed through the tunnel (0.0.0.0/1), answered by the stand-in core.
const std::string kThroughTunnel = "198.51.100.7";

// Inside the namespaces: the launcher on the road's system side.
void runInside() {
  // The build's service names lead to this namespace's loopback, and the system's trust store
  // holds the test CA alone; the desktop is this test's alone, its keyring holds no session.
  WindowRig rig;
  ASSERT_NO_FATAL_FAILURE(
      rig.start(kScratch, [](vesk::testing::FakeService& service) { scriptAppService(service); }));
  // On a failure, what the launcher and the engine asked of the service tells how far they got.
  struct RequestLog {
    vesk::testing::FakeService& app;
    vesk::testing::FakeService& engine;
    ~RequestLog() {
      if (!::testing::Test::HasFailure()) return;
      std::string log;
      for (const auto& r : app.requests()) log += "\n  " + r.method + " " + r.path;
      for (const auto& r : engine.requests()) log += "\n  engine: " + r.method + " " + r.path;
      std::fprintf(stderr, "the service was asked:%s\n", log.c_str());
    }
  } requestLog{rig.service(), rig.engineService()};

  XWatch& x = rig.x();
  auto app = rig.launch({kLauncher});
  ASSERT_GT(app->pid(), 0) << app->error();
  const pid_t launcher = app->pid();
  AppTree tree(launcher);

  // First start: the privacy notice, then sign-in with a Telegram ID and the code.
  ASSERT_NO_FATAL_FAILURE(signInOnFirstStart(tree, kTelegramId, kCode));

  // The home screen: the VPN is off, and one press turns it on.
  EXPECT_TRUE(tree.has(button("Sign out"))) << "no way to sign out:" << tree.describe();
  ASSERT_TRUE(press(tree, "Turn Vesk Dovi on")) << tree.describe();
  EXPECT_TRUE(tree.waitFor([&] { return tree.has(named("VPN is on")); }))
      << "not connected:" << tree.describe();
  EXPECT_TRUE(tree.waitFor([&] { return vesk::testing::interfaceIsUp(kTunnel); }))
      << "the tunnel's interface is not up";

  // Traffic through the tunnel names the route that carries it.
  const bool routeShown = tree.waitFor([&] {
    vesk::testing::sendEchoRequest(kThroughTunnel);
    return tree.has([](const Seen& s) {
      return s.name.find("Netherlands") != std::string::npos &&
             s.name.find("VLESS") != std::string::npos;
    });
  });
  EXPECT_TRUE(routeShown) << "no route shown:" << tree.describe();

  // One more press turns it off, and the tunnel goes.
  ASSERT_TRUE(press(tree, "Turn Vesk Dovi off")) << tree.describe();
  EXPECT_TRUE(tree.waitFor([&] { return tree.has(named("VPN is off")); }))
      << "not disconnected:" << tree.describe();
  EXPECT_TRUE(tree.waitFor([&] { return !vesk::testing::interfaceIsUp(kTunnel); }))
      << "the tunnel's interface is still up";

  // Closing the window ends the launcher, and nothing it started is left.
  std::vector<Window> windows;
  ASSERT_TRUE(x.waitFor([&] {
    windows = x.titledWindowsOf(launcher);
    return windows.size() == 1;
  }));
  x.requestClose(windows.front());
  ASSERT_TRUE(app->waitExit(kBound)) << "the launcher did not end";
  EXPECT_EQ(app->reap(), std::optional<int>(0));
  auto leftOver = [&] {
    std::vector<std::string> names;
    for (pid_t pid : vesk::testing::descendantsOf(getpid())) {
      const std::string name = vesk::testing::processName(pid);
      if (name == "vesk-engine" || name == "xray" || name == "fake-pkexec") names.push_back(name);
    }
    return names;
  };
  EXPECT_TRUE(tree.waitFor([&] { return leftOver().empty(); }))
      << "left over: " << testing::PrintToString(leftOver());
}

TEST(ConnectFromWindow, SignsInConnectsShowsTheRouteAndDisconnects) {
  if (g_getenv(kInside.c_str())) {
    runInside();
    return;
  }
  rerunInsideNamespaces(kInside, kScratch, std::chrono::seconds(270),
                        {kLauncher, kEngineBuild, kStandInCore, kFakePkexec, kRegistry});
}

}  // namespace
