// The home screen at rest: the CPU share of one core that the whole signed-in home screen takes
// while nothing is pressed, and the X server's share beside it, against a still bare gtkmm window
// of the same size; and the resident memory of each. Every window runs in a child process (the
// home child program, or the bare window's) on an Xvfb of the bench's own; the parent only
// sleeps and reads utime + stime of the child and of the server from /proc/<pid>/stat over a
// fixed wall interval. The shapes run interleaved, round after round, so a machine whose load
// drifts shifts every shape alike; the summary gives each shape's median and its ratio to the
// bare window.
//
// The home screen is the app's own (the page frame with its starfield, chat bubble and update
// notice, the connect button, the header's buttons, the term and the Telegram buttons), signed
// in with a saved session against the fake service over real TLS on loopback (the test CA, the
// transport's connect-to seam). Only the VPN controller is a stand-in that reports the status
// the shape asks for.
//
//   bench_home_at_rest [--rounds=N] [--seconds=S] [--shapes=a,b] [--other-build=<program>]
#include <fcntl.h>
#include <glib.h>
#include <gtkmm.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "home_hosts.h"
#include "support/fake_service.h"
#include "support/test_pki.h"
#include "wm_stand_in.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::vector<std::string> kShapes = {"bare", "disconnected", "connected", "simple", "hidden"};
std::vector<std::string> shapesRun = kShapes;
// --other-build=<program>: every home shape runs a second time, right after the first, in that
// program (another build's home child, which holds that build's app code; or its bench program,
// which took --child= alike), named "<shape>@other": two builds compared in one run, so a load
// that drifts shifts both alike.
std::string otherBuild;
constexpr const char* kOther = "@other";

std::string baseShape(const std::string& shape) {
  const auto at = shape.find('@');
  return at == std::string::npos ? shape : shape.substr(0, at);
}

// The shapes in order, each home shape followed by its run in the other build when one is
// given.
std::vector<std::string> withOther(const std::vector<std::string>& shapes) {
  std::vector<std::string> all;
  for (const std::string& s : shapes) {
    all.push_back(s);
    if (!otherBuild.empty() && s != "bare") all.push_back(s + kOther);
  }
  return all;
}

// --- the parent ---

pid_t xServer = -1;
pid_t bus = -1;

// A session bus of the bench's own, for the desktop services the app asks for.
bool startBus() {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
           "--print-address=1", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string address;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') address += c;
  close(fds[0]);
  if (address.empty()) return false;
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  bus = pid;
  return true;
}

// A field in kB of /proc/<pid>/status, such as "VmRSS:" or "RssAnon:".
long statusKbOf(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long kb = 0;
  while (in >> key) {
    if (key == field && in >> kb) return kb;
  }
  return 0;
}

// A fresh home for one child: its preferences never meet another's.
// The desktop's icon theme is one of scalable icons only (the system theme's SVG files without
// their pixel renders), as many themes ship them: a symbol taken from the theme then needs the
// SVG loader.
struct Home {
  fs::path root;
  Home() {
    char pattern[] = "/tmp/vesk-bench-home-XXXXXX";
    if (char* made = mkdtemp(pattern)) root = made;
    for (const char* sub : {"config", "data", "cache", "state"}) fs::create_directory(root / sub);
    vesk::bench::chooseSvgOnlyIconTheme(root);
  }
  ~Home() {
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
  }
};

struct Child : vesk::bench::LineChild {
  Home home;
  bool bare_ = false;

