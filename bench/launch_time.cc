// Time from starting a program to its first drawn frame, for the launcher and for a bare gtkmm
// window (the baseline), and the resident memory (RSS, PSS) of each on its first screen. The
// bench is an X client of its own that asks the server for damage reports on every new
// top-level window and stops the clock at the first drawing into the program's window; nothing
// in the launcher knows. Every launch gets a fresh home (config, data, cache and runtime
// folders) and a session bus of its own, so no user configuration is ever read. The launcher
// runs a second time with an icon theme whose symbolic icons are SVG files only (as many themes
// ship them; the system theme here also has pixel renders), which shows whether its first
// screen needs the SVG loader. The programs launch interleaved, round after round; prints the
// medians and the ratios at the end. Needs DISPLAY (e.g. Xvfb).
//
//   bench_launch_time [--rounds=N]
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

// Last: Xlib defines macros (None, Status) that clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

namespace {

using Clock = std::chrono::steady_clock;

// A fresh home for one launch, removed afterwards.
struct Home {
  std::filesystem::path root;
  explicit Home(bool svgOnlyIcons = false) {
    char pattern[] = "/tmp/vesk-bench-home-XXXXXX";
    if (char* made = mkdtemp(pattern)) root = made;
    for (const char* sub : {"config", "data", "cache", "state", "runtime"}) {
      std::filesystem::create_directory(root / sub);
    }
    chmod((root / "runtime").c_str(), 0700);
    if (svgOnlyIcons) vesk::bench::chooseSvgOnlyIconTheme(root);
  }
  ~Home() {
    std::error_code ignored;
    if (!root.empty()) std::filesystem::remove_all(root, ignored);
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", root.string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_CACHE_HOME", (root / "cache").string()},
            {"XDG_STATE_HOME", (root / "state").string()},
            {"XDG_RUNTIME_DIR", (root / "runtime").string()}};
  }
};

GPid spawn(const char* const* argv, const std::vector<std::pair<std::string, std::string>>& vars,
           int* out = nullptr) {
  gchar** env = g_get_environ();
  for (const auto& [name, value] : vars) {
    env = g_environ_setenv(env, name.c_str(), value.c_str(), TRUE);
  }
  GPid pid = 0;
  const bool ok = g_spawn_async_with_pipes(
      nullptr, const_cast<char**>(argv), env,
      static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH), nullptr, nullptr,
      &pid, nullptr, out, nullptr, nullptr);
  g_strfreev(env);
  return ok ? pid : 0;
}

