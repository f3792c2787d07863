// Time from starting the launcher to its first drawn frame: the bench is an X client of
// its own that asks the server for damage reports on every new top-level window, and stops
// the clock at the first drawing into the launcher's window. Nothing in the launcher knows.
// Needs DISPLAY (e.g. Xvfb); the launcher gets a session bus of the bench's own.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

// Last: Xlib defines macros (None, Status) that clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

namespace {

using Clock = std::chrono::steady_clock;

GPid spawn(const char* const* argv, const std::string& busAddress, int* out = nullptr) {
  gchar** env = g_get_environ();
  if (!busAddress.empty()) {
    env = g_environ_setenv(env, "DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), TRUE);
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
  Bus() {
    const char* argv[] = {"dbus-daemon", "--session",         "--nofork",
                          "--nopidfile", "--print-address=1", nullptr};
    int out = -1;
    pid = spawn(argv, "", &out);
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

// One launch: seconds from the spawn to the first damage of the launcher's window, or none.
std::optional<double> launchOnce(Display* dpy, int damageEvent, const std::string& launcher,
                                 const std::string& busAddress) {
  const Window root = DefaultRootWindow(dpy);
  XSelectInput(dpy, root, SubstructureNotifyMask);
  XSync(dpy, True);
  std::map<Window, Damage> damages;

  const char* argv[] = {launcher.c_str(), nullptr};
  const auto start = Clock::now();
  const GPid pid = spawn(argv, busAddress);
  if (pid == 0) return std::nullopt;

  std::optional<double> seconds;
  const auto end = start + std::chrono::seconds(60);
  while (!seconds && Clock::now() < end) {
    if (XPending(dpy) == 0) {
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      poll(&p, 1, 1000);
      continue;
    }
    XEvent event;
    XNextEvent(dpy, &event);
    if (event.type == CreateNotify && event.xcreatewindow.parent == root) {
      // Before the launcher can map and draw it: GTK maps only after more round trips.
      damages[event.xcreatewindow.window] =
          XDamageCreate(dpy, event.xcreatewindow.window, XDamageReportNonEmpty);
    } else if (event.type == damageEvent + XDamageNotify) {
      const auto* notify = reinterpret_cast<XDamageNotifyEvent*>(&event);
      if (windowPid(dpy, notify->drawable) == std::optional<long>(pid)) {
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
      }
    }
  }
  for (const auto& [window, damage] : damages) XDamageDestroy(dpy, damage);
  XSelectInput(dpy, root, NoEventMask);
  XSync(dpy, True);
  stop(pid);
  return seconds;
}

// Windows come and go, and input-only ones take no damage report: such errors are expected.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

void BM_LaunchToFirstFrame(benchmark::State& state) {
  XSetErrorHandler(ignoreXError);
  Display* dpy = XOpenDisplay(nullptr);
  int damageEvent = 0;
  int damageError = 0;
  if (dpy == nullptr || !XDamageQueryExtension(dpy, &damageEvent, &damageError)) {
    state.SkipWithError("needs an X display with the DAMAGE extension");
    if (dpy != nullptr) XCloseDisplay(dpy);
    return;
  }
  Bus bus;
  if (bus.address.empty()) {
    state.SkipWithError("dbus-daemon did not start");
    XCloseDisplay(dpy);
    return;
  }
  const std::string launcher = std::string(VESK_TEST_BUNDLE_DIR) + "/vesk-sarn";
  for (auto _ : state) {
    const auto seconds = launchOnce(dpy, damageEvent, launcher, bus.address);
    if (!seconds) {
      state.SkipWithError("the launcher drew no frame within 60 s");
      break;
    }
    state.SetIterationTime(*seconds);
  }
  XCloseDisplay(dpy);
}

BENCHMARK(BM_LaunchToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
