// The core starter with the stand-in core as a real child, in a network namespace of its own
// per test (the core makes the TUN adapter and its routes).

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/adapter.h"
#include "engine/desktop_cores.h"
#include "engine/profile.h"
#include "engine/waiter.h"

namespace vesk::engine {
namespace {

using nlohmann::json;

const std::filesystem::path kRuntime = std::filesystem::path(VESK_TEST_BUNDLE_DIR) / "runtime";

// Builds a small profile and passes it through forTunnelWithHints, so a start gets a configuration
// made by the engine's own conversion. The script travels as the settings of a second outbound,
// standin-script, while the routing rule points at nl-1.
std::string configWith(const json& script) {
  json profile = {{"outbounds",
                   {{{"tag", "nl-1"}, {"protocol", "vless"}, {"settings", json::object()}},
                    {{"tag", "standin-script"}, {"protocol", "freedom"}, {"settings", script}}}},
                  {"routing", {{"rules", {{{"type", "field"}, {"outboundTag", "nl-1"}}}}}},
                  {"inbounds", json::array()},
                  {"dns", {{"servers", {"1.1.1.1"}}}}};
  ConfigResult r = forTunnelWithHints(profile.dump(), "linux", {}, {});
  return r.configuration;
}

class CoreProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opened before unshare: afterwards the same path would name the new namespace, and TearDown
    // would have no way back.
    homeNs_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (homeNs_ < 0 || unshare(CLONE_NEWNET) != 0)
      GTEST_SKIP() << "no network namespace here: " << std::strerror(errno);
    // Set only once the move has succeeded. TearDown also runs after a skip in SetUp, and must
    // call setns only when there was a move.
    moved_ = true;
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/net/tun";
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("core-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (moved_) setns(homeNs_, CLONE_NEWNET);
    if (homeNs_ >= 0) close(homeNs_);
  }

  // The short kill delay keeps tests with a core that ignores the interrupt quick: it costs 200 ms
  // per stop. The adapter wait is also the full length of the adapter_timeout case, 3 s.
  static DesktopCores cores(CoreTimings timings = {.adapterWaitMs = 3000, .killDelayMs = 200}) {
    return DesktopCores(timings, [] { return std::optional(kRuntime); });
  }

