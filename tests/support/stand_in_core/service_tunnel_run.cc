// The service-tunnel run: one HTTP proxy per "http" inbound, routed by the configuration's rules.
// Outbounds never speak their real protocol here: a connection that a rule sends to a carrying
// outbound goes straight to the loopback address that VESK_STANDIN_CONNECT_TO names for its
// destination, so tests reach their local services under the real host names.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "io.h"
#include "proxy_router.h"
#include "runs.h"

namespace vesk::standin {

namespace {

// A numeric address without brackets. The family has to agree with the text in ip;
// LoopbackAddress() sets the two together.
struct Address {
  int family = AF_INET;
  std::string ip;
  int port = 0;
};

// Filled from VESK_STANDIN_TUNNEL. The time in die_after_ms counts from the moment the run reports
// ready, not from process start.
struct TunnelSwitches {
  bool exit_at_once = false;
  bool never_listen = false;
  std::set<std::string> refused;  // entry names or inbound tags
  std::optional<int64_t> die_after_ms;
};

// "host:port" with an optional bracketed IPv6 host.
std::optional<std::pair<std::string, int>> SplitHostPort(std::string_view text) {
  // The last colon is taken so that those inside an IPv6 host stay with it: "[::1]:443" gives
  // "::1" and 443. A text without a port gives nullopt.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string host(text.substr(0, colon));
  auto port = ParseInt(text.substr(colon + 1));
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return std::nullopt;
  return std::pair{host, static_cast<int>(*port)};
}

// Only loopback targets: the stand-in never sends anything off the machine.
std::optional<Address> LoopbackAddress(const std::string& ip, int port) {
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) return std::nullopt;
    return Address{AF_INET, ip, port};
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) {
    return Address{AF_INET6, ip, port};
  }
  return std::nullopt;
}

std::map<std::string, Address> ReadConnectTo() {
  std::map<std::string, Address> map;
  for (const auto& item : Split(Env("VESK_STANDIN_CONNECT_TO"), ',')) {
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    auto from = SplitHostPort(std::string_view(item).substr(0, eq));
    auto to = SplitHostPort(std::string_view(item).substr(eq + 1));
    if (!from || !to) continue;
    auto target = LoopbackAddress(to->first, to->second);
    if (!target) {
      WriteLine(2, "standin: connect-to target is not a loopback address: " + item);
      continue;
    }
    std::string key = from->first;
    for (auto& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    map[key + ":" + std::to_string(from->second)] = *target;
  }
  return map;
}

TunnelSwitches ReadSwitches() {
  TunnelSwitches switches;
  for (const auto& item : Split(Env("VESK_STANDIN_TUNNEL"), ',')) {
    if (item == "exit-at-once") {
      switches.exit_at_once = true;
    } else if (item == "never-listen") {
      switches.never_listen = true;
    } else if (item.rfind("refuse=", 0) == 0) {
      // Each item names one inbound, so refusing two takes "refuse=a,refuse=b".
      switches.refused.insert(item.substr(7));
    } else if (item.rfind("die-after-ms=", 0) == 0) {
      // A value that is no whole number leaves this empty, and the run then has no deadline.
      switches.die_after_ms = ParseInt(std::string_view(item).substr(13));
    } else {
      WriteLine(2, "standin: unknown tunnel switch: " + item);
    }
  }
  return switches;
}

// Fills `out` with the socket address of `address` and gives its length.
socklen_t ToSockaddr(const Address& address, sockaddr_storage* out) {
  *out = {};
  if (address.family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(out);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(address.port));
    // The result is not checked because LoopbackAddress() has already parsed the same text for
    // this family.
    inet_pton(AF_INET, address.ip.c_str(), &sa->sin_addr);
    return sizeof *sa;
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(out);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(static_cast<uint16_t>(address.port));
  inet_pton(AF_INET6, address.ip.c_str(), &sa->sin6_addr);
  return sizeof *sa;
}

// The caller owns the returned descriptor; on failure it is already closed and -1 comes back.
int ConnectTo(const Address& address) {
  int fd = socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage sa;
  socklen_t length = ToSockaddr(address, &sa);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), length);
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int Listen(const Address& address, std::string* error) {
  int fd = socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::strerror(errno);
    return -1;
  }
  int one = 1;
  // Lets a new run bind a port while connections of an earlier one are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage sa;
  socklen_t length = ToSockaddr(address, &sa);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), length);
  if (rc != 0 || listen(fd, 64) != 0) {
    *error = std::strerror(errno);
    // The error text is taken before this call, since close() may change errno.
    close(fd);
    return -1;
  }
  return fd;
}

