// The VPN controller end to end, without widgets: the controller starts the engine of the test
// build through "/usr/bin/pkexec" exactly as it would on a user's machine, and the engine
// fetches from the fake service and runs the stand-in core, which brings up the adapter.
//
// The test runs itself again in a private network and mount namespace. There, /usr/bin/pkexec
// is a small fake that checks its one argument and runs it, the install root holds the engine
// and the stand-in core, the engine's built-in CA file is covered by the test's CA, and the
// fake service listens on the loopback port the engine's test build dials.

#include <fcntl.h>
#include <glib.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/async/completer.h"
#include "features/android_auto/connection/desktop_auto_vpn.h"
#include "support/fake_service.h"
#include "support/netns.h"
#include "support/test_pki.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LoggedRequest;
using testing::Reply;

const std::string kInside = "VESK_VPN_E2E_INSIDE";
const std::string kTestName = "VpnEndToEnd.ConnectsReadsAFrameMovesAndStops";
const std::string kBundle = VESK_TEST_BUNDLE_DIR;
const std::string kEngineBuild = kBundle + "/runtime/vesk-engine-test";
const std::string kStandInCore = kBundle + "/runtime/xray";
const std::string kFakePkexec = std::string(VESK_TEST_BINARY_DIR) + "/test-programs/fake-pkexec";
const std::string kBuiltCaFile = std::string(VESK_TEST_BINARY_DIR) + "/engine-test/ca.pem";
const std::string kInstallRoot = "/usr/lib/vesk-sarn";
const std::string kRuntimeA = "0123456789abcdef01234567";
const std::string kRuntimeB = "76543210fedcba9876543210";
constexpr int kServicePort = 24443;
constexpr int kSkipStatus = 99;

std::string profile(const std::string& runtime) {
  json body = {
      {"outbounds",
       {{{"tag", "nl-1"}, {"protocol", "vless"}, {"settings", json::object()}},
        {{"tag", "standin-script"},
         {"protocol", "freedom"},
         {"settings", {{"statsIntervalMs", 50}}}}}},
      {"routing", {{"rules", {{{"type", "field"}, {"outboundTag", "nl-1"}}}}}},
      {"inbounds", json::array()},
      {"dns", {{"servers", {"1.1.1.1"}}}},
      {"meta", {{"veskRouteRevision", "aaaaaaaaaaaaaaaaaaaaaaaa"}, {"veskRuntime", runtime}}}};
  return body.dump();
}

AutoProfile appProfile(const std::string& runtime) {
  AutoProfile::Fields f;
  f.profile = profile(runtime);
  return AutoProfile(std::move(f));
}

bool loopUntil(const std::function<bool()>& done) {
  const gint64 guard = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > guard) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!done()) g_usleep(2000);
  }
  return true;
}

// Processes whose parent is this one (the engine while it runs; as the subreaper also any
// core the engine left behind).
std::vector<int> children() {
  std::vector<int> out;
  const std::string self = std::to_string(getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // pid (comm) state ppid ...
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) out.push_back(std::stoi(entry.path().filename()));
  }
  return out;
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
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) std::exit(kSkipStatus);
  if (access("/dev/net/tun", R_OK | W_OK) != 0) std::exit(kSkipStatus);
  ASSERT_TRUE(testing::bringUpLoopback());
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  const fs::path dir = fs::path(::testing::TempDir()) / ("vpn-e2e-" + std::to_string(getpid()));
  fs::create_directories(dir);
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  fs::create_directories(dir / "upper");
  fs::create_directories(dir / "work");
  // The install root appears under /usr/lib in this namespace only.
  const std::string layers = "lowerdir=/usr/lib,upperdir=" + (dir / "upper").string() +
                             ",workdir=" + (dir / "work").string();
  if (mount("overlay", "/usr/lib", "overlay", 0, layers.c_str()) != 0) std::exit(kSkipStatus);
  const fs::path runtime = fs::path(kInstallRoot) / "runtime";
  fs::create_directories(runtime);
  fs::copy_file(kEngineBuild, runtime / "vesk-engine");
  fs::copy_file(kStandInCore, runtime / "xray");
  ASSERT_EQ(mount(kFakePkexec.c_str(), "/usr/bin/pkexec", nullptr, MS_BIND, nullptr), 0);
  testing::TestCa ca;
  ca.writeBundle(dir / "ca.pem");
  ASSERT_EQ(mount((dir / "ca.pem").c_str(), kBuiltCaFile.c_str(), nullptr, MS_BIND, nullptr), 0);
  g_setenv("VESK_FAKE_PKEXEC_EXPECT", "/usr/lib/vesk-sarn/runtime/vesk-engine", TRUE);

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
  ASSERT_TRUE(loopUntil([&] { return started.isCompleted(); }));
  ASSERT_EQ(outcome(started), "ok");
  EXPECT_EQ(vpn.currentStatus(), AutoStatus::connected);
  EXPECT_NE(if_nametoindex("vesksarn0"), 0u);

  auto epochOfNextFrame = [&vpn]() -> std::string {
    for (int i = 0; i < 20; ++i) {
      auto frame = launch(vpn.connectionStats());
      if (!loopUntil([&] { return frame.isCompleted(); })) return {};
      if (const auto* f = frame.peek(); f && *f) return (**f).value("epoch", "");
    }
    return {};
  };
  const std::string first = epochOfNextFrame();
  EXPECT_FALSE(first.empty());

  // A changed profile whose runtime differs: the engine fetches again and restarts its core.
  service.route("GET", "/v1/subscription/auto", Reply{.status = 200, .body = profile(kRuntimeB)});
  auto moved = launch(vpn.start(appProfile(kRuntimeB)));
  ASSERT_TRUE(loopUntil([&] { return moved.isCompleted(); }));
  EXPECT_EQ(outcome(moved), "ok");
  EXPECT_EQ(vpn.currentStatus(), AutoStatus::connected);
  const std::string second = epochOfNextFrame();
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, first);

  auto stopped = launch(vpn.stop());
  ASSERT_TRUE(loopUntil([&] { return stopped.isCompleted(); }));
  EXPECT_EQ(outcome(stopped), "ok");
  EXPECT_EQ(vpn.currentStatus(), AutoStatus::disconnected);
  EXPECT_EQ(if_nametoindex("vesksarn0"), 0u);
  // The engine is reaped by the loop; nothing else may be left to this process.
  EXPECT_TRUE(loopUntil([] { return children().empty(); })) << children().size();
  service.stop();
  for (int pid : children()) kill(pid, SIGKILL);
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
  // Everything the child needs is made before the fork: it only enters the namespaces and
  // runs this test again.
  const std::string filter = "--gtest_filter=" + kTestName;
  std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()),
                             nullptr};
  g_setenv(kInside.c_str(), "1", TRUE);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) _exit(kSkipStatus);
    execve("/proc/self/exe", argv.data(), envp.data());
    _exit(127);
  }
  g_unsetenv(kInside.c_str());
  ASSERT_GT(child, 0);
  // A guard against a hang, never a measure of speed.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(pidfd, 0);
  pollfd pfd{pidfd, POLLIN, 0};
  if (poll(&pfd, 1, 240000) <= 0) kill(child, SIGKILL);
  close(pidfd);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The folder the child mounted its layers on (gone with its namespace, but the empty folder
  // itself is on the host).
  std::error_code ignored;
  fs::remove_all(fs::path(::testing::TempDir()) / ("vpn-e2e-" + std::to_string(child)), ignored);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kSkipStatus) GTEST_SKIP() << "no network or mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vesk
