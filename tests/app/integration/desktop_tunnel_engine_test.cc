#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/async/block_on.h"
#include "core/net/desktop_tunnel_engine.h"
#include "core/net/tunnel_entry.h"
#include "support/fifo_watchdog.h"
#include "support/proc_stat.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

const std::string kCore = std::string(VESK_TEST_BUNDLE_DIR) + "/runtime/xray";

// A loopback port held bound (not listening) for as long as the object lives, so no other
// process gets it meanwhile. The stand-in core binds with SO_REUSEADDR as this hold does, so it
// can still listen there; a connection to a port held and not listened on is refused.
class PortHold {
 public:
  PortHold() {
    socket_ =
        g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
    GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* addr = g_inet_socket_address_new(lo, 0);
    g_socket_bind(socket_, addr, TRUE, nullptr);
    GSocketAddress* bound = g_socket_get_local_address(socket_, nullptr);
    port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    g_object_unref(addr);
    g_object_unref(lo);
  }
  ~PortHold() {
    g_socket_close(socket_, nullptr);
    g_object_unref(socket_);
  }
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;
  int port() const { return port_; }

 private:
  GSocket* socket_ = nullptr;
  int port_ = 0;
};

bool alive(int pid) { return pid > 0 && kill(pid, 0) == 0; }

// Alive and not merely waiting to be reaped: a child of this test that a signal ended stays
// a zombie, which kill(pid, 0) still finds.
bool running(int pid) {
  if (!alive(pid)) return false;
  auto stat = testing::processStat(pid);
  return stat && stat->state != 'Z';
}

