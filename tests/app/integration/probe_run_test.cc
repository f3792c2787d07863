// Route probe runs with the stand-in core as a real child process; the time limit on a
// virtual clock.
#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/json_read.h"
#include "core/async/completer.h"
#include "core/async/scheduler.h"
#include "features/android_auto/adaptive/quality_io.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

const std::string kCore = std::string(VESK_TEST_BUNDLE_DIR) + "/runtime/xray";

// Signal 0 delivers nothing and only asks whether the process exists. A child that has exited but
// has not been waited for still counts as alive, so false means it was reaped as well. The guard
// matters because kill() takes 0 and negative numbers as process groups.
bool alive(int pid) { return pid > 0 && kill(pid, 0) == 0; }

// A file that does not exist reads as an empty string, which startedPid() relies on while it
// polls.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class ProbeRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart; the removal clears what an
    // earlier process with the same id may have left.
    root_ = fs::temp_directory_path() / ("vesk-probe-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "proc/net");
    fs::create_directories(root_ / "sys/class/net/eth0");
    fs::create_directories(root_ / "sys/class/net/vesksarn0");
    route("eth0");
    setenv("VESK_STANDIN_PROBE_RECORD", (root_ / "request").c_str(), 1);
    setenv("VESK_STANDIN_PROBE_PID", (root_ / "pid").c_str(), 1);
    unsetenv("VESK_STANDIN_PROBE");
    unsetenv("VESK_STANDIN_PROBE_ANSWER");
  }
  void TearDown() override {
    // Must come before the directory is removed, because reap() finds the process through the pid
    // file in it.
    reap();
    for (const char* name : {"VESK_STANDIN_PROBE_RECORD", "VESK_STANDIN_PROBE_PID",
                             "VESK_STANDIN_PROBE", "VESK_STANDIN_PROBE_ANSWER"}) {
      unsetenv(name);
    }
    fs::remove_all(root_);
  }

  // A default route over the VPN adapter and one over `physical` (empty: none).
  void route(const std::string& physical) {
    // Laid out like the kernel's route table. Destination and mask of zero make a default route,
    // and addresses are hex in little-endian order, so 0102A8C0 is 192.168.2.1. The VPN route has
    // metric 0 against 100 for the physical one, so picking the lowest metric alone would choose
    // the tunnel.
    std::string table =
        "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
        "vesksarn0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n";
    if (!physical.empty()) {
      table += physical + "\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
    }
    std::ofstream(root_ / "proc/net/route") << table;
  }

  std::unique_ptr<QualityIo> io(std::string core = kCore) {
    QualityIo::Deps deps;
    deps.network.root = root_.string();
    // A path that does not exist, so the tests do not depend on an nmcli installed on the machine.
    deps.network.nmcli = (root_ / "no-nmcli").string();
    // The network reader and the probe share one virtual clock, so their time passes only when a
    // test calls advance().
    deps.network.scheduler = &clock_;
    deps.scheduler = &clock_;
    deps.corePath = std::move(core);
    return std::make_unique<QualityIo>(std::move(deps));
  }

  // Sleeps in the GLib loop until the result is there. The virtual clock does not move meanwhile,
  // so a result that hangs on the time limit would never arrive through this.
  template <class T>
  T wait(Completer<T> done) {
    while (!done.isCompleted()) g_main_context_iteration(nullptr, TRUE);
    return *done.peek();
  }

  // Waits for the newline because the file can be seen while it is still empty or half written.
  // The loop is turned without blocking, since a file written by another process does not wake it.
  // There is no upper bound: if no core starts, this does not return.
  int startedPid() {
    while (readFile(root_ / "pid").find('\n') == std::string::npos) {
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
    }
    return std::atoi(readFile(root_ / "pid").c_str());
  }

  // Every probe run must be gone when a test ends.
  void reap() {
    // Tests that start no core leave no pid file, and startedPid() would then poll for ever.
    if (!fs::exists(root_ / "pid")) return;
    int pid = startedPid();
    while (alive(pid)) g_main_context_iteration(nullptr, TRUE);
  }

  // Runs whatever is ready without sleeping, so that a result completed too early would show
  // before a test checks that there is none.
  void drainLoop() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  fs::path root_;
  VirtualScheduler clock_;
};