  Child(const std::string& variant, const std::string& caFile, int port)
      : bare_(baseShape(variant) == "bare") {
    const std::string shape = baseShape(variant);
    const bool other = variant != shape;
    start([&] {
      setenv("HOME", home.root.c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home.root / "config").c_str(), 1);
      setenv("XDG_DATA_HOME", (home.root / "data").c_str(), 1);
      setenv("XDG_CACHE_HOME", (home.root / "cache").c_str(), 1);
      setenv("XDG_STATE_HOME", (home.root / "state").c_str(), 1);
      setenv("GSETTINGS_BACKEND", "memory", 1);
      if (shape == "bare") {
        // The launch bench's baseline program, which knows no protocol: its standard input
        // stays open until the end, and the parent waits out the settling time itself.
        execl(VESK_BENCH_BARE_WINDOW, "bench_bare_window", static_cast<char*>(nullptr));
        _exit(127);
      }
      const std::string a = "--child=" + shape, b = "--ca=" + caFile,
                        c = "--port=" + std::to_string(port);
      const std::string self = other ? otherBuild : std::string(VESK_BENCH_HOME_CHILD);
      // VESK_BENCH_HEAPTRACK=<file prefix> runs each home child under heaptrack, to see what its
      // heap holds.
      if (const char* trace = getenv("VESK_BENCH_HEAPTRACK")) {
        const std::string out = std::string(trace) + "." + shape;
        execlp("heaptrack", "heaptrack", "-o", out.c_str(), self.c_str(), a.c_str(), b.c_str(),
               c.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      execl(self.c_str(), "bench_home_at_rest", a.c_str(), b.c_str(), c.c_str(),
            static_cast<char*>(nullptr));
    });
  }
  ~Child() {
    closePipes();
    if (pid > 0) {
      int status = 0;
      // The bare window never ends by itself.
      if (bare_) kill(pid, SIGTERM);
      for (int i = 0; i < 50 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
};

struct Sample {
  double app = 0;
  double server = 0;
  double draws = 0;
  double drawMs = 0;  // CPU time in drawing, per frame
  double rssMb = 0;
  double heapMb = 0;
  double anonMb = 0;
  bool svg = false;
};

std::optional<Sample> measure(const std::string& shape, const std::string& caFile, int port,
                              double seconds) {
  Child child(shape, caFile, port);
  if (child.pid <= 0 || !child.to || !child.from) return std::nullopt;
  const bool bare = baseShape(shape) == "bare";
  long rss = 0;
  size_t heap = 0;
  int svg = 0;
  if (bare) {
    // As long as a home child settles.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  } else {
    std::string ready = child.readLine();
    // A wrapper's own lines come first.
    for (int i = 0; i < 10 && !ready.empty() && ready.rfind("ready ", 0) != 0; ++i) {
      ready = child.readLine();
    }
    if (std::sscanf(ready.c_str(), "ready %ld %zu %d", &rss, &heap, &svg) != 3) {
      std::fprintf(stderr, "%s: the child did not start: %s", shape.c_str(), ready.c_str());
      return std::nullopt;
    }
  }
  if (!bare) child.say("start\n");
  const auto start = Clock::now();
  const vesk::bench::CpuShares shares = vesk::bench::cpuSharesOver(child.pid, xServer, seconds);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  // Resident memory read from outside, alike for every program, once the screen has been at
  // rest for the whole round; the anonymous part is mostly the heap.
  rss = statusKbOf(child.pid, "VmRSS:");
  const long anon = statusKbOf(child.pid, "RssAnon:");
  // VESK_BENCH_SMAPS=<folder> keeps each child's memory map, to see what its RSS holds.
  if (const char* keep = getenv("VESK_BENCH_SMAPS")) {
    // Read as a stream: /proc gives its files a size of zero.
    std::ifstream from("/proc/" + std::to_string(child.pid) + "/smaps");
    std::ofstream(fs::path(keep) / (shape + ".smaps")) << from.rdbuf();
  }
  std::string draws = "draws 0";
  if (!bare) {
    child.say("stop\n");
    draws = child.readLine();
  }
  if (!shares.app || !shares.server || draws.rfind("draws ", 0) != 0) return std::nullopt;
  Sample s;
  s.app = *shares.app;
  s.server = *shares.server;
  int frames = 0;
  double ms = 0;
  std::sscanf(draws.c_str(), "draws %d %lf", &frames, &ms);
  s.draws = frames / wall;
  s.drawMs = frames ? ms / frames : 0;
  s.rssMb = rss / 1024.0;
  s.heapMb = heap / 1024.0;
  s.anonMb = anon / 1024.0;
  s.svg = svg != 0;
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The service as the home screen meets it at rest: the account with its subscription, the
// auto profile's term, no notices, no unread support messages, no update.
void scriptService(vesk::testing::FakeService& service) {
  using vesk::testing::Reply;
  service.route("GET", "/v1/version",
                Reply{.body = R"({"api_version":"1","min_supported_app_version":"1.0.0"})"});
  service.route("GET", "/v1/account",
                Reply{.body = R"({"id":7,"email":null,"email_verified":false,"locale":"en",)"
                              R"("has_telegram":true,"subscription":{"id":1,"status":"active",)"
                              R"("expires_at":"2099-01-02T03:04:05Z","max_devices":3}})"});
  service.route("GET", "/v1/chat/support/unread", Reply{.body = R"({"unread":0})"});
  service.route("GET", "/v1/notifications", Reply{.body = R"({"items":[],"cursor":null})"});
}

}  // namespace

int main(int argc, char** argv) {
  std::string shape, caFile;
  int port = 0, rounds = 3;
  double seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::stoi(arg.substr(9)));
    if (arg.rfind("--seconds=", 0) == 0) seconds = std::max(1.0, std::stod(arg.substr(10)));
    if (arg.rfind("--other-build=", 0) == 0) otherBuild = arg.substr(14);
    if (arg.rfind("--shapes=", 0) == 0) {
      shapesRun.clear();
      std::stringstream list(arg.substr(9));
      for (std::string name; std::getline(list, name, ',');) shapesRun.push_back(name);
    }
  }
  shapesRun = withOther(shapesRun);

  xServer = vesk::bench::startXServer();
  if (xServer <= 0) {
    std::fprintf(stderr, "needs Xvfb\n");
    return 1;
  }
  // Wherever the app runs, a window manager has announced itself; so it has here.
  vesk::bench::WindowManagerStandIn windowManager;
  if (!windowManager.announced()) {
    std::fprintf(stderr, "cannot reach the bench's X server\n");
    vesk::bench::stopProcess(xServer);
    return 1;
  }
  if (!startBus()) {
    std::fprintf(stderr, "needs dbus-daemon\n");
    vesk::bench::stopProcess(xServer);
    return 1;
  }
  vesk::testing::TestCa ca;
  char pattern[] = "/tmp/vesk-bench-ca-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  const fs::path bundle = dir / "ca.pem";
  ca.writeBundle(bundle);
  vesk::testing::FakeService service(ca);
  for (const std::string& host : vesk::bench::homeServiceHosts()) service.addHost(host);
  scriptService(service);
  service.start();

  // The first GTK client of a display probes GL for its visuals and leaves them on the root
  // window for every later one (a desktop session's first program does the same): a client
  // that does only that goes first, so no measured one pays for it.
  {
    Child warm("warm", bundle.string(), service.port());
    if (warm.pid > 0) waitpid(warm.pid, nullptr, 0);
    warm.pid = -1;
  }
  std::map<std::string, std::vector<Sample>> samples;
  for (int round = 0; round < rounds; ++round) {
    for (const std::string& s : shapesRun) {
      auto sample = measure(s, bundle.string(), service.port(), seconds);
      if (!sample) {
        std::fprintf(stderr, "round %d, %s: no figures\n", round + 1, s.c_str());
        continue;
      }
      std::printf(
          "round %d %-19s app %5.2f %%  X server %5.2f %%  frames/s %5.1f  draw %4.2f ms  RSS "
          "%5.1f MB"
          "  anonymous %5.1f MB  heap in use %5.1f MB%s\n",
          round + 1, s.c_str(), sample->app, sample->server, sample->draws, sample->drawMs,
          sample->rssMb, sample->anonMb, sample->heapMb, sample->svg ? "  SVG loader" : "");
      std::fflush(stdout);
      samples[s].push_back(*sample);
    }
  }
  std::map<std::string, int> paths;
  for (const auto& r : service.requests()) ++paths[r.method + " " + r.path];
  service.stop();
  vesk::bench::stopProcess(bus);
  windowManager.close();
  vesk::bench::stopProcess(xServer);
  std::error_code ignored;
  fs::remove_all(dir, ignored);

  auto pick = [&](const std::string& s, double Sample::*field) {
    std::vector<double> v;
    for (const Sample& x : samples[s]) v.push_back(x.*field);
    return median(v);
  };
  std::printf("\nmedians of %d interleaved rounds, %.0f s each, share of one core:\n", rounds,
              seconds);
  const double bareApp = pick("bare", &Sample::app), bareServer = pick("bare", &Sample::server);
  const double bareRss = pick("bare", &Sample::rssMb), bareAnon = pick("bare", &Sample::anonMb);
  for (const std::string& s : withOther(kShapes)) {
    if (samples[s].empty()) continue;
    const double app = pick(s, &Sample::app), server = pick(s, &Sample::server);
    int svg = 0;
    for (const Sample& x : samples[s]) svg += x.svg ? 1 : 0;
    std::printf(
        "  %-19s app %5.2f %% (+%.2f over bare)  X server %5.2f %% (+%.2f)  frames/s %5.1f"
        "  draw %4.2f ms"
        "  RSS %5.1f MB (+%.1f)  anonymous %5.1f MB (+%.1f)  SVG loader %d of %zu\n",
        s.c_str(), app, app - bareApp, server, server - bareServer, pick(s, &Sample::draws),
        pick(s, &Sample::drawMs), pick(s, &Sample::rssMb), pick(s, &Sample::rssMb) - bareRss,
        pick(s, &Sample::anonMb), pick(s, &Sample::anonMb) - bareAnon, svg, samples[s].size());
  }
  std::printf("requests the home screens made:\n");
  for (const auto& [path, count] : paths) std::printf("  %4d %s\n", count, path.c_str());
  return 0;
}
