// The VPN controller end to end, without widgets: the controller starts the engine of the test
// build through "/usr/bin/pkexec" exactly as it would on a user's machine, and the engine
// fetches from the fake service and runs the stand-in core, which brings up the adapter.
//
// The test runs itself again in a private network and mount namespace. There, /usr/bin/pkexec
// is a small fake that checks its one argument and runs it, the install root holds the engine
// and the stand-in core, the engine's built-in CA file is covered by the test's CA, and the
// fake service listens on the loopback port the engine's test build dials.

#include <glib.h>
#include <net/if.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/async/completer.h"
#include "features/android_auto/connection/desktop_auto_vpn.h"
#include "support/connect_road.h"
#include "support/fake_service.h"
#include "support/main_loop.h"
#include "support/test_pki.h"

namespace vesk {
namespace {

using nlohmann::json;
using testing::LoggedRequest;
using testing::Reply;

const std::string kInside = "VESK_VPN_E2E_INSIDE";
const std::string kScratch = "vpn-e2e-";
const std::string kBundle = VESK_TEST_BUNDLE_DIR;
const std::string kEngineBuild = kBundle + "/runtime/vesk-engine-test";
const std::string kStandInCore = kBundle + "/runtime/xray";
const std::string kFakePkexec = std::string(VESK_TEST_BINARY_DIR) + "/test-programs/fake-pkexec";
const std::string kBuiltCaFile = std::string(VESK_TEST_BINARY_DIR) + "/engine-test/ca.pem";
const std::string kRuntimeA = "0123456789abcdef01234567";
const std::string kRuntimeB = "76543210fedcba9876543210";
constexpr int kServicePort = 24443;

std::string profile(const std::string& runtime) {
  return testing::standInProfile(runtime, 50).dump();
}

AutoProfile appProfile(const std::string& runtime) {
  AutoProfile::Fields f;
  f.profile = profile(runtime);
  return AutoProfile(std::move(f));
}

std::string outcome(const Completer<std::monostate>& done) {
  try {
    done.peek();
    return "ok";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Inside the namespaces: covers the system paths and runs the controller.
void runInside() {
  testing::ConnectRoad road(kScratch);
  ASSERT_EQ(road.install({kEngineBuild, kStandInCore, kFakePkexec, kBuiltCaFile}), "");
  const testing::TestCa& ca = road.ca();

  testing::FakeService service(ca);
  service.addHost("api.engine.test");
  service.addHost("front-a.engine.test",
                  {.commonName = "front-a.engine.test",
                   .dnsNames = {"front-a.engine.test", "origin-a.engine.test"}});
  service.addHost("front-b.engine.test",
                  {.commonName = "front-b.engine.test",
                   .dnsNames = {"front-b.engine.test", "origin-b.engine.test"}});
  service.route("GET", "/v1/version", [](const LoggedRequest& r) {
    if (r.sni != "api.engine.test") return Reply{.status = 503};
    return Reply{.status = 200,
                 .body = R"({"api_version":"1","min_supported_app_version":"1.0.0"})"};
  });
  service.route("GET", "/v1/subscription/auto", Reply{.status = 200, .body = profile(kRuntimeA)});
  service.start(kServicePort);

  DesktopAutoVpn::Ports ports;
  ports.token = []() -> Task<std::string> { co_return "aaa.bbb.ccc"; };
  DesktopAutoVpn vpn(std::move(ports));  // the installed engine through /usr/bin/pkexec

  auto started = launch(vpn.start(appProfile(kRuntimeA)));
  ASSERT_TRUE(test::runUntil([&] { return started.isCompleted(); }, 60));
  ASSERT_EQ(outcome(started), "ok");
  EXPECT_EQ(vpn.currentStatus(), AutoStatus::connected);
  EXPECT_NE(if_nametoindex("vesksarn0"), 0u);

  auto epochOfNextFrame = [&vpn]() -> std::string {
    for (int i = 0; i < 20; ++i) {
      auto frame = launch(vpn.connectionStats());
      if (!test::runUntil([&] { return frame.isCompleted(); }, 60)) return {};
      if (const auto* f = frame.peek(); f && *f) return (**f).value("epoch", "");
    }
    return {};
  };
  const std::string first = epochOfNextFrame();
  EXPECT_FALSE(first.empty());

  // A changed profile whose runtime differs: the engine fetches again and restarts its core.
  service.route("GET", "/v1/subscription/auto", Reply{.status = 200, .body = profile(kRuntimeB)});
  auto moved = launch(vpn.start(appProfile(kRuntimeB)));
  ASSERT_TRUE(test::runUntil([&] { return moved.isCompleted(); }, 60));
  EXPECT_EQ(outcome(moved), "ok");
  EXPECT_EQ(vpn.currentStatus(), AutoStatus::connected);
  const std::string second = epochOfNextFrame();
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, first);

  auto stopped = launch(vpn.stop());
  ASSERT_TRUE(test::runUntil([&] { return stopped.isCompleted(); }, 60));
  EXPECT_EQ(outcome(stopped), "ok");
  EXPECT_EQ(vpn.currentStatus(), AutoStatus::disconnected);
  EXPECT_EQ(if_nametoindex("vesksarn0"), 0u);
  // The engine is reaped by the loop; nothing else may be left to this process.
  EXPECT_TRUE(test::runUntil([] { return testing::childrenOf(getpid()).empty(); }, 60))
      << testing::childrenOf(getpid()).size();
  service.stop();
  for (pid_t pid : testing::childrenOf(getpid())) kill(pid, SIGKILL);
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

TEST(VpnEndToEnd, ConnectsReadsAFrameMovesAndStops) {
  if (g_getenv(kInside.c_str())) {
    runInside();
    return;
  }
  for (const auto& path : {kEngineBuild, kStandInCore, kFakePkexec}) {
    if (access(path.c_str(), X_OK) != 0) GTEST_SKIP() << "not built: " << path;
  }
  const testing::NamespaceRun run =
      testing::rerunInPrivateNamespaces(kInside, kScratch, std::chrono::seconds(240));
  using Result = testing::NamespaceRun::Result;
  ASSERT_NE(run.result, Result::notStarted) << "cannot start the namespace run";
  ASSERT_NE(run.result, Result::hung) << "the namespace run did not end";
  ASSERT_NE(run.result, Result::signalled) << "ended by signal " << run.code;
  if (run.result == Result::skipped) GTEST_SKIP() << "no network or mount namespace here";
  EXPECT_EQ(run.code, 0);
}

}  // namespace
}  // namespace vesk