TEST_F(ProbeRunTest, PassesOneRequestLineAndReadsTheRows) {
  auto quality = io();
  auto rows = wait(launch(quality->probeCandidate(R"({"outbounds":[]})", "edge-a", true)));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].dump(), R"({"tag":"edge-a","ok":true,"bytes":32768,"ms":120,"country":"NL"})");
  // The profile travels as a JSON string inside the request, hence the escaped quotes, and the
  // whole request is one line closed by a newline. The adapter is eth0, not the VPN's, although
  // the VPN route has the better metric.
  EXPECT_EQ(
      readFile(root_ / "request"),
      R"({"profile":"{\"outbounds\":[]}","tags":["edge-a"],"adapter":"eth0","vpnActive":true})"
      "\n");
}

struct AnswerCase {
  std::string name;
  std::string answer;
  std::string switches;
  size_t rows;
};

class ProbeAnswerTest : public ProbeRunTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ProbeAnswerTest, KeepsObjectRowsOfAPassingRun) {
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // core can start.
  std::ofstream(root_ / "answer", std::ios::binary) << GetParam().answer;
  setenv("VESK_STANDIN_PROBE_ANSWER", (root_ / "answer").c_str(), 1);
  setenv("VESK_STANDIN_PROBE", GetParam().switches.c_str(), 1);
  auto quality = io();
  auto rows = wait(launch(quality->probeCandidate("{}", "a", false)));
  EXPECT_EQ(rows.size(), GetParam().rows);
}