  std::filesystem::path dir_;
  int homeNs_ = -1;
  bool moved_ = false;
};

TEST_F(CoreProcessTest, StartsTheCoreWithItsFixedCommandAndEnvironment) {
  DesktopCores starter = cores();
  const std::string record = (dir_ / "record.json").string();
  const std::string config = configWith({{"recordPath", record}});
  CoreStart s = starter.startCore(Cancellation(), config);
  ASSERT_TRUE(s.core) << s.failureClass << s.error;
  EXPECT_TRUE(adapterReady());

  std::ifstream in(record);
  std::stringstream text;
  text << in.rdbuf();
  json rec = json::parse(text.str());
  // Exact, ordered comparisons: an extra argument, or a variable leaking in from the test's own
  // environment, fails the test.
  EXPECT_EQ(rec["argv"],
            json({(kRuntime / "xray").string(), "run", "-format", "json", "-config", "stdin:"}));
  EXPECT_EQ(rec["env"],
            json({"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                  "XRAY_LOCATION_ASSET=" + kRuntime.string(), "VESK_APP_STATS_STREAM=1"}));
  EXPECT_EQ(rec["cwd"], kRuntime.string());
  // Compared as parsed JSON, so key order and spacing do not matter.
  EXPECT_EQ(rec["config"], json::parse(config));

  s.core->stop();
  // Checked with no wait in between: stop() must return only after the core has ended and its
  // adapter is gone.
  EXPECT_TRUE(s.core->ended().raised());
  EXPECT_FALSE(adapterReady());
  s.core->stop();  // an ended core: nothing happens
}

TEST_F(CoreProcessTest, StartFailuresCarryTheirClass) {
  struct Case {
    const char* name;
    json script;
    std::string cls;
  };
  // The 60 s start delay holds the adapter back, so the exit after 50 ms is what decides those
  // cases, well inside the 3 s adapter wait. The last case has no exit and runs into that limit
  // instead.
  const Case cases[] = {
      {"log line on standard output",
       {{"startDelayMs", 60000},
        {"errorLine", "Failed to start: address already in use"},
        {"errorStream", "stdout"},
        {"exitAfterMs", 50}},
       "core_port"},
      {"a later panic keeps the earlier class",
       {{"startDelayMs", 60000},
        {"errorLine", "error: open /dev/net/tun\npanic: gone"},
        {"exitAfterMs", 50}},
       "core_tun"},
      {"exit with status 0 during the start",
       {{"startDelayMs", 60000}, {"exitAfterMs", 50}, {"exitCode", 0}},
       "core_exit"},
      {"adapter created but never up", {{"interfaceUp", false}}, "adapter_timeout"},
  };
  DesktopCores starter = cores();
  for (const auto& c : cases) {
    CoreStart s = starter.startCore(Cancellation(), configWith(c.script));
    EXPECT_EQ(s.core, nullptr) << c.name;
    EXPECT_EQ(s.failureClass, c.cls) << c.name;
    // The cases share one namespace, so an adapter left by one would already be there when the
    // next start looks before its launch.
    EXPECT_EQ(if_nametoindex("vesksarn0"), 0u) << c.name;
  }
}

TEST_F(CoreProcessTest, MissingCoreProgramIsALaunchFailure) {
  // The test's own directory exists but holds no xray, so the launch itself fails. Below, no
  // runtime directory is found at all, which gives an error text without a class.
  DesktopCores starter({}, [this] { return std::optional(dir_); });
  CoreStart s = starter.startCore(Cancellation(), configWith(json::object()));
  EXPECT_EQ(s.core, nullptr);
  EXPECT_EQ(s.failureClass, "core_launch");

  DesktopCores lost({}, [] { return std::optional<std::filesystem::path>(); });
  s = lost.startCore(Cancellation(), configWith(json::object()));
  EXPECT_EQ(s.failureClass, "");
  EXPECT_FALSE(s.error.empty());
}

TEST_F(CoreProcessTest, ACoreThatIgnoresTheInterruptIsKilledAfterTheDelay) {
  DesktopCores starter = cores({.adapterWaitMs = 3000, .killDelayMs = 500});
  CoreStart s = starter.startCore(Cancellation(), configWith({{"ignoreSigint", true}}));
  ASSERT_TRUE(s.core);
  const auto before = std::chrono::steady_clock::now();
  s.core->stop();
  // A lower bound only: the kill signal may come late on a loaded machine, never early.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  EXPECT_TRUE(s.core->ended().raised());
  EXPECT_EQ(if_nametoindex("vesksarn0"), 0u);
}

TEST_F(CoreProcessTest, TheAdapterMustBeSeenUpOnTwoTicksInARow) {
  // The test answers every look at the adapter: the one before the launch, then one per tick.
  const std::vector<bool> answers = {false, true, false, true, true};
  std::size_t looks = 0;
  DesktopCores starter(
      {.adapterWaitMs = 60000, .tickMs = 10, .killDelayMs = 200},
      [] { return std::optional(kRuntime); },
      [&] {
        const std::size_t i = looks++;
        // Past the list the answer stays true, so a starter that looks too often still finishes
        // and fails on the count below.
        return i < answers.size() ? static_cast<bool>(answers[i]) : true;
      });
  // The stand-in waits before making its adapter, so only the answers above count.
  CoreStart s = starter.startCore(Cancellation(), configWith({{"startDelayMs", 60000}}));
  ASSERT_TRUE(s.core) << s.failureClass << s.error;
  EXPECT_EQ(looks, answers.size());
  s.core->stop();
}

TEST_F(CoreProcessTest, CancellationCutsAStartOffAndStopsTheCore) {
  // With a 60 s adapter wait, only the cancellation can end these starts early. The empty class
  // tells a cancelled start from a failed one.
  DesktopCores starter = cores({.adapterWaitMs = 60000, .killDelayMs = 200});
  struct Case {
    const char* name;
    Cancellation cancel;
  };
  Cancellation ended;
  ended.cancel();
  // A deadline already passed: the lease ended while the core was being launched.
  const Case cases[] = {{"run ended", ended}, {"lease over", Cancellation().child(1)}};
  for (const auto& c : cases) {
    CoreStart s = starter.startCore(c.cancel, configWith({{"ignoreSigint", true}}));
    EXPECT_EQ(s.core, nullptr) << c.name;
    EXPECT_EQ(s.failureClass, "") << c.name;
    EXPECT_FALSE(s.error.empty()) << c.name;
    EXPECT_EQ(if_nametoindex("vesksarn0"), 0u) << c.name;
  }
}

TEST_F(CoreProcessTest, KillAllEndsEveryRunningCore) {
  DesktopCores starter = cores();
  CoreStart s = starter.startCore(Cancellation(), configWith({{"ignoreSigint", true}}));
  ASSERT_TRUE(s.core);
  auto waiter = std::make_shared<Waiter>();
  // Subscribed before killAll, so the end cannot slip by unnoticed. The loop then rechecks the
  // event after each wake, since a wake alone does not prove that the core has ended.
  s.core->ended().subscribe(waiter->notifier());
  starter.killAll();
  while (!s.core->ended().raised()) waiter->waitFor(-1);
  EXPECT_EQ(if_nametoindex("vesksarn0"), 0u);
}

}  // namespace
}  // namespace vesk::engine