// Our children are reaped by the main loop's child watch, which runs when SIGCHLD arrives. False
// when the process is still there after the limit.
bool waitGone(int pid, int limitMs = 60'000) {
  const gint64 end = g_get_monotonic_time() + gint64{limitMs} * 1000;
  guint tick = g_timeout_add(
      100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (alive(pid) && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return !alive(pid);
}

std::string firstArgumentOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

// The children of this process that run the core program, whether a start answered for them or
// not.
std::vector<int> coreChildren() {
  std::vector<int> out;
  for (pid_t pid : testing::processIds()) {
    auto stat = testing::processStat(pid);
    if (stat && stat->parent == getpid() && firstArgumentOf(pid) == kCore) out.push_back(pid);
  }
  return out;
}

// Counts the timers asked for, by length, and runs them on the main loop.
class CountingScheduler final : public Scheduler {
 public:
  int64_t nowMs() const override { return real_.nowMs(); }
  int64_t wallMs() const override { return real_.wallMs(); }
  TimerId after(int64_t delayMs, std::function<void()> fn) override {
    ++asked[delayMs];
    return real_.after(delayMs, std::move(fn));
  }
  void cancel(TimerId id) override { real_.cancel(id); }

  std::map<int64_t, int> asked;

 private:
  MainLoopScheduler& real_ = MainLoopScheduler::instance();
};

// Each test gets its own runtime folder for the pid file and a clean set of switches.
class DesktopTunnelEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vesk-tunnel-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    unsetenv("VESK_STANDIN_TUNNEL");
  }
  // Whatever a test's outcome, no core it started outlives it.
  void TearDown() override {
    for (GPid pid : others_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (int pid : coreChildren()) {
      kill(pid, SIGKILL);
      if (!waitGone(pid, 10'000)) waitpid(pid, nullptr, 0);
    }
    unsetenv("VESK_STANDIN_TUNNEL");
    fs::remove_all(dir_);
  }
  // A process that is not a core of ours, ended when the test ends.
  GPid spawnOther(std::vector<const char*> argv, GSpawnFlags flags = G_SPAWN_DEFAULT) {
    argv.push_back(nullptr);
    GPid pid = 0;
    if (!g_spawn_async(nullptr, const_cast<char**>(argv.data()), nullptr,
                       static_cast<GSpawnFlags>(flags | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                       nullptr, &pid, nullptr))
      return 0;
    others_.push_back(pid);
    return pid;
  }
  std::string config(int port) {
    return serviceTunnelConfig({builtinTunnelEntries().front()}, {port});
  }
  fs::path pidFile() const { return dir_ / "vesk-dovi-service-tunnel.pid"; }

  fs::path dir_;
  std::vector<GPid> others_;
};

TEST_F(DesktopTunnelEngineTest, StartsCoreRecordsPidAndStopsIt) {
  DesktopTunnelEngine engine(kCore);
  PortHold hold;
  int port = hold.port();
  ASSERT_TRUE(blockOn(engine.start(config(port), {port})));
  int pid = engine.pid();
  ASSERT_GT(pid, 0);
  std::ifstream in(pidFile());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, std::to_string(pid));  // decimal, no line end
  struct stat st;
  ASSERT_EQ(::stat(pidFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  blockOn(engine.stop());
  EXPECT_FALSE(fs::exists(pidFile()));
  EXPECT_EQ(engine.pid(), 0);
  // The stop only signals; the core ends on its own right after.
  EXPECT_TRUE(waitGone(pid));
}

TEST_F(DesktopTunnelEngineTest, CoreThatExitsOrNeverListensFailsTheStart) {
  for (const char* sw : {"exit-at-once", "never-listen"}) {
    setenv("VESK_STANDIN_TUNNEL", sw, 1);
    CountingScheduler timers;
    DesktopTunnelEngine engine(kCore, timers);
    // Held through the start: nobody else can listen there and make it look like the core.
    PortHold hold;
    int port = hold.port();
    EXPECT_FALSE(blockOn(engine.start(config(port), {port}))) << sw;
    EXPECT_EQ(engine.pid(), 0) << sw;
    EXPECT_FALSE(fs::exists(pidFile())) << sw;
    if (engine.pid() != 0) blockOn(engine.stop());
    if (std::string(sw) == "never-listen") {
      // 40 attempts, each a wait of up to 100 ms for the exit and a 200 ms connect.
      EXPECT_EQ(timers.asked[100], 40);
      EXPECT_EQ(timers.asked[200], 40);
      // The start gave up and stopped its core.
      for (int pid : coreChildren()) EXPECT_TRUE(waitGone(pid)) << pid;
    }
  }
}

TEST_F(DesktopTunnelEngineTest, MissingProgramFailsTheStart) {
  DesktopTunnelEngine engine((dir_ / "no-such-core").string());
  EXPECT_FALSE(DesktopTunnelEngine::installed(engine.corePath()));
  EXPECT_FALSE(blockOn(engine.start(config(1), {1})));
}

TEST_F(DesktopTunnelEngineTest, NextStartEndsTheOrphanOfAnEarlierRun) {
  PortHold hold;
  int port = hold.port();
  auto first = std::make_unique<DesktopTunnelEngine>(kCore);
  ASSERT_TRUE(blockOn(first->start(config(port), {port})));
  int orphan = first->pid();
  // The app died without stopping its core: the engine object is gone, the core is not.
  first.reset();
  ASSERT_TRUE(alive(orphan));

  DesktopTunnelEngine second(kCore);
  PortHold hold2;
  int port2 = hold2.port();
  ASSERT_TRUE(blockOn(second.start(config(port2), {port2})));
  EXPECT_TRUE(waitGone(orphan));
  blockOn(second.stop());
}

TEST_F(DesktopTunnelEngineTest, PidFileOfTheCoreProgramRunWithoutStdinIsLeftAlone) {
  // Started as the core program's path, but not as the tunnel's core: no "stdin:" element.
  GPid other = spawnOther({"/bin/sleep", kCore.c_str(), "30"}, G_SPAWN_FILE_AND_ARGV_ZERO);
  ASSERT_GT(other, 0);
  ASSERT_EQ(firstArgumentOf(other), kCore);
  std::ofstream(pidFile()) << other;

  DesktopTunnelEngine engine(kCore);
  PortHold hold;
  int port = hold.port();
  ASSERT_TRUE(blockOn(engine.start(config(port), {port})));
  EXPECT_TRUE(running(other));
  blockOn(engine.stop());
}

TEST_F(DesktopTunnelEngineTest, PidFileOfAStrangerIsDeletedAndTheProcessLeftAlone) {
  GPid stranger = spawnOther({"/bin/sleep", "30"});
  ASSERT_GT(stranger, 0);
  std::ofstream(pidFile()) << " " << stranger << "\n";

  DesktopTunnelEngine engine(kCore);
  PortHold hold;
  int port = hold.port();
  ASSERT_TRUE(blockOn(engine.start(config(port), {port})));
  EXPECT_TRUE(running(stranger));
  blockOn(engine.stop());
}

TEST_F(DesktopTunnelEngineTest, PidFileThatIsNotASmallRegularFileIsUnreadable) {
  // A live core of an earlier run whose id each odd pid file below leads to, one way or another:
  // none of them may end it, and none may hold up the start.
  PortHold orphanHold;
  auto first = std::make_unique<DesktopTunnelEngine>(kCore);
  ASSERT_TRUE(blockOn(first->start(config(orphanHold.port()), {orphanHold.port()})));
  const int orphan = first->pid();
  first.reset();
  ASSERT_TRUE(running(orphan));
  // Its own pid file goes; each case below puts something else in its place.
  fs::remove(pidFile());

  const fs::path aside = dir_ / "aside";
  const fs::path fifo = dir_ / "fifo";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"fifo", [&] { ASSERT_EQ(mkfifo(pidFile().c_str(), 0600), 0); }},
      {"link to a fifo",
       [&] {
         ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
         fs::create_symlink(fifo, pidFile());
       }},
      {"link to a pid file",
       [&] {
         std::ofstream(aside) << orphan;
         fs::create_symlink(aside, pidFile());
       }},
      {"directory", [&] { fs::create_directory(pidFile()); }},
      {"oversized file",
       [&] { std::ofstream(pidFile()) << orphan << std::string(64 * 1024, ' '); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // The FIFO the pid file is or leads to, if any; no reader should ever wait on it.
    vesk::testing::FifoWatchdog watchdog(fs::exists(fifo) ? fifo : pidFile(),
                                         std::chrono::seconds(5));
    DesktopTunnelEngine engine(kCore);
    PortHold hold;
    const bool started = blockOn(engine.start(config(hold.port()), {hold.port()}));
    EXPECT_FALSE(watchdog.finish()) << "the start blocked on the FIFO";
    EXPECT_TRUE(started);
    EXPECT_TRUE(running(orphan));
    blockOn(engine.stop());
    fs::remove_all(pidFile());
    fs::remove(fifo);
    fs::remove(aside);
  }
}

TEST_F(DesktopTunnelEngineTest, ACoreThatEndsWhileALeftoverHoldsItsInputFailsTheStart) {
  // The core leaves `sleep` holding its input unread and exits: a configuration larger than the
  // pipe can take must not be waited for. (A background command starts on /dev/null before its
  // own redirections, so the pipe is handed over on another descriptor.)
  const fs::path core = dir_ / "core.sh";
  const fs::path leftPid = dir_ / "left.pid";
  std::ofstream(core) << "#!/bin/sh\nexec 3<&0\nsleep 300 <&3 >/dev/null 2>&1 3<&- &\necho $! > "
                      << leftPid << "\nexit 0\n";
  fs::permissions(core, fs::perms::owner_all);
  // A guard against a hang, never a measure of speed: a write stuck on the leftover's pipe is
  // released by ending the leftover, and the test fails.
  std::atomic<bool> done{false};
  std::atomic<bool> rescued{false};
  std::thread guard([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done) return;
    rescued = true;
    std::ifstream in(leftPid);
    pid_t left = 0;
    if (in >> left && left > 0) kill(left, SIGKILL);
  });
  DesktopTunnelEngine engine(core.string());
  PortHold hold;
  int port = hold.port();
  EXPECT_FALSE(blockOn(engine.start(std::string(1 << 20, ' ') + config(port), {port})));
  done = true;
  guard.join();
  EXPECT_FALSE(rescued);
  EXPECT_EQ(engine.pid(), 0);
  EXPECT_FALSE(fs::exists(pidFile()));
  std::ifstream in(leftPid);
  pid_t left = 0;
  if (in >> left && left > 0) kill(left, SIGKILL);
}

TEST_F(DesktopTunnelEngineTest, PidFileLocationRules) {
  setenv("HOME", dir_.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", "", 1);
  EXPECT_FALSE(DesktopTunnelEngine::pidFilePath());
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(DesktopTunnelEngine::pidFilePath(), (dir_ / "vesk-dovi-service-tunnel.pid").string());
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
}

}  // namespace
}  // namespace vesk
