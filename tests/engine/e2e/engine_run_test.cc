// The test build of the engine as a real program, end to end: it fetches from the fake service
// and runs the stand-in core, which brings up the adapter. Each test runs in a network namespace
// of its own (the service listens on the fixed loopback port the test build dials there), and
// the engine in a mount namespace where the test's CA covers the CA file it was built with.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/adapter.h"
#include "support/fake_service.h"
#include "support/netns.h"
#include "support/proc_stat.h"
#include "support/test_pki.h"

namespace {

using nlohmann::json;
using vesk::testing::FakeService;
using vesk::testing::LoggedRequest;
using vesk::testing::Reply;

const std::string kEngine = std::string(VESK_TEST_BUNDLE_DIR) + "/runtime/vesk-engine-test";
const std::string kBuiltCaFile = std::string(VESK_TEST_BINARY_DIR) + "/engine-test/ca.pem";
constexpr int kServicePort = 24443;
constexpr int kSkipStatus = 99;
// A guard against a hang, never a measure of speed.
constexpr int kGuardMs = 30000;
const std::string kRequest = R"({"token":"aaa.bbb.ccc","adaptive":true})"
                             "\n";
const std::string kRuntimeA = "0123456789abcdef01234567";
const std::string kRuntimeB = "76543210fedcba9876543210";

std::string profile(const json& script, const std::string& runtime = kRuntimeA) {
  json body = {
      {"outbounds",
       {{{"tag", "nl-1"}, {"protocol", "vless"}, {"settings", json::object()}},
        {{"tag", "standin-script"}, {"protocol", "freedom"}, {"settings", script}}}},
      {"routing", {{"rules", {{{"type", "field"}, {"outboundTag", "nl-1"}}}}}},
      {"inbounds", json::array()},
      {"dns", {{"servers", {"1.1.1.1"}}}},
      {"meta", {{"veskRouteRevision", "aaaaaaaaaaaaaaaaaaaaaaaa"}, {"veskRuntime", runtime}}}};
  return body.dump();
}

// The profile with one member's value replaced by 100000 levels of arrays (about 200 KB).
std::string nestedProfile(const std::string& member) {
  json body = json::parse(profile({{"statsIntervalMs", 50}}));
  body[member] = "DEEP";
  std::string text = body.dump();
  text.replace(text.find("\"DEEP\""), 6, std::string(100000, '[') + std::string(100000, ']'));
  return text;
}

bool interfaceExists() { return if_nametoindex("vesksarn0") != 0; }

// The engine's adapter, made by someone else: up and holding the gateway address.
int occupyAdapter() {
  int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, "vesksarn0", IFNAMSIZ - 1);
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  bool ok = ioctl(tun, TUNSETIFF, &ifr) == 0;
  ifr.ifr_addr = {};
  sin->sin_family = AF_INET;
  inet_pton(AF_INET, "10.67.0.1", &sin->sin_addr);
  ok = ok && ioctl(sock, SIOCSIFADDR, &ifr) == 0;
  ok = ok && ioctl(sock, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
  close(sock);
  if (!ok) {
    close(tun);
    return -1;
  }
  return tun;
}

// The engine as a child: request lines in, state lines out.
class EngineRun {
 public:
  explicit EngineRun(const std::string& caFile, const std::string& program = kEngine) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
          mount(caFile.c_str(), kBuiltCaFile.c_str(), nullptr, MS_BIND, nullptr)) {
        _exit(kSkipStatus);
      }
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      execv(argv[0], argv);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }

  ~EngineRun() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0) close(input_);
    if (output_ >= 0) close(output_);
  }

  void send(const std::string& line) {
    ASSERT_EQ(write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void signal(int signo) { ASSERT_EQ(kill(pid_, signo), 0); }
  void closeInput() {
    close(input_);
    input_ = -1;
  }

  // The next line, or nullopt at the end of output or when the guard passes.
  std::optional<std::string> line(int guardMs = kGuardMs) {
    for (;;) {
      if (size_t at = buffer_.find('\n'); at != std::string::npos) {
        std::string l = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return l;
      }
      pollfd pfd{output_, POLLIN, 0};
      if (poll(&pfd, 1, guardMs) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = read(output_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The next line that is not a traffic line.
  std::optional<std::string> state(int guardMs = kGuardMs) {
    for (;;) {
      auto l = line(guardMs);
      if (!l || l->find("\"traffic\"") == std::string::npos) return l;
    }
  }

  // The epoch of the next traffic line; empty when another line comes first.
  std::string nextEpoch() {
    auto l = line();
    if (!l) return {};
    json j = json::parse(*l, nullptr, false);
    if (!j.is_object() || j.value("state", "") != "traffic") return {};
    return j["stats"].value("epoch", "");
  }

  int exitStatus() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    status_ = status;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The exit status, or nullopt when the engine is still running after ms (it is killed on
  // destruction then).
  std::optional<int> exitStatusWithin(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = status;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (r < 0 || std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

const std::string kConnected = R"({"state":"connected"})";
const std::string kDisconnected = R"({"state":"disconnected"})";
std::string errorLine(const std::string& reason) {
  return R"({"reason":")" + reason + R"(","state":"error"})";
}

class EngineRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kEngine.c_str(), X_OK) != 0) GTEST_SKIP() << "no test build of the engine";
    homeNs_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (homeNs_ < 0 || unshare(CLONE_NEWNET) != 0)
      GTEST_SKIP() << "no network namespace here: " << std::strerror(errno);
    moved_ = true;
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/net/tun";
    ASSERT_TRUE(vesk::testing::bringUpLoopback());

    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("engine-run-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    ca_.writeBundle(dir_ / "ca.pem");

    service_.addHost("api.engine.test");
    service_.addHost("front-a.engine.test",
                     {.commonName = "front-a.engine.test",
                      .dnsNames = {"front-a.engine.test", "origin-a.engine.test"}});
    service_.addHost("front-b.engine.test",
                     {.commonName = "front-b.engine.test",
                      .dnsNames = {"front-b.engine.test", "origin-b.engine.test"}});
    service_.route("GET", "/v1/version", [](const LoggedRequest& r) {
      if (r.sni != "api.engine.test") return Reply{.status = 503};
      return Reply{.status = 200,
                   .body = R"({"api_version":"1","min_supported_app_version":"1.0.0"})"};
    });
    service_.start(kServicePort);
  }

  void TearDown() override {
    service_.stop();
    if (moved_) setns(homeNs_, CLONE_NEWNET);
    if (homeNs_ >= 0) close(homeNs_);
  }

  void serve(Reply reply) { service_.route("GET", "/v1/subscription/auto", std::move(reply)); }
  void serveProfile(const json& script, const std::string& runtime = kRuntimeA) {
    serve({.status = 200, .body = profile(script, runtime)});
  }

  std::unique_ptr<EngineRun> start() {
    auto run = std::make_unique<EngineRun>((dir_ / "ca.pem").string());
    return run;
  }

  vesk::testing::TestCa ca_;
  FakeService service_{ca_};
  std::filesystem::path dir_;
  int homeNs_ = -1;
  bool moved_ = false;
};

TEST_F(EngineRunTest, ConnectsCarriesTrafficAndLeavesNothingBehind) {
  serveProfile({{"statsIntervalMs", 50}});
  auto engine = start();
  engine->send(kRequest);
  auto first = engine->line();
  if (!first && engine->exitStatus() == kSkipStatus) GTEST_SKIP() << "no mount namespace here";
  ASSERT_EQ(first, kConnected);
  EXPECT_TRUE(vesk::engine::adapterReady());
  EXPECT_FALSE(engine->nextEpoch().empty());
  engine->closeInput();
  EXPECT_EQ(engine->state(), kDisconnected);
  EXPECT_EQ(engine->line(), std::nullopt);
  EXPECT_EQ(engine->exitStatus(), 0);
  EXPECT_FALSE(interfaceExists());
}

TEST_F(EngineRunTest, SameRuntimeKeepsTheCoreAndAChangedOneRestartsIt) {
  serveProfile({{"statsIntervalMs", 50}});
  auto engine = start();
  engine->send(kRequest);
  ASSERT_EQ(engine->line(), kConnected);
  const std::string first = engine->nextEpoch();
  ASSERT_FALSE(first.empty());

  engine->send(kRequest);
  ASSERT_EQ(engine->state(), kConnected);
  EXPECT_EQ(engine->nextEpoch(), first);

  serveProfile({{"statsIntervalMs", 50}}, kRuntimeB);
  engine->send(kRequest);
  ASSERT_EQ(engine->state(), kConnected);
  const std::string third = engine->nextEpoch();
  EXPECT_FALSE(third.empty());
  EXPECT_NE(third, first);

  engine->closeInput();
  EXPECT_EQ(engine->state(), kDisconnected);
  EXPECT_EQ(engine->exitStatus(), 0);
  // Three fetches, one per request. Each of the three races needs one health check; a slow
  // machine (a sanitizer build under load) may see the race start a second host's check.
  size_t fetches = 0;
  size_t checks = 0;
  for (const auto& r : service_.requests()) {
    if (r.path == "/v1/subscription/auto") ++fetches;
    if (r.path == "/v1/version") ++checks;
  }
  EXPECT_EQ(fetches, 3u);
  EXPECT_GE(checks, 3u);
  EXPECT_EQ(fetches + checks, service_.requests().size());
}

TEST_F(EngineRunTest, EveryWayOutEndsWithDisconnected) {
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> lines;
  };
  auto withScript = [](const json& script) {
    return Reply{.status = 200, .body = profile(script)};
  };
  const Case cases[] = {
      {"core exits after the start",
       withScript({{"exitAfterMs", 1500}}),
       {kConnected, errorLine("core_stopped"), kDisconnected}},
      {"adapter never comes up",
       withScript({{"interfaceUp", false}}),
       {errorLine("adapter_timeout"), kDisconnected}},
      {"core cannot reach the system resolver",
       withScript({{"startDelayMs", 60000},
                   {"errorLine", "Failed to start: dns: resolvectl not found"},
                   {"exitAfterMs", 100}}),
       {errorLine("core_dns"), kDisconnected}},
      {"core exits without a reason",
       withScript({{"startDelayMs", 60000}, {"exitAfterMs", 100}}),
       {errorLine("core_exit"), kDisconnected}},
      {"service refuses access", Reply{.status = 401}, {errorLine("profile"), kDisconnected}},
      {"profile already expired",
       Reply{.status = 200,
             .headers = {{"Subscription-Userinfo", "expire=1000"}},
             .body = profile(json::object())},
       {errorLine("expired"), kDisconnected}},
  };
  for (const auto& c : cases) {
    serve(c.reply);
    auto engine = start();
    engine->send(kRequest);
    for (const auto& expected : c.lines) EXPECT_EQ(engine->state(), expected) << c.name;
    EXPECT_EQ(engine->line(), std::nullopt) << c.name;
    EXPECT_EQ(engine->exitStatus(), 0) << c.name;
    EXPECT_FALSE(interfaceExists()) << c.name;
  }
}

TEST_F(EngineRunTest, AnAdapterAlreadyInUseIsNotTaken) {
  int tun = occupyAdapter();
  ASSERT_GE(tun, 0);
  serveProfile(json::object());
  auto engine = start();
  engine->send(kRequest);
  EXPECT_EQ(engine->state(), errorLine("adapter_busy"));
  EXPECT_EQ(engine->state(), kDisconnected);
  EXPECT_EQ(engine->exitStatus(), 0);
  EXPECT_TRUE(vesk::engine::adapterReady());  // still the other owner's
  close(tun);
}

TEST_F(EngineRunTest, ACoreThatIgnoresTheInterruptIsKilled) {
  serveProfile({{"ignoreSigint", true}});
  auto engine = start();
  engine->send(kRequest);
  ASSERT_EQ(engine->state(), kConnected);
  engine->closeInput();
  EXPECT_EQ(engine->state(), kDisconnected);
  EXPECT_EQ(engine->exitStatus(), 0);
  EXPECT_FALSE(interfaceExists());
}

TEST_F(EngineRunTest, AProfileNestedTooDeepIsAProfileFailureNeverACrash) {
  serveProfile({{"statsIntervalMs", 50}});
  auto engine = start();
  engine->send(kRequest);
  ASSERT_EQ(engine->line(), kConnected);
  const std::string first = engine->nextEpoch();
  ASSERT_FALSE(first.empty());
  // While connected: the core keeps running with the configuration it has.
  for (const char* member : {"policy", "outbounds", "dns", "meta"}) {
    serve({.status = 200, .body = nestedProfile(member)});
    engine->send(kRequest);
    EXPECT_EQ(engine->state(), errorLine("profile")) << member;
    EXPECT_EQ(engine->nextEpoch(), first) << member;
  }
  engine->closeInput();
  EXPECT_EQ(engine->state(), kDisconnected);
  EXPECT_EQ(engine->exitStatus(), 0);

  // Without a running core the run ends.
  serve({.status = 200, .body = nestedProfile("policy")});
  auto fresh = start();
  fresh->send(kRequest);
  EXPECT_EQ(fresh->state(), errorLine("profile"));
  EXPECT_EQ(fresh->state(), kDisconnected);
  EXPECT_EQ(fresh->line(), std::nullopt);
  EXPECT_EQ(fresh->exitStatus(), 0);
}

TEST_F(EngineRunTest, ASecondSignalKillsTheCoreAtOnceAndTheRunStillEndsWithDisconnected) {
  // A core that ignores the interrupt would otherwise be waited for.
  serveProfile({{"ignoreSigint", true}});
  const std::pair<int, int> signals[] = {{SIGINT, SIGTERM}, {SIGTERM, SIGINT}, {SIGHUP, SIGTERM}};
  for (const auto& [first, second] : signals) {
    auto engine = start();
    engine->send(kRequest);
    ASSERT_EQ(engine->state(), kConnected);
    engine->signal(first);
    engine->signal(second);
    EXPECT_EQ(engine->state(), kDisconnected) << first << " " << second;
    EXPECT_EQ(engine->line(), std::nullopt);
    EXPECT_EQ(engine->exitStatus(), 0) << first << " " << second;
    EXPECT_FALSE(interfaceExists());
  }
}

// A process's state letter from /proc; none when it is gone.
std::optional<char> processState(pid_t pid) {
  auto stat = vesk::testing::processStat(pid);
  if (!stat) return std::nullopt;
  return stat->state;
}

// The processes, zombies aside, whose process group is the given one.
std::vector<pid_t> liveMembersOf(pid_t group) {
  std::vector<pid_t> members;
  for (pid_t pid : vesk::testing::processIds()) {
    auto stat = vesk::testing::processStat(pid);
    if (stat && stat->group == group && stat->state != 'Z') members.push_back(pid);
  }
  return members;
}

// Processes killed a moment ago may still be on their way out: looks again for a short while.
template <typename Check>
bool holdsWithin(int ms, Check check) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!check()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

pid_t readPid(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// The next line that is not a traffic line, within ms from now at the latest.
std::optional<std::string> stateWithin(EngineRun& engine, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return std::nullopt;
    auto l = engine.line(static_cast<int>(left));
    if (!l || l->find("\"traffic\"") == std::string::npos) return l;
  }
}

// A core that leaves a process behind on its output: a script beside a copy of the engine (the
// engine runs the core found beside its own program file). The script ignores the ending
// signals, leaves `sleep` in the background holding its streams, and hands over to the stand-in
// core, which the profile's script tells to ignore the interrupt too.
TEST_F(EngineRunTest, ACoreThatLeavesAProcessHoldingItsOutputStillEndsTheRun) {
  struct Case {
    const char* name;
    json script;
    bool leavesItsGroup;  // the leftover escapes into a session of its own
    int ending;           // 0: the end of input; -1: the core ends by itself; else a signal
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"end of input", {{"ignoreSigint", true}}, false, 0, {kDisconnected}},
      {"terminate signal", {{"ignoreSigint", true}}, false, SIGTERM, {kDisconnected}},
      {"the core exits by itself",
       {{"exitAfterMs", 1500}},
       false,
       -1,
       {errorLine("core_stopped"), kDisconnected}},
      {"a leftover outside the core's group", {{"ignoreSigint", true}}, true, 0, {kDisconnected}},
  };
  const std::filesystem::path engineCopy = dir_ / "vesk-engine-test";
  std::filesystem::copy_file(kEngine, engineCopy);
  const std::string standIn = std::string(VESK_TEST_BUNDLE_DIR) + "/runtime/xray";
  for (const auto& c : cases) {
    const std::filesystem::path corePidFile = dir_ / "core.pid";
    const std::filesystem::path leftPidFile = dir_ / "left.pid";
    std::filesystem::remove(corePidFile);
    std::filesystem::remove(leftPidFile);
    {
      std::ofstream core(dir_ / "xray");
      core << "#!/bin/sh\n"
           << "trap '' INT TERM HUP\n"
           << (c.leavesItsGroup ? "setsid " : "") << "sleep 300 &\n"
           << "echo $! > " << leftPidFile << "\n"
           << "echo $$ > " << corePidFile << "\n"
           << "exec " << standIn << " \"$@\"\n";
    }
    std::filesystem::permissions(dir_ / "xray", std::filesystem::perms::owner_all);
    serveProfile(c.script);
    {
      EngineRun engine((dir_ / "ca.pem").string(), engineCopy.string());
      engine.send(kRequest);
      auto first = engine.state();
      if (!first && engine.exitStatusWithin(5000) == kSkipStatus)
        GTEST_SKIP() << "no mount namespace here";
      ASSERT_EQ(first, kConnected) << c.name;
      if (c.ending == 0) engine.closeInput();
      if (c.ending > 0) engine.signal(c.ending);
      // The core ignores the interrupt: it is killed 5 s later; what it left behind never
      // holds the run for more than a moment after that.
      for (const auto& expected : c.lines) {
        EXPECT_EQ(stateWithin(engine, 5000 + 5000), expected) << c.name;
      }
      EXPECT_EQ(engine.line(5000), std::nullopt) << c.name;
      EXPECT_EQ(engine.exitStatusWithin(5000), 0) << c.name;
    }
    const pid_t core = readPid(corePidFile);
    const pid_t left = readPid(leftPidFile);
    ASSERT_GT(core, 0) << c.name;
    ASSERT_GT(left, 0) << c.name;
    EXPECT_TRUE(holdsWithin(2000, [&] { return liveMembersOf(core).empty(); })) << c.name;
    if (c.leavesItsGroup) {
      kill(left, SIGKILL);  // out of the engine's reach: ours to clean up
    } else {
      EXPECT_TRUE(holdsWithin(2000, [&] {
        auto state = processState(left);
        return !state || *state == 'Z';
      })) << c.name;
      if (auto state = processState(left); state && *state != 'Z') kill(left, SIGKILL);
    }
    EXPECT_FALSE(interfaceExists()) << c.name;
  }
}

}  // namespace