// Copies both ways until each side has ended its sending.
void Splice(int a, int b) {
  // Each flag says whether that side may still send. The directions end separately, so a client
  // that has finished sending still receives the rest of the answer.
  bool a_open = true, b_open = true;
  char buffer[16384];
  while (a_open || b_open) {
    pollfd fds[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0},
                     {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      bool& open = i == 0 ? a_open : b_open;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      // POLLHUP and POLLERR can arrive without POLLIN; the read then returns the end of input or
      // the error itself.
      if (!open || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(from, buffer, sizeof buffer);
      // The length test comes first, so a negative n is never converted to a size. A failed write
      // ends this direction only.
      if (n <= 0 || !WriteAll(to, std::string_view(buffer, static_cast<size_t>(n)))) {
        // The side stays open, and the next poll() round tries it again.
        if (n < 0 && errno == EINTR) continue;
        open = false;
        // Passes the end of input on to the other side while its own sending stays possible.
        shutdown(to, SHUT_WR);
        if (n < 0) return;  // a reset ends the whole connection
      }
    }
  }
}

// One instance serves all connection threads at once. No lock is needed because neither member
// changes after construction: Route() is const and the map is only searched.
class ProxyServer {
 public:
  ProxyServer(ProxyRouter router, std::map<std::string, Address> connect_to)
      : router_(std::move(router)), connect_to_(std::move(connect_to)) {}

  // Takes over the client descriptor and closes it on every path. The request head is read and
  // parsed, the router decides whether the connection is carried, and only then is the mapped
  // loopback address contacted and the two sockets joined.
  void Serve(int client, const std::string& inbound_tag) {
    // The ten seconds apply to each read, not to the whole head. A client that stays silent longer
    // makes read() fail and is closed without an answer.
    timeval timeout{10, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string head;
    size_t end = std::string::npos;
    char buffer[4096];
    // The search comes before the size test, so a head whose end arrives in the last chunk is
    // still accepted even if the buffer has passed 16384 bytes.
    while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < 16384) {
      ssize_t n = read(client, buffer, sizeof buffer);
      if (n <= 0) {
        close(client);
        return;
      }
      head.append(buffer, static_cast<size_t>(n));
    }
    if (end == std::string::npos) return Answer(client, "431 Request Header Fields Too Large");
    // These bytes came in the same reads but belong to the body or the tunnelled stream; unless
    // they are sent on before the splice, they are lost.
    std::string rest = head.substr(end + 4);
    head.resize(end + 2);  // keep the last header's line end

    // Always found, even for a request without headers, because the line end before the blank line
    // was kept.
    size_t line_end = head.find("\r\n");
    auto parts = Split(std::string_view(head).substr(0, line_end), ' ');
    if (parts.size() != 3) return Answer(client, "400 Bad Request");
    const std::string& method = parts[0];
    const std::string& target = parts[1];

    std::string host;
    int port = 0;
    std::string forward;  // what goes to the destination before the splice
    if (method == "CONNECT") {
      auto hp = SplitHostPort(target);
      if (!hp) return Answer(client, "400 Bad Request");
      host = hp->first;
      port = hp->second;
    } else if (target.rfind("http://", 0) == 0) {
      // Absolute-URI request: forward it in origin form; the rest of the head goes as it came.
      size_t slash = target.find('/', 7);
      std::string authority = target.substr(7, slash == std::string::npos ? slash : slash - 7);
      std::string path = slash == std::string::npos ? "/" : target.substr(slash);
      auto hp = SplitHostPort(authority);
      if (hp) {
        host = hp->first;
        port = hp->second;
      } else {
        // An authority such as "example.com" has no port to split off, so it is the host as it
        // stands, with the HTTP default.
        host = authority;
        port = 80;
      }
      // The kept head starts here with the request line's own line end and finishes with the last
      // header's, so one more pair makes the blank line.
      forward = method + " " + path + " " + parts[2] + head.substr(line_end) + "\r\n";
    } else {
      return Answer(client, "400 Bad Request");
    }
    // The keys from ReadConnectTo() are lower case, so the lookup below needs the same form.
    for (auto& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);

    // Only whether an outbound carries the connection matters here; its tag is not used. A dropped
    // destination ends silently even when it is mapped, while a carried one without a mapping gets
    // 502.
    if (!router_.Route(inbound_tag, host, port)) {
      // Dropped: the connection just ends, as a black hole would leave it.
      close(client);
      return;
    }
    auto target_address = connect_to_.find(host + ":" + std::to_string(port));
    int upstream = target_address == connect_to_.end() ? -1 : ConnectTo(target_address->second);
    if (upstream < 0) return Answer(client, "502 Bad Gateway");
    timeval none{0, 0};
    // A tunnel may be idle for longer than the limit set for the head, so that limit is lifted
    // before the splice.
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    if (method == "CONNECT") {
      // Has to reach the client before any byte from the destination, which the splice starts to
      // copy.
      WriteAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    } else {
      WriteAll(upstream, forward);
    }
    if (!rest.empty()) WriteAll(upstream, rest);
    Splice(client, upstream);
    close(upstream);
    close(client);
  }

 private:
  static void Answer(int client, const std::string& status) {
    WriteAll(client, "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    close(client);
  }

  ProxyRouter router_;
  std::map<std::string, Address> connect_to_;
};

void AcceptLoop(ProxyServer* server, int listener, std::string tag, bool refuse) {
  for (;;) {
    int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // An aborted connection concerns one waiting client only. Other errors end this listener's
      // thread while the remaining listeners go on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (refuse) {
      // The client sees its connect succeed and the connection then end, not a refused port.
      close(client);
      continue;
    }
    // Everything is captured by value because the thread outlives this iteration; the descriptor
    // now belongs to Serve().
    std::thread([server, client, tag] { server->Serve(client, tag); }).detach();
  }
}

}  // namespace