// In a valid list only the entries that are not objects are dropped, so the 5 goes and the object
// stays. A non-zero exit, text after the list or a byte that is not UTF-8 discards the whole
// answer, good rows included.
INSTANTIATE_TEST_SUITE_P(
    Answers, ProbeAnswerTest,
    ::testing::Values(AnswerCase{"RowAndNumber", R"([{"tag":"a","ok":true,"x":[1]},5])", "", 1},
                      AnswerCase{"ExitOneAfterValidList", R"([{"tag":"a","ok":true}])", "exit=1",
                                 0},
                      AnswerCase{"NotAList", R"({"tag":"a"})", "", 0},
                      AnswerCase{"NotJson", "[{\"tag\":", "", 0},
                      AnswerCase{"TrailingText", R"([{"tag":"a"}] and more)", "", 0},
                      AnswerCase{"NotUtf8", "[{\"tag\":\"\xff\"}]", "", 0},
                      AnswerCase{"EmptyList", "[]\n", "", 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(ProbeRunTest, HangIsKilledTwentySecondsFromTheStart) {
  setenv("VESK_STANDIN_PROBE", "hang", 1);
  auto quality = io();
  auto done = launch(quality->probeCandidate("{}", "a", false));
  int pid = startedPid();
  // One millisecond short of the limit nothing may have ended; the single millisecond below makes
  // it 20,000. Waiting for the pid took real time but none on this clock.
  clock_.advance(19'999);
  drainLoop();
  EXPECT_FALSE(done.isCompleted());
  EXPECT_TRUE(alive(pid));
  clock_.advance(1);
  // The result is due within advance() itself, with no turn of the loop. The death of the process
  // is awaited later, by reap() in TearDown.
  ASSERT_TRUE(done.isCompleted());
  EXPECT_TRUE(done.peek()->empty());
}

TEST_F(ProbeRunTest, CoreThatNeverReadsALargeProfileIsKilledAtTwentySeconds) {
  // Far beyond a pipe's buffer: the write can only end when the core reads or dies.
  setenv("VESK_STANDIN_PROBE", "no-read", 1);
  auto quality = io();
  std::string profile = R"({"pad":")" + std::string(4 * 1024 * 1024, 'x') + R"("})";
  auto done = launch(quality->probeCandidate(profile, "a", false));
  int pid = startedPid();
  clock_.advance(19'999);
  drainLoop();
  EXPECT_FALSE(done.isCompleted());
  clock_.advance(1);
  // The result must come at the limit even though the profile was never taken in by the core.
  ASSERT_TRUE(done.isCompleted());
  EXPECT_TRUE(done.peek()->empty());
  while (alive(pid)) g_main_context_iteration(nullptr, TRUE);
}

TEST_F(ProbeRunTest, CancelKillsTheRunningCore) {
  setenv("VESK_STANDIN_PROBE", "hang", 1);
  auto quality = io();
  auto done = launch(quality->probeCandidate("{}", "a", false));
  int pid = startedPid();
  auto cancelled = launch(quality->cancelProbes());
  // Both the cancel and the probe are complete without a turn of the loop, the probe with no rows.
  // Only the end of the process needs the loop to run.
  EXPECT_TRUE(cancelled.isCompleted());
  ASSERT_TRUE(done.isCompleted());
  EXPECT_TRUE(done.peek()->empty());
  while (alive(pid)) g_main_context_iteration(nullptr, TRUE);
}

TEST_F(ProbeRunTest, NoNetworkBeneathTheTunnelStartsNothing) {
  // Writes the table again with the VPN route alone, so no physical adapter can be found.
  route("");
  auto quality = io();
  auto done = launch(quality->probeCandidate("{}", "a", false));
  ASSERT_TRUE(done.isCompleted());
  EXPECT_TRUE(done.peek()->empty());
  EXPECT_FALSE(fs::exists(root_ / "pid"));
}

TEST_F(ProbeRunTest, MissingCoreGivesNoRows) {
  auto quality = io((root_ / "no-core").string());
  auto done = launch(quality->probeCandidate("{}", "a", false));
  // A core that cannot be started counts as a probe without rows, not as an error.
  ASSERT_TRUE(done.isCompleted());
  EXPECT_TRUE(done.peek()->empty());
}

TEST_F(ProbeRunTest, NetworkReadFailureReachesTheCaller) {
  // An unreadable table is treated differently from one without a physical route: the exception is
  // kept in the result and peek() throws it.
  fs::remove(root_ / "proc/net/route");
  auto quality = io();
  auto done = launch(quality->probeCandidate("{}", "a", false));
  ASSERT_TRUE(done.isCompleted());
  EXPECT_ANY_THROW(done.peek());
}

TEST_F(ProbeRunTest, ChannelProbesWithoutReceiverAreEmptyAtOnce) {
  auto quality = io();
  // io() sets no vpnChannel, so there is nobody to ask, and the core is not started in its place.
  auto done = launch(quality->probes("{}", {"a", "b"}));
  ASSERT_TRUE(done.isCompleted());
  EXPECT_TRUE(done.peek()->empty());
  EXPECT_FALSE(fs::exists(root_ / "pid"));
  EXPECT_TRUE(launch(quality->cancelProbes()).isCompleted());
}

TEST_F(ProbeRunTest, ChannelAnswerKeepsObjectRows) {
  QualityIo::Deps deps;
  std::string method;
  // The coroutine reaches the captured reference through its closure, which therefore has to
  // outlive the call; it is moved into quality, which lives to the end of the test. The arguments
  // are taken by value so that they live in the coroutine itself.
  deps.vpnChannel = [&method](std::string m,
                              nlohmann::ordered_json args) -> Task<nlohmann::ordered_json> {
    method = m;
    EXPECT_EQ(args.dump(), R"({"profile":"{}","tags":["a"]})");
    co_return nlohmann::ordered_json::parse(R"([{"tag":"a","ok":true},null,"x"])");
  };
  QualityIo quality(std::move(deps));
  auto done = launch(quality.probes("{}", {"a"}));
  ASSERT_TRUE(done.isCompleted());
  EXPECT_EQ(method, "probeRoutes");
  // Of the three entries the null and the string are dropped, as in the answers of the core.
  EXPECT_EQ(done.peek()->size(), 1u);
}

}  // namespace
}  // namespace vesk
