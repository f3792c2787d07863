// The VPN run: reads the configuration, brings up the TUN adapter its "tun" inbound describes
// (addresses from "gateway", routes from "autoSystemRoutingTable"), counts what the system
// sends into it, answers ICMP echo requests so that traffic flows both ways, and prints
// statistics lines. Its environment is the engine's fixed one, so everything a test wants to
// steer rides in the configuration: an outbound tagged "standin-script" whose "settings" are
// the script (copied unchanged from the profile's outbounds).

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "io.h"
#include "runs.h"
#include "traffic_stats.h"
#include "tun_device.h"

namespace vesk::standin {

namespace {

using ordered_json = nlohmann::ordered_json;

// What a test can steer. The defaults describe a run without a script: the interface comes up at
// once, and the run lasts until SIGTERM or SIGINT. An empty error_line prints nothing, an empty
// record_path writes no record, and an empty route leaves the choice to the first route found.
struct Script {
  int64_t start_delay_ms = 0;
  bool interface_up = true;
  std::string error_line;
  int error_fd = 2;
  std::optional<int64_t> exit_after_ms;
  int exit_code = 1;
  bool ignore_sigint = false;
  int64_t stats_interval_ms = 1000;
  std::string route;
  ordered_json stats_extra;
  std::string record_path;
};

struct TunSettings {
  std::string name;
  int mtu = 1500;
  std::vector<std::string> addresses;
  std::vector<std::string> routes;
};

// Lines that the engine sorts into failure classes; a failed start ends the run like a
// real core would.
[[noreturn]] void Fail(const std::string& line, int code = 23) {
  WriteLine(2, line);
  std::_Exit(code);
}

// Accepts one string or an array of strings. A missing key gives an empty list, and items that are
// not strings are skipped without an error.
std::vector<std::string> Texts(const ordered_json& object, const char* key) {
  std::vector<std::string> texts;
  auto it = object.find(key);
  if (it == object.end()) return texts;
  if (it->is_string()) texts.push_back(it->get<std::string>());
  if (it->is_array()) {
    for (const auto& item : *it) {
      if (item.is_string()) texts.push_back(item.get<std::string>());
    }
  }
  return texts;
}

Script ReadScript(const ordered_json& config) {
  Script script;
  const ordered_json* settings = nullptr;
  if (auto outbounds = config.find("outbounds");
      outbounds != config.end() && outbounds->is_array()) {
    for (const auto& item : *outbounds) {
      // The JSON default lets value() return a tag of any type; a string default would throw on a
      // numeric tag. The loop has no break, so the last matching outbound wins.
      if (item.is_object() && item.value("tag", ordered_json()) == "standin-script" &&
          item.contains("settings") && item["settings"].is_object()) {
        settings = &item["settings"];
      }
    }
  }
  if (!settings) return script;
  // Strict: a script key of the wrong type is a broken test, so say so and stop.
  auto bad = [](const std::string& key) { Fail("standin: bad script key " + key, 2); };
  // bad() does not return, so the conversions below each check run only on a value of the right
  // type. Unknown keys end the run too.
  for (const auto& [key, value] : settings->items()) {
    if (key == "startDelayMs" || key == "exitAfterMs" || key == "statsIntervalMs" ||
        key == "exitCode") {
      if (!value.is_number_integer() || value.get<int64_t>() < 0) bad(key);
      int64_t number = value.get<int64_t>();
      if (key == "startDelayMs") script.start_delay_ms = number;
      if (key == "exitAfterMs") script.exit_after_ms = number;
      // The floor of 10 ms keeps an interval of 0 from making the main loop spin.
      if (key == "statsIntervalMs") script.stats_interval_ms = std::max<int64_t>(number, 10);
      // A process can hand back only the low eight bits of its exit code: 257 becomes 1 and 256
      // becomes 0.
      if (key == "exitCode") script.exit_code = static_cast<int>(number & 0xff);
    } else if (key == "interfaceUp" || key == "ignoreSigint") {
      if (!value.is_boolean()) bad(key);
      (key == "interfaceUp" ? script.interface_up : script.ignore_sigint) = value.get<bool>();
    } else if (key == "errorLine" || key == "route" || key == "recordPath") {
      if (!value.is_string()) bad(key);
      (key == "errorLine" ? script.error_line
       : key == "route"   ? script.route
                          : script.record_path) = value.get<std::string>();
    } else if (key == "errorStream") {
      // A value that is not a string equals neither word, so this one test also catches wrong
      // types.
      if (value != "stderr" && value != "stdout") bad(key);
      script.error_fd = value == "stdout" ? 1 : 2;
    } else if (key == "statsExtra") {
      if (!value.is_object()) bad(key);
      script.stats_extra = value;
    } else {
      bad(key);
    }
  }
  return script;
}

// The first object with protocol "tun" decides. If its settings or name are unusable the result is
// empty, and later inbounds are not tried. A missing or non-integer mtu keeps the default.
std::optional<TunSettings> ReadTun(const ordered_json& config) {
  auto inbounds = config.find("inbounds");
  if (inbounds == config.end() || !inbounds->is_array()) return std::nullopt;
  for (const auto& item : *inbounds) {
    if (!item.is_object() || item.value("protocol", ordered_json()) != "tun") continue;
    auto settings = item.find("settings");
    if (settings == item.end() || !settings->is_object()) return std::nullopt;
    TunSettings tun;
    auto name = settings->find("name");
    if (name == settings->end() || !name->is_string()) return std::nullopt;
    tun.name = name->get<std::string>();
    if (auto mtu = settings->find("mtu"); mtu != settings->end() && mtu->is_number_integer()) {
      tun.mtu = mtu->get<int>();
    }
    tun.addresses = Texts(*settings, "gateway");
    tun.routes = Texts(*settings, "autoSystemRoutingTable");
    return tun;
  }
  return std::nullopt;
}

// The routes of the statistics: the trusted routes of the meta block when there are any, else
// the outbounds whose protocol is a route technology.
std::vector<TrafficStats::Route> ReadRoutes(const ordered_json& config) {
  std::vector<TrafficStats::Route> routes;
  const ordered_json* meta_routes = nullptr;
  if (auto meta = config.find("meta"); meta != config.end() && meta->is_object()) {
    if (auto it = meta->find("veskRoutes"); it != meta->end() && it->is_object())
      meta_routes = &*it;
  }
  // A veskRoutes object settles the list by itself, even when it yields no route; the outbounds
  // are read only without one.
  if (meta_routes) {
    for (const auto& [tag, route] : meta_routes->items()) {
      if (route.is_object() && route.contains("tech") && route["tech"].is_string()) {
        routes.push_back({tag, route["tech"].get<std::string>()});
      }
    }
    // ordered_json keeps the document's order. Sorting makes the front entry, which becomes the
    // default active route, independent of it; the outbound list below keeps its order instead.
    std::sort(routes.begin(), routes.end(),
              [](const auto& a, const auto& b) { return a.tag < b.tag; });
    return routes;
  }
  static const std::set<std::string> techs = {"awg31",    "ikev2",     "vless",      "veskawg",
                                              "hysteria", "hysteria2", "l2tp-ipsec", "shadowsocks"};
  if (auto outbounds = config.find("outbounds");
      outbounds != config.end() && outbounds->is_array()) {
    for (const auto& item : *outbounds) {
      if (!item.is_object()) continue;
      auto tag = item.value("tag", ordered_json());
      auto protocol = item.value("protocol", ordered_json());
      if (tag.is_string() && protocol.is_string() && techs.count(protocol.get<std::string>())) {
        routes.push_back({tag.get<std::string>(), protocol.get<std::string>()});
      }
    }
  }
  return routes;
}

// Saves what the process was started with, so a test can compare it later. It runs after the
// script is read and before the interface exists, so the record is written even if bringing up the
// interface then fails. An unreadable working directory is stored as an empty string.
void Record(const Script& script, const ordered_json& config, int argc, char** argv, char** envp) {
  if (script.record_path.empty()) return;
  ordered_json record;
  record["argv"] = std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> env;
  for (char** e = envp; *e; ++e) env.emplace_back(*e);
  record["env"] = env;
  char cwd[4096];
  record["cwd"] = getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
  record["config"] = config;
  WriteFile(script.record_path, record.dump() + "\n");
}

// The Internet checksum: big-endian 16-bit words are added, carries are folded back into the low
// half, and the result is inverted. An odd last byte counts as the high half of a word. An echo
// reply with id 1, sequence 2 and no payload sums to 3 and gives 0xfffc.
uint16_t Checksum(const unsigned char* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (size & 1) sum += data[size - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Turns an IPv4 ICMP echo request into its reply in place; false for any other packet.
bool EchoReply(unsigned char* packet, size_t size) {
  // The size test comes first because the fixed 20-byte header is read below.
  if (size < 20 || (packet[0] >> 4) != 4) return false;
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, more when there are IP
  // options. Past that, 8 bytes of ICMP header must fit, with protocol 1 (ICMP) and type 8 (echo
  // request).
  size_t header = static_cast<size_t>(packet[0] & 0x0f) * 4;
  if (header < 20 || size < header + 8 || packet[9] != 1 || packet[header] != 8) return false;
  unsigned char source[4];
  // Swapping the addresses leaves the IP header checksum valid, since the sum does not depend on
  // the order of its words.
  std::memcpy(source, packet + 12, 4);
  std::memcpy(packet + 12, packet + 16, 4);
  std::memcpy(packet + 16, source, 4);
  unsigned char* icmp = packet + header;
  icmp[0] = 0;
  // The checksum field must be zero while the sum is taken. Identifier, sequence and payload stay
  // as they were, which lets the sender match the reply.
  icmp[2] = icmp[3] = 0;
  uint16_t sum = Checksum(icmp, size - header);
  icmp[2] = static_cast<unsigned char>(sum >> 8);
  icmp[3] = static_cast<unsigned char>(sum & 0xff);
  return true;
}

// Any failure ends the process through Fail with code 1, so a returned pointer is never null.
std::unique_ptr<TunDevice> BringUpTun(const TunSettings& settings, bool interface_up) {
  std::string error;
  auto tun = TunDevice::Create(settings.name, &error);
  if (!tun)
    Fail("Failed to start: app/tun: failed to create tun device " + settings.name + ": " + error,
         1);
  if (!tun->SetMtu(settings.mtu, &error)) {
    Fail("Failed to start: app/tun: failed to set tun device mtu: " + error, 1);
  }
  for (const auto& address : settings.addresses) {
    if (!tun->AddAddress(address, &error)) {
      Fail("Failed to start: app/tun: failed to set interface address " + address + ": " + error,
           1);
    }
  }
  // The interface then exists with its MTU and addresses but stays down and gets no routes.
  if (!interface_up) return tun;
  if (!tun->BringUp(&error))
    Fail("Failed to start: app/tun: failed to bring up tun device: " + error, 1);
  // Routes come after BringUp because the kernel refuses an IPv4 route through an interface that
  // is down.
  for (const auto& route : settings.routes) {
    if (!tun->AddRoute(route, &error)) {
      Fail("Failed to start: app/tun: failed to add system route " + route + ": " + error, 1);
    }
  }
  return tun;
}

}  // namespace

// Sets up from standard input, then runs one poll loop that serves the deadlines, the ending
// signals and the packets. The return value is the scripted exit code when exitAfterMs runs out,
// and 0 after a signal.
int RunVpnTunnel(int argc, char** argv, char** envp) {
  auto text = ReadAll(0);
  if (!text) Fail("Failed to start: main: failed to load config: cannot read standard input");
  // With exceptions turned off, a syntax error yields a discarded value, which the next test turns
  // into the failure line.
  auto config = ordered_json::parse(*text, nullptr, false);
  if (config.is_discarded() || !config.is_object()) {
    Fail("Failed to start: main: failed to load config: invalid JSON");
  }
  auto tun_settings = ReadTun(config);
  if (!tun_settings) Fail("Failed to start: main: failed to build inbound config: no tun inbound");
  Script script = ReadScript(config);
  Record(script, config, argc, argv, envp);
  // The statistics stream is asked for by the one environment entry the engine sets for it.
  const bool stats_on = Env("VESK_APP_STATS_STREAM") == "1";

  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  if (script.ignore_sigint) {
    // An ignored SIGINT is dropped by the kernel and must stay out of the signalfd set.
    std::signal(SIGINT, SIG_IGN);
  } else {
    sigaddset(&ending, SIGINT);
  }
  // Blocking keeps the default action from killing the process, so the signals reach the
  // descriptor instead. One that arrives while the interface is being set up stays pending until
  // the next poll.
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  int signals = signalfd(-1, &ending, SFD_CLOEXEC);

  const int64_t started = MonoMs();
  // Printing the line does not end the run; a scripted failure also needs exitAfterMs.
  if (!script.error_line.empty()) WriteLine(script.error_fd, script.error_line);

  std::vector<TrafficStats::Route> routes = ReadRoutes(config);
  std::string active = script.route;
  // A scripted route is taken as it is, without checking that it is in the list.
  if (active.empty() && !routes.empty()) active = routes.front().tag;
  TrafficStats stats("standin-" + std::to_string(getpid()) + "-" + std::to_string(WallMs()), routes,
                     active, WallMs());

  std::unique_ptr<TunDevice> tun;
  const int64_t tun_due = started + script.start_delay_ms;
  // Counted from the start of the run, not from the interface. With startDelayMs 500 and
  // exitAfterMs 200 the run ends before the interface is created.
  const int64_t exit_due = script.exit_after_ms ? started + *script.exit_after_ms : -1;
  int64_t stats_due = -1;
  std::vector<unsigned char> packet(65536);
  for (;;) {
    int64_t now = MonoMs();
    if (exit_due >= 0 && now >= exit_due) {
      tun.reset();
      return script.exit_code;
    }
    if (!tun && now >= tun_due) {
      tun = BringUpTun(*tun_settings, script.interface_up);
      // Makes the first statistics line due in this same pass.
      stats_due = now;
    }
    if (tun && stats_on && now >= stats_due) {
      WriteLine(1, stats.Line(WallMs(), script.stats_extra));
      // Counting from now rather than from the missed deadline avoids a burst after a delay: due
      // at 1000 but served at 1030, the next line comes at 2030.
      stats_due = now + script.stats_interval_ms;
    }
    int64_t wake = -1;
    // Picks the earliest deadline that still applies, with -1 standing for none. tun_due drops out
    // once the interface exists; a deadline left in the past would make poll return at once, again
    // and again.
    for (int64_t due : {tun ? -1 : tun_due, exit_due, tun && stats_on ? stats_due : -1}) {
      if (due >= 0 && (wake < 0 || due < wake)) wake = due;
    }
    // The clock is read again because the steps above took time. The floor of 0 matters: a
    // negative timeout makes poll wait without limit, which is meant only when no deadline is
    // left.
    int timeout = wake < 0 ? -1 : static_cast<int>(std::max<int64_t>(wake - MonoMs(), 0));
    // poll skips an entry whose descriptor is -1, so the loop also works before the interface
    // exists.
    pollfd fds[2] = {{signals, POLLIN, 0}, {tun ? tun->fd() : -1, POLLIN, 0}};
    // An interrupted wait starts a new pass, which works out the deadlines afresh.
    if (poll(fds, 2, timeout) < 0) continue;
    // Signals are looked at before packets, so heavy traffic cannot hold up the end of the run by
    // more than one pass.
    if (fds[0].revents & POLLIN) {
      // Removing the interface is closing its descriptor; its routes go with it.
      tun.reset();
      return 0;
    }
    if (fds[1].revents & POLLIN) {
      // The descriptor is non-blocking, so read fails once the queue is empty and the loop ends
      // without stalling the deadlines.
      for (;;) {
        ssize_t n = read(tun->fd(), packet.data(), packet.size());
        if (n <= 0) break;
        stats.AddSent(static_cast<size_t>(n), WallMs());
        // The packet was counted as sent above; its reply counts as received only when written
        // whole. An echo request of 84 bytes thus adds 84 to both totals, and any other packet
        // adds to the sent one alone.
        if (EchoReply(packet.data(), static_cast<size_t>(n)) &&
            write(tun->fd(), packet.data(), static_cast<size_t>(n)) == n) {
          stats.AddReceived(static_cast<size_t>(n), WallMs());
        }
      }
    }
  }
}

}  // namespace vesk::standin