int RunServiceTunnel() {
  // Block the ending signals before any thread starts, so only the wait below takes them.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  // New threads inherit this mask. A thread that left these signals unblocked could take the
  // default action and end the process before the wait sees them.
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  auto text = ReadAll(0);
  TunnelSwitches switches = ReadSwitches();
  // Recorded before the scripted exit and before validation, so a test can read the configuration
  // even of a run that then fails.
  if (std::string record = Env("VESK_STANDIN_TUNNEL_RECORD"); !record.empty() && text) {
    WriteFile(record, *text);
  }
  if (!text) {
    WriteLine(2, "Failed to start: failed to load config: cannot read standard input");
    return 23;
  }
  if (switches.exit_at_once) return 1;
  // With exceptions off, invalid JSON gives a discarded value. FromConfig() refuses that as no
  // object, so calling it before the check below does no harm.
  auto config = nlohmann::json::parse(*text, nullptr, false);
  std::string error;
  auto router = ProxyRouter::FromConfig(config, &error);
  if (config.is_discarded() || !router) {
    WriteLine(2, "Failed to start: failed to load config: " +
                     (config.is_discarded() ? std::string("invalid JSON") : error));
    return 23;
  }

  static ProxyServer* server = nullptr;  // lives until the process ends, with its threads
  server = new ProxyServer(*router, ReadConnectTo());
  if (!switches.never_listen) {
    // All ports are bound before any accept thread starts, so one that cannot be bound ends the
    // run before a connection is served.
    std::vector<std::pair<int, ProxyRouter::Inbound>> listeners;
    for (const auto& inbound : router->inbounds()) {
      auto address = LoopbackAddress(inbound.listen, inbound.port);
      if (!address) {
        WriteLine(2, "Failed to start: failed to listen on " + inbound.listen +
                         ": only loopback addresses are served here");
        return 23;
      }
      int fd = Listen(*address, &error);
      if (fd < 0) {
        WriteLine(2, "Failed to start: failed to listen TCP on " + inbound.listen + ":" +
                         std::to_string(inbound.port) + ": " + error);
        return 23;
      }
      listeners.emplace_back(fd, inbound);
    }
    for (const auto& [fd, inbound] : listeners) {
      const std::string& tag = inbound.tag;
      // A switch may give the full tag or the part after "in-": "refuse=web" also refuses the
      // inbound "in-web".
      bool refuse = switches.refused.count(tag) > 0 ||
                    (tag.rfind("in-", 0) == 0 && switches.refused.count(tag.substr(3)) > 0);
      std::thread(AcceptLoop, server, fd, tag, refuse).detach();
    }
  }
  // Tells a test that set-up is over; the app drains and drops this output.
  WriteLine(1, switches.never_listen ? "standin: ready, not listening" : "standin: ready");

  // Minus one stands for no deadline. The monotonic clock keeps a change of the wall clock from
  // moving it.
  int64_t deadline = switches.die_after_ms ? MonoMs() + *switches.die_after_ms : -1;
  for (;;) {
    int signal = 0;
    if (deadline < 0) {
      if (sigwait(&ending, &signal) != 0) continue;
    } else {
      int64_t left = deadline - MonoMs();
      if (left <= 0) {
        WriteLine(2, "standin: dying as scripted");
        // Exit code 1 tells the scripted death from an end by signal, which gives 0.
        std::_Exit(1);
      }
      // Splits the remaining time into seconds and nanoseconds: 1500 ms becomes 1 s and 500000000
      // ns.
      timespec wait{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
      signal = sigtimedwait(&ending, nullptr, &wait);
      // Both a time-out and an interruption land here; the next round works out the time left
      // again and ends the process once none remains.
      if (signal < 0) continue;
    }
    // Connection threads may still run; end the process without unwinding them.
    std::_Exit(0);
  }
}

}  // namespace vesk::standin
