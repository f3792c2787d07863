// The stand-in core as a real child process, in each of its three runs. The VPN run makes a
// TUN interface and routes, so those tests move into a fresh network namespace first and skip
// where that is not allowed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

const std::string kCore = std::string(VESK_TEST_BUNDLE_DIR) + "/runtime/xray";
// A guard against a hang, never a measure of speed.
constexpr int kGuardMs = 20000;

// A file that cannot be opened gives an empty string, so the caller's comparison or JSON parse
// fails instead of this helper.
std::string ReadFileText(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

void WriteFileText(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

// mkdtemp replaces the six X characters inside the string itself. An empty result means that no
// directory was made.
std::string TempDir() {
  std::string pattern = testing::TempDir() + "standin-XXXXXX";
  return mkdtemp(pattern.data()) ? pattern : std::string();
}

// A child with pipes on its three standard streams and a pidfd for its end.
class Child {
 public:
  // On failure the constructor returns without a report, and the caller must check started()
  // before using the child.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env,
        const std::string& cwd = "") {
    int in[2], out[2], err[2];
    // Close-on-exec leaves the child only the three copies made by dup2. If it also inherited the
    // write end of its own input, it would never see the end of that input.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // The arrays point into args and env, which live until the spawn call has returned.
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(kCore.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The list is the child's whole environment. Nothing is inherited from the test process.
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, kCore.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      // A failed spawn leaves the pid unspecified, and the destructor must not signal an unrelated
      // process.
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends. While it held a write end of the output pipes, a read
    // would never report the end of the stream.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    streams_[1].fd = out[0];
    streams_[2].fd = err[0];
    // The child has not been reaped yet, so its pid cannot have been given to another process by
    // now.
    if (pid_ > 0) pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  }

  ~Child() {
    // An unset status_ means the child was not reaped, so it is killed and collected here. Once it
    // has been reaped, the pid may belong to another process and must not be signalled.
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {stdin_, streams_[1].fd, streams_[2].fd, pidfd_}) {
      if (fd >= 0) close(fd);
    }
  }

  // Needs the pidfd as well as the pid, because Wait() polls the pidfd.
  bool started() const { return pid_ > 0 && pidfd_ >= 0; }
  pid_t pid() const { return pid_; }

  // Can be used once per child: it closes the input so that the child sees its end. The -1 keeps
  // the destructor from closing the descriptor again.
  void Send(const std::string& text) {
    ASSERT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(stdin_);
    stdin_ = -1;
  }

  // The next line of standard output (1) or error (2) without its line feed; nullopt at the
  // end of the stream or when the guard passes.
  std::optional<std::string> Line(int stream = 1) {
    // Text past the line feed stays in the buffer for the next call. After a read of "a\nb", this
    // call returns "a" and keeps "b". A last piece without a line feed is not returned as a line.
    Stream& s = streams_[stream];
    for (;;) {
      if (size_t at = s.buffer.find('\n'); at != std::string::npos) {
        std::string line = s.buffer.substr(0, at);
        s.buffer.erase(0, at + 1);
        return line;
      }
      pollfd pfd{s.fd, POLLIN, 0};
      // The guard covers each wait for more bytes, not the line as a whole.
      if (poll(&pfd, 1, kGuardMs) <= 0) return std::nullopt;
      char buffer[65536];
      ssize_t n = read(s.fd, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      s.buffer.append(buffer, static_cast<size_t>(n));
    }
  }

  // All of standard output up to its end.
  std::string Rest() {
    // Bytes that Line() read beyond its last line come first, otherwise they would be lost.
    std::string text = std::move(streams_[1].buffer);
    streams_[1].buffer.clear();
    while (auto more = Chunk()) text += *more;
    return text;
  }

  // The wait status once the child has ended; nullopt when the guard passes first.
  std::optional<int> Wait() {
    // A child can be reaped only once, so later calls return the stored status.
    if (status_) return status_;
    // A pidfd becomes readable when its process ends, which allows a wait with a time limit that
    // plain waitpid lacks.
    pollfd pfd{pidfd_, POLLIN, 0};
    if (poll(&pfd, 1, kGuardMs) <= 0) return std::nullopt;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    status_ = status;
    return status_;
  }

 private:
  struct Stream {
    int fd = -1;
    std::string buffer;
  };

  // One read of standard output. The end of the stream, an error and a passed guard all give
  // nullopt, and Rest() stops on each of them.
  std::optional<std::string> Chunk() {
    pollfd pfd{streams_[1].fd, POLLIN, 0};
    if (poll(&pfd, 1, kGuardMs) <= 0) return std::nullopt;
    char buffer[65536];
    ssize_t n = read(streams_[1].fd, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
  }

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_ = -1;
  // Indexed by descriptor number: 1 is standard output, 2 is standard error.
  Stream streams_[3];
  std::optional<int> status_;
};

// A passed guard and a death by signal both give -1, which no expected exit code matches.
int ExitCode(std::optional<int> status) {
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// ---------------------------------------------------------------------------------------------
// Service-tunnel run

int FreePort() {
  // Binding to port 0 lets the kernel choose a port, and getsockname reads it back. The socket is
  // closed before returning so that the core can listen there.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t size = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &size);
  close(fd);
  return ntohs(sa.sin_port);
}

// Returns -1 when the connection is refused, which the never-listen test expects.
int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  // 20000 ms become a receive timeout of 20 s, so a silent peer makes read fail and ends
  // ReadUpTo() instead of blocking it.
  timeval guard{kGuardMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  return fd;
}

// Reads until `want` bytes came or the peer ended the stream.
std::string ReadUpTo(int fd, size_t want) {
  std::string text;
  char buffer[4096];
  while (text.size() < want) {
    // Never asks for more than is missing, so the result cannot be longer than `want`. With the 12
    // bytes of "HTTP/1.1 502", only that start of the answer is compared.
    ssize_t n = read(fd, buffer, std::min(sizeof buffer, want - text.size()));
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// A loopback echo server that serves one connection at a time.
class EchoServer {
 public:
  EchoServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(listener_, 8);
    socklen_t size = sizeof sa;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &size);
    port_ = ntohs(sa.sin_port);
    // Nothing is ever written to this pipe. Closing its write end raises a hangup on the read end,
    // which wakes the thread from either of its polls.
    pipe2(stop_, O_CLOEXEC);
    // Started last, because the thread uses the listener and the stop pipe at once.
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoServer() {
    // Wake, join, then close: the thread still polls the listener and the read end until the join
    // returns.
    close(stop_[1]);
    thread_.join();
    close(stop_[0]);
    close(listener_);
  }
  int port() const { return port_; }

 private:
  void Run() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      poll(fds, 2, -1);
      if (fds[1].revents) return;
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      char buffer[4096];
      for (;;) {
        // The stop pipe is watched here too, otherwise a client that stays connected without
        // sending would hold up the destructor's join.
        pollfd cfds[2] = {{client, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        poll(cfds, 2, -1);
        // Leaves only the inner loop. The hangup persists, so the outer poll reports it again and
        // the thread returns there.
        if (cfds[1].revents) break;
        ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0 || write(client, buffer, static_cast<size_t>(n)) != n) break;
      }
      close(client);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// The shape the app writes for its service tunnel, for entries on the given ports.
std::string ServiceTunnelConfig(const std::vector<std::pair<std::string, int>>& entries) {
  json inbounds = json::array(), outbounds = json::array(), rules = json::array();
  json all_inbounds = json::array();
  for (const auto& [name, port] : entries) {
    inbounds.push_back({{"tag", "in-" + name},
                        {"listen", "127.0.0.1"},
                        {"port", port},
                        {"protocol", "http"},
                        {"settings", json::object()}});
    outbounds.push_back({{"tag", "out-" + name}, {"protocol", "vless"}});
    // One rule per entry ties its inbound to its own outbound, for two exact host names on port
    // 443 only.
    rules.push_back({{"type", "field"},
                     {"inboundTag", {"in-" + name}},
                     {"domain", {"full:api.vesk.example", "full:download.vesk.example"}},
                     {"port", "443"},
                     {"outboundTag", "out-" + name}});
    all_inbounds.push_back("in-" + name);
  }
  outbounds.push_back({{"tag", "drop"}, {"protocol", "blackhole"}});
  // This rule must stay last. Rules are tried in order and it matches all traffic from every
  // inbound, so placed earlier it would drop what the entries should carry. Two entries give three
  // rules.
  rules.push_back({{"type", "field"}, {"inboundTag", all_inbounds}, {"outboundTag", "drop"}});
  return json{{"log", {{"loglevel", "none"}}},
              {"inbounds", inbounds},
              {"outbounds", outbounds},
              {"routing", {{"domainStrategy", "AsIs"}, {"rules", rules}}}}
      .dump();
}

TEST(StandInServiceTunnel, ForwardsOnlyWhatTheRulesCarryAndEndsOnTerminate) {
  EchoServer echo;
  const int first = FreePort(), second = FreePort();
  const std::string echo_at = "127.0.0.1:" + std::to_string(echo.port());
  // other.example and port 80 have a local target as well, so an empty answer for them shows that
  // the rules dropped them. download.vesk.example is carried by the rules but has no target, which
  // gives the 502.
  Child core({"run", "-c", "stdin:"},
             {"VESK_STANDIN_CONNECT_TO=api.vesk.example:443=" + echo_at +
                  ",other.example:443=" + echo_at + ",api.vesk.example:80=" + echo_at,
              "VESK_STANDIN_TUNNEL=refuse=pol2"});
  ASSERT_TRUE(core.started());
  core.Send(ServiceTunnelConfig({{"msk1", first}, {"pol2", second}}));
  // The ready line comes before the first connection, so a refused connection cannot be blamed on
  // a slow start.
  ASSERT_EQ(core.Line(), "standin: ready");

  struct Case {
    const char* name;
    int port;
    std::string request;
    std::string answer;  // what comes back before the end of the stream
  };
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  // The echo server sends back what the core forwarded. For CONNECT that is the bare payload after
  // the core's own reply, and for the absolute URI it shows the request line as rewritten to
  // "/v1/health".
  const Case cases[] = {
      {"tunnel host", first, "CONNECT api.vesk.example:443 HTTP/1.1\r\n\r\nping",
       established + "ping"},
      {"host name in another case", first, "CONNECT API.vesk.example:443 HTTP/1.1\r\n\r\nping",
       established + "ping"},
      {"absolute URI in origin form", first,
       "GET http://api.vesk.example:443/v1/health HTTP/1.1\r\nHost: api.vesk.example\r\n\r\n",
       "GET /v1/health HTTP/1.1\r\nHost: api.vesk.example\r\n\r\n"},
      {"carried host with no local target", first,
       "CONNECT download.vesk.example:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 502"},
      {"other host dropped", first, "CONNECT other.example:443 HTTP/1.1\r\n\r\nping", ""},
      {"other port dropped", first, "CONNECT api.vesk.example:80 HTTP/1.1\r\n\r\nping", ""},
      {"refused entry", second, "CONNECT api.vesk.example:443 HTTP/1.1\r\n\r\nping", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ConnectLoopback(c.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.request.data(), c.request.size()),
              static_cast<ssize_t>(c.request.size()));
    // A case that expects nothing still asks for one byte. Asking for zero would return at once
    // and pass even if the core had answered.
    std::string got = ReadUpTo(fd, c.answer.empty() ? 1 : c.answer.size());
    close(fd);
    EXPECT_EQ(got, c.answer);
  }

  kill(core.pid(), SIGTERM);
  EXPECT_EQ(ExitCode(core.Wait()), 0);
}

TEST(StandInServiceTunnel, ExitAtOnceEndsWithAFailure) {
  Child core({"run", "-c", "stdin:"}, {"VESK_STANDIN_TUNNEL=exit-at-once"});
  ASSERT_TRUE(core.started());
  core.Send(ServiceTunnelConfig({{"msk1", FreePort()}}));
  EXPECT_EQ(ExitCode(core.Wait()), 1);
}

TEST(StandInServiceTunnel, NeverListenRefusesConnectionsAndDiesWhenScripted) {
  const int port = FreePort();
  Child core({"run", "-c", "stdin:"}, {"VESK_STANDIN_TUNNEL=never-listen,die-after-ms=100"});
  ASSERT_TRUE(core.started());
  core.Send(ServiceTunnelConfig({{"msk1", port}}));
  ASSERT_EQ(core.Line(), "standin: ready, not listening");
  // Tried only after the ready line, so the refusal does not come from a core that is still
  // starting.
  EXPECT_LT(ConnectLoopback(port), 0);
  EXPECT_EQ(ExitCode(core.Wait()), 1);
}

// ---------------------------------------------------------------------------------------------
// VPN run, each test in a network namespace of its own

class StandInVpnTunnel : public testing::Test {
 protected:
  void SetUp() override {
    // The home namespace is opened before the move, since afterwards this path names the new one.
    // unshare moves only the calling thread, which also runs the test body and spawns the core, so
    // the core and ReadAdapter() see the same network.
    home_ns_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ns_ < 0 || unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "no network namespace here: " << std::strerror(errno);
    }
    // Set only after a successful move. A skip further down still reaches TearDown(), which then
    // has to move back.
    moved_ = true;
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/net/tun";
    // Decides whether the configuration carries IPv6 entries and whether the adapter is expected
    // to have an IPv6 address.
    ipv6_ = access("/proc/sys/net/ipv6/conf", F_OK) == 0;
    dir_ = TempDir();
    ASSERT_FALSE(dir_.empty());
  }

  void TearDown() override {
    // The thread goes on to run other tests, so it must return to the network it came from.
    if (moved_) setns(home_ns_, CLONE_NEWNET);
    if (home_ns_ >= 0) close(home_ns_);
  }

  // The configuration shape the engine writes, with the script outbound among the profile's.
  std::string Config(const json& script) const {
    // The two /1 routes together cover all IPv4 addresses. Each is more specific than a default
    // route, so they take the traffic without replacing one. The IPv6 pair below works the same
    // way.
    json gateway = {"10.67.0.1/30"}, table = {"0.0.0.0/1", "128.0.0.0/1"};
    if (ipv6_) {
      gateway.push_back("fd60:4:6b65::1/126");
      table.push_back("::/1");
      table.push_back("8000::/1");
    }
    json tun = {{"tag", "tun"},
                {"protocol", "tun"},
                {"port", 0},
                {"settings",
                 {{"name", "vesksarn0"},
                  {"mtu", 1500},
                  {"gateway", gateway},
                  {"autoSystemRoutingTable", table},
                  {"autoOutboundsInterface", "auto"},
                  {"autoSystemDnsToGateway", true}}}};
    json outbounds = {
        {{"tag", "nl-1"}, {"protocol", "vless"}, {"settings", json::object()}},
        {{"tag", "standin-script"}, {"protocol", "freedom"}, {"settings", script}},
        {{"tag", "vesk-system-dns"}, {"protocol", "dns"}, {"settings", json::object()}}};
    // Only nl-1 is listed as a route, so the statistics should show one route although there are
    // three outbounds.
    json meta = {
        {"veskRouteRevision", "0123456789abcdef01234567"},
        {"veskRoutes", {{"nl-1", {{"routeId", "abcdefabcdefabcdefabcdef"}, {"tech", "vless"}}}}}};
    return json{{"inbounds", {tun}}, {"outbounds", outbounds}, {"meta", meta}}.dump();
  }

  Child Start(const std::string& config) {
    const std::string folder = std::string(VESK_TEST_BUNDLE_DIR) + "/runtime";
    // Exactly four variables are passed, and the record check in the first VPN test counts them.
    // Change both together.
    Child core({"run", "-format", "json", "-config", "stdin:"},
               {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                "XRAY_LOCATION_ASSET=" + folder, "VESK_APP_STATS_STREAM=1"},
               folder);
    // A core that did not start gets no input. The caller's check of started() then reports the
    // failure.
    if (core.started()) core.Send(config);
    return core;
  }

  // The next statistics frame on standard output.
  static std::optional<json> Frame(Child& core) {
    // Lines without the prefix and frames that do not parse are skipped. nullopt means that the
    // stream ended or that no line came within the guard.
    while (auto line = core.Line()) {
      if (line->rfind("@vesk-stats ", 0) != 0) continue;
      // The prefix with its trailing space is 12 characters long, so the JSON starts at index 12.
      // Parsing with exceptions off gives a discarded value on bad input.
      auto frame = json::parse(line->substr(12), nullptr, false);
      if (!frame.is_discarded()) return frame;
    }
    return std::nullopt;
  }

  struct Adapter {
    bool exists = false;
    bool up = false;
    bool v4 = false;
    bool v6 = false;
  };

  // Reads the network namespace of the calling thread, so it sees the core's adapter only between
  // SetUp() and TearDown().
  static Adapter ReadAdapter() {
    Adapter adapter;
    // Looked up by name, so an adapter without any address still counts as existing.
    adapter.exists = if_nametoindex("vesksarn0") != 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return adapter;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      // An interface can be listed without an address, so the pointer is checked before its family
      // is read.
      if (!a->ifa_addr || std::strcmp(a->ifa_name, "vesksarn0") != 0) continue;
      adapter.up = a->ifa_flags & IFF_UP;
      char text[INET6_ADDRSTRLEN] = {};
      if (a->ifa_addr->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                  sizeof text);
        // The interface appears once per address, so one match must survive the entries that
        // follow.
        adapter.v4 |= std::strcmp(text, "10.67.0.1") == 0;
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text,
                  sizeof text);
        adapter.v6 |= std::strcmp(text, "fd60:4:6b65::1") == 0;
      }
    }
    freeifaddrs(list);
    return adapter;
  }

  int home_ns_ = -1;
  bool moved_ = false;
  bool ipv6_ = false;
  std::string dir_;
};

// An ICMP echo request to an address that only the tunnel's routes reach; true once answered.
bool PingThroughTunnel() {
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
  // Type and code, a zero checksum, identifier 0x1234, sequence 1, then "vesk" and four zero
  // bytes. The checksum field has to be zero while the sum is taken.
  unsigned char packet[16] = {ICMP_ECHO, 0, 0, 0, 0x12, 0x34, 0, 1, 'v', 'e', 's', 'k'};
  uint32_t sum = 0;
  // Adds the packet as big-endian 16-bit words: 0x0800 + 0x1234 + 0x0001 + 0x7665 + 0x736b =
  // 0x10405. Folding the carry back gives 0x0406, and its complement 0xfbf9 is stored as the bytes
  // 0xfb and 0xf9.
  for (size_t i = 0; i < sizeof packet; i += 2) sum += (packet[i] << 8) | packet[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  packet[2] = static_cast<unsigned char>(~sum >> 8);
  packet[3] = static_cast<unsigned char>(~sum & 0xff);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.77", &to.sin_addr);
  bool answered = false;
  if (sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) {
    unsigned char reply[256];
    pollfd pfd{fd, POLLIN, 0};
    // A raw ICMP socket also receives other ICMP messages, so reading goes on until an echo reply
    // comes. The guard applies to each wait.
    while (!answered && poll(&pfd, 1, kGuardMs) > 0) {
      ssize_t n = recv(fd, reply, sizeof reply, 0);
      if (n <= 0) break;
      // An IPv4 raw socket delivers the IP header too. Its length is in the low four bits of the
      // first byte, in units of four bytes: 0x45 gives 5 * 4 = 20, so at least 28 bytes are needed
      // and the ICMP type is at index 20.
      size_t header = static_cast<size_t>(reply[0] & 0x0f) * 4;
      answered = static_cast<size_t>(n) >= header + 8 && reply[header] == ICMP_ECHOREPLY;
    }
  }
  close(fd);
  return answered;
}

TEST_F(StandInVpnTunnel, BringsUpTheAdapterCountsTrafficAndRemovesItOnInterrupt) {
  const std::string record = dir_ + "/record.json";
  const std::string config = Config({{"statsIntervalMs", 20}, {"recordPath", record}});
  Child core = Start(config);
  ASSERT_TRUE(core.started());

  // The first frame is the sign that the core is running, so the adapter and the record are read
  // only after it.
  auto frame = Frame(core);
  ASSERT_TRUE(frame);
  EXPECT_TRUE((*frame)["epoch"].is_string());
  EXPECT_TRUE((*frame)["rxBytes"].is_number_integer());
  EXPECT_TRUE((*frame)["txBytes"].is_number_integer());
  EXPECT_TRUE((*frame)["nativeTime"].is_number_integer());
  ASSERT_EQ((*frame)["routes"].size(), 1u);
  EXPECT_EQ((*frame)["routes"][0]["tag"], "nl-1");
  EXPECT_EQ((*frame)["routes"][0]["tech"], "vless");

  Adapter adapter = ReadAdapter();
  EXPECT_TRUE(adapter.exists);
  EXPECT_TRUE(adapter.up);
  EXPECT_TRUE(adapter.v4);
  // Must match in both directions: no IPv6 address may appear where the configuration asked for
  // none.
  EXPECT_EQ(adapter.v6, ipv6_);

  // The record shows what the core was started with.
  json recorded = json::parse(ReadFileText(record), nullptr, false);
  ASSERT_FALSE(recorded.is_discarded());
  EXPECT_EQ(recorded["env"].size(), 4u);
  // Compared as parsed JSON, so the layout of the recorded text does not matter.
  EXPECT_EQ(recorded["config"], json::parse(config));

  // Traffic is real: the echo comes back through the adapter and both counters move.
  ASSERT_TRUE(PingThroughTunnel());
  // Frames written before the ping may still wait in the pipe with zero counters, so they are read
  // past until one shows received bytes.
  for (;;) {
    frame = Frame(core);
    ASSERT_TRUE(frame);
    if ((*frame)["rxBytes"].get<int64_t>() > 0) break;
  }
  EXPECT_GT((*frame)["txBytes"].get<int64_t>(), 0);
  // With a single route, its count has to equal the total.
  EXPECT_EQ((*frame)["routes"][0]["rxBytes"], (*frame)["rxBytes"]);
  EXPECT_TRUE((*frame)["lastRx"].contains("nl-1"));

  kill(core.pid(), SIGINT);
  EXPECT_EQ(ExitCode(core.Wait()), 0);
  // Checked after the child was reaped, so the adapter cannot still be on its way out.
  EXPECT_FALSE(ReadAdapter().exists);
}

TEST_F(StandInVpnTunnel, ScriptedErrorLineAndAdapterLeftDown) {
  const std::string error = "Failed to start: app/dns: resolvectl: system dns setup failed";
  Child core = Start(Config({{"errorLine", error}, {"interfaceUp", false}}));
  ASSERT_TRUE(core.started());
  EXPECT_EQ(core.Line(2), error);
  // A frame after the error line shows that the scripted error does not end the core. It also
  // means that the adapter can be read now.
  ASSERT_TRUE(Frame(core));
  Adapter adapter = ReadAdapter();
  EXPECT_TRUE(adapter.exists);
  EXPECT_FALSE(adapter.up);
  kill(core.pid(), SIGTERM);
  EXPECT_EQ(ExitCode(core.Wait()), 0);
}

TEST_F(StandInVpnTunnel, ScriptedExitCodeRemovesTheAdapter) {
  Child core = Start(Config({{"exitAfterMs", 50}, {"exitCode", 3}}));
  ASSERT_TRUE(core.started());
  EXPECT_EQ(ExitCode(core.Wait()), 3);
  EXPECT_FALSE(ReadAdapter().exists);
}

TEST_F(StandInVpnTunnel, IgnoresInterruptWhenScriptedUntilKilled) {
  Child core = Start(Config({{"ignoreSigint", true}, {"statsIntervalMs", 20}}));
  ASSERT_TRUE(core.started());
  ASSERT_TRUE(Frame(core));
  kill(core.pid(), SIGINT);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Taken after the signal was sent and in milliseconds of the real-time clock, to compare with
  // nativeTime. For example, 5 s and 250000000 ns give 5250.
  const int64_t sent_ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  // A frame stamped after the interrupt was written by a core that outlived it.
  for (;;) {
    auto frame = Frame(core);
    ASSERT_TRUE(frame);
    // Strictly greater, since a frame with an equal stamp could have been written before the
    // signal.
    if ((*frame)["nativeTime"].get<int64_t>() > sent_ms) break;
  }
  EXPECT_TRUE(ReadAdapter().exists);
  kill(core.pid(), SIGKILL);
  auto status = core.Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  // SIGKILL leaves the core no chance to clean up. The kernel removes a non-persistent TUN
  // interface when its last descriptor closes.
  EXPECT_FALSE(ReadAdapter().exists);
}

// ---------------------------------------------------------------------------------------------
// Probe run

TEST(StandInProbe, AnswersAsScripted) {
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  const std::string answer_file = dir + "/answer.json";
  // A failed row, a bare number and no final line feed: output equal to this text shows that the
  // file was copied as it is, not parsed and written again.
  const std::string scripted = R"([{"tag":"nl-1","ok":false,"ms":900},3])";
  WriteFileText(answer_file, scripted);
  const std::string request =
      R"({"profile":"{}","tags":["nl-1"],"adapter":"eth0","vpnActive":false})";

  struct Case {
    const char* name;
    std::vector<std::string> env;
    int exit_code;
    std::string output;
  };
  const Case cases[] = {
      {"default row for the asked tag",
       {},
       0,
       R"([{"tag":"nl-1","ok":true,"bytes":32768,"ms":120,"country":"NL"}])"
       "\n"},
      {"answer file verbatim", {"VESK_STANDIN_PROBE_ANSWER=" + answer_file}, 0, scripted},
      {"failing exit with an answer",
       {"VESK_STANDIN_PROBE_ANSWER=" + answer_file, "VESK_STANDIN_PROBE=exit=1"},
       1,
       scripted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = c.env;
    const std::string record = dir + "/request.json";
    env.push_back("VESK_STANDIN_PROBE_RECORD=" + record);
    Child core({"vesk-dovi-probe"}, env);
    ASSERT_TRUE(core.started());
    core.Send(request + "\n");
    // Reading to the end of the output before waiting means the child cannot block on a full pipe.
    EXPECT_EQ(core.Rest(), c.output);
    EXPECT_EQ(ExitCode(core.Wait()), c.exit_code);
    // The record must hold the request byte for byte, with its line feed.
    EXPECT_EQ(ReadFileText(record), request + "\n");
  }
}

}  // namespace
