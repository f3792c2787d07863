#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/async/block_on.h"
#include "core/net/desktop_tunnel_engine.h"
#include "core/net/tunnel_entry.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

const std::string kCore = std::string(VESK_TEST_BUNDLE_DIR) + "/runtime/xray";

int freePort() {
  GSocket* s =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* addr = g_inet_socket_address_new(lo, 0);
  g_socket_bind(s, addr, TRUE, nullptr);
  GSocketAddress* bound = g_socket_get_local_address(s, nullptr);
  int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  g_object_unref(addr);
  g_object_unref(lo);
  g_socket_close(s, nullptr);
  g_object_unref(s);
  return port;
}

bool alive(int pid) { return pid > 0 && kill(pid, 0) == 0; }

// Our children are reaped by the main loop's child watch, which runs when SIGCHLD arrives.
void waitGone(int pid) {
  while (alive(pid)) g_main_context_iteration(nullptr, TRUE);
}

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
  void TearDown() override {
    unsetenv("VESK_STANDIN_TUNNEL");
    fs::remove_all(dir_);
  }
  std::string config(int port) {
    return serviceTunnelConfig({builtinTunnelEntries().front()}, {port});
  }
  fs::path pidFile() const { return dir_ / "vesk-dovi-service-tunnel.pid"; }

  fs::path dir_;
};

TEST_F(DesktopTunnelEngineTest, StartsCoreRecordsPidAndStopsIt) {
  DesktopTunnelEngine engine(kCore);
  int port = freePort();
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
  waitGone(pid);
}

TEST_F(DesktopTunnelEngineTest, CoreThatExitsOrNeverListensFailsTheStart) {
  for (const char* sw : {"exit-at-once", "never-listen"}) {
    setenv("VESK_STANDIN_TUNNEL", sw, 1);
    DesktopTunnelEngine engine(kCore);
    int port = freePort();
    EXPECT_FALSE(blockOn(engine.start(config(port), {port}))) << sw;
    EXPECT_EQ(engine.pid(), 0) << sw;
    EXPECT_FALSE(fs::exists(pidFile())) << sw;
  }
}

TEST_F(DesktopTunnelEngineTest, MissingProgramFailsTheStart) {
  DesktopTunnelEngine engine((dir_ / "no-such-core").string());
  EXPECT_FALSE(DesktopTunnelEngine::installed(engine.corePath()));
  EXPECT_FALSE(blockOn(engine.start(config(1), {1})));
}

TEST_F(DesktopTunnelEngineTest, NextStartEndsTheOrphanOfAnEarlierRun) {
  int port = freePort();
  auto first = std::make_unique<DesktopTunnelEngine>(kCore);
  ASSERT_TRUE(blockOn(first->start(config(port), {port})));
  int orphan = first->pid();
  // The app died without stopping its core: the engine object is gone, the core is not.
  first.reset();
  ASSERT_TRUE(alive(orphan));

  DesktopTunnelEngine second(kCore);
  int port2 = freePort();
  ASSERT_TRUE(blockOn(second.start(config(port2), {port2})));
  waitGone(orphan);
  blockOn(second.stop());
}

TEST_F(DesktopTunnelEngineTest, PidFileOfAStrangerIsDeletedAndTheProcessLeftAlone) {
  GPid stranger = 0;
  const char* argv[] = {"/bin/sleep", "30", nullptr};
  ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                            nullptr, nullptr, &stranger, nullptr));
  std::ofstream(pidFile()) << " " << stranger << "\n";

  DesktopTunnelEngine engine(kCore);
  int port = freePort();
  ASSERT_TRUE(blockOn(engine.start(config(port), {port})));
  EXPECT_TRUE(alive(stranger));
  blockOn(engine.stop());
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);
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