void stop(GPid pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

struct Bus {
  GPid pid = 0;
  std::string address;
  explicit Bus(const Home& home) {
    const char* argv[] = {"dbus-daemon", "--session",         "--nofork",
                          "--nopidfile", "--print-address=1", nullptr};
    int out = -1;
    pid = spawn(argv, home.env(), &out);
    char c = 0;
    while (pid != 0 && read(out, &c, 1) == 1 && c != '\n') address += c;
    if (out >= 0) close(out);
  }
  ~Bus() {
    if (pid != 0) stop(pid);
  }
};

std::optional<long> windowPid(Display* dpy, Window w) {
  static const Atom atom = XInternAtom(dpy, "_NET_WM_PID", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::optional<long> pid;
  if (XGetWindowProperty(dpy, w, atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                         &data) == Success &&
      data != nullptr && items == 1) {
    pid = *reinterpret_cast<long*>(data);
  }
  if (data != nullptr) XFree(data);
  return pid;
}

struct Launch {
  double seconds = 0;
  double rssMb = 0;
  double pssMb = 0;
  bool svgLoader = false;
};

// Rss and Pss of a process in MB, from /proc/<pid>/smaps_rollup.
std::pair<double, double> memoryOf(GPid pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  double rss = 0;
  double pss = 0;
  while (in >> key) {
    long kb = 0;
    if (key == "Rss:" && in >> kb)
      rss = kb / 1024.0;
    else if (key == "Pss:" && in >> kb)
      pss = kb / 1024.0;
  }
  return {rss, pss};
}

// One launch with its own home and bus: seconds from the spawn to the first damage of the
// program's window, and its memory once the first screen has settled; none without a frame.
std::optional<Launch> launchOnce(Display* dpy, int damageEvent, const std::string& program,
                                 bool svgOnlyIcons) {
  Home home(svgOnlyIcons);
  Bus bus(home);
  if (bus.address.empty()) return std::nullopt;
  auto env = home.env();
  env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address);

  const Window root = DefaultRootWindow(dpy);
  XSelectInput(dpy, root, SubstructureNotifyMask);
  XSync(dpy, True);
  std::map<Window, Damage> damages;

  const char* argv[] = {program.c_str(), nullptr};
  const auto start = Clock::now();
  const GPid pid = spawn(argv, env);
  if (pid == 0) return std::nullopt;

  std::optional<Launch> launch;
  const auto end = start + std::chrono::seconds(60);
  while (!launch && Clock::now() < end) {
    if (XPending(dpy) == 0) {
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      poll(&p, 1, 1000);
      continue;
    }
    XEvent event;
    XNextEvent(dpy, &event);
    if (event.type == CreateNotify && event.xcreatewindow.parent == root) {
      // Before the program can map and draw it: GTK maps only after more round trips.
      damages[event.xcreatewindow.window] =
          XDamageCreate(dpy, event.xcreatewindow.window, XDamageReportNonEmpty);
    } else if (event.type == damageEvent + XDamageNotify) {
      const auto* notify = reinterpret_cast<XDamageNotifyEvent*>(&event);
      if (windowPid(dpy, notify->drawable) == std::optional<long>(pid)) {
        launch = Launch{std::chrono::duration<double>(Clock::now() - start).count()};
      }
    }
  }
  for (const auto& [window, damage] : damages) XDamageDestroy(dpy, damage);
  XSelectInput(dpy, root, NoEventMask);
  XSync(dpy, True);
  if (launch) {
    // The first screen's memory, once its start-up work (fonts, images, first requests) is done.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::tie(launch->rssMb, launch->pssMb) = memoryOf(pid);
    launch->svgLoader = vesk::testing::svgLoaderMapped(std::to_string(pid));
  }
  stop(pid);
  return launch;
}

// Windows come and go, and input-only ones take no damage report: such errors are expected.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

struct Figures {
  std::vector<double> ms, rss, pss;
  int svg = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

// The three programs launch in turn, round after round, so a load that drifts while the bench
// runs shifts each of them alike; each figure is the median of its launches.
int main(int argc, char** argv) {
  int rounds = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
  }
  XSetErrorHandler(ignoreXError);
  Display* dpy = XOpenDisplay(nullptr);
  int damageEvent = 0;
  int damageError = 0;
  if (dpy == nullptr || !XDamageQueryExtension(dpy, &damageEvent, &damageError)) {
    std::fprintf(stderr, "needs an X display with the DAMAGE extension\n");
    if (dpy != nullptr) XCloseDisplay(dpy);
    return 1;
  }
  const std::string launcher = std::string(VESK_TEST_BUNDLE_DIR) + "/vesk-sarn";
  struct Entry {
    const char* name;
    std::string program;
    bool svgOnly;
  };
  std::vector<Entry> entries = {{"bare window", VESK_BENCH_BARE_WINDOW, false},
                                {"launcher", launcher, false}};
  if (std::filesystem::is_directory(vesk::testing::kSystemScalableIcons)) {
    entries.push_back({"launcher, SVG-only icons", launcher, true});
  }
  std::map<std::string, Figures> figures;
  for (int round = 0; round < rounds; ++round) {
    for (const Entry& e : entries) {
      const auto launch = launchOnce(dpy, damageEvent, e.program, e.svgOnly);
      if (!launch) {
        std::fprintf(stderr, "%s: no frame within 60 s (or no bus)\n", e.name);
        continue;
      }
      Figures& f = figures[e.name];
      f.ms.push_back(launch->seconds * 1000);
      f.rss.push_back(launch->rssMb);
      f.pss.push_back(launch->pssMb);
      f.svg += launch->svgLoader ? 1 : 0;
      std::printf("round %2d  %-26s %6.0f ms  RSS %5.1f MB  PSS %5.1f MB%s\n", round + 1, e.name,
                  launch->seconds * 1000, launch->rssMb, launch->pssMb,
                  launch->svgLoader ? "  SVG loader" : "");
      std::fflush(stdout);
    }
  }
  XCloseDisplay(dpy);

  std::printf("\nmedians of %d interleaved rounds:\n", rounds);
  const Figures& bare = figures["bare window"];
  const double bareMs = median(bare.ms), bareRss = median(bare.rss), barePss = median(bare.pss);
  for (const Entry& e : entries) {
    const Figures& f = figures[e.name];
    if (f.ms.empty()) continue;
    const double ms = median(f.ms), rss = median(f.rss), pss = median(f.pss);
    std::printf(
        "  %-26s first frame %6.0f ms (%.2f x the bare window)  RSS %5.1f MB (+%.1f)"
        "  PSS %5.1f MB (+%.1f)  SVG loader in %d of %zu launches\n",
        e.name, ms, bareMs > 0 ? ms / bareMs : 0.0, rss, rss - bareRss, pss, pss - barePss, f.svg,
        f.ms.size());
  }
  return 0;
}
