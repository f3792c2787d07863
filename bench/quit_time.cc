// Time from asking the launcher to quit (SIGTERM) to its window leaving the screen and to the
// process ending, in four states: signed out; signed in; signed in with the service tunnel's
// core running; signed in with a request in flight (its host-name lookup never answered).
// The bench is an X client of its own that watches the launcher's window; nothing in the
// launcher knows. Needs DISPLAY (e.g. Xvfb) and root: it runs in a network and mount namespace
// of its own, where nothing reaches the host's network, the name server is on loopback, and the
// install folder holds the test build's stand-in core.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/async/block_on.h"
#include "core/auth/secure_token_store.h"
#include "core/net/desktop_tunnel_engine.h"
#include "core/platform/file_prefs.h"
#include "core/platform/secure_store.h"
#include "support/private_keyring.h"

// Last: Xlib defines macros (None, Status) that clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

enum class Scene { signedOut, signedIn, tunnel, inFlight };

struct Setup {
  std::string root;           // the bench's own folder
  std::string busAddress;     // the private session bus with the keyring
  std::string signedOutHome;  // XDG_CONFIG_HOME without a session
  std::string signedInHome;   // XDG_CONFIG_HOME whose session is in the keyring
  std::string installFolder;  // where the launcher looks for its core
  std::string error;
};

Setup* setup = nullptr;

bool bringUpLoopback() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

// The install folder the launcher was built for, seen only inside this mount namespace (an
// overlay on its parent folder makes room for it); empty until a scene puts the bundle there.
bool makeInstallFolder(Setup& s) {
  const fs::path core(vesk::DesktopTunnelEngine::defaultCorePath());
  const fs::path folder = core.parent_path().parent_path();
  s.installFolder = folder.string();
  if (fs::exists(folder)) return true;
  const fs::path parent = folder.parent_path();
  const std::string upper = s.root + "/overlay-upper";
  const std::string work = s.root + "/overlay-work";
  fs::create_directories(upper);
  fs::create_directories(work);
  const std::string options =
      "lowerdir=" + parent.string() + ",upperdir=" + upper + ",workdir=" + work;
  if (mount("overlay", parent.c_str(), "overlay", 0, options.c_str()) != 0) return false;
  fs::create_directories(folder);
  return true;
}

// Lookups go to 127.0.0.1:53: refused at once, unless a scene puts a silent server there.
bool useLoopbackNameServer(Setup& s) {
  const std::string conf = s.root + "/resolv.conf";
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
  return mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

// A name server that takes every query and never answers, while it lives.
int silentNameServer() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Runs before anything starts a thread: the namespaces are the whole process's.
std::string enterNamespaces(Setup& s) {
  if (geteuid() != 0) return "needs root (network and mount namespaces)";
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return "no namespaces here";
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "no private mounts";
  if (!bringUpLoopback()) return "loopback did not come up";
  if (!makeInstallFolder(s)) return "the install folder could not be made";
  if (!useLoopbackNameServer(s)) return "the loopback name server could not be set";
  // Leftover children of the launcher (the tunnel's core) come back to the bench.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  return {};
}

std::string signIn(Setup& s, vesk::testing::PrivateKeyring& keyring) {
  if (!keyring.startBus()) return "no private D-Bus daemon";
  if (!keyring.startKeyring()) return "gnome-keyring-daemon did not come up";
  s.busAddress = keyring.busAddress();
  vesk::FilePrefs prefs(s.signedInHome + "/vesk-dovi/preferences.json");
  vesk::AppSecureTokenStore store(std::make_shared<vesk::LibsecretStore>(), prefs);
  try {
    vesk::blockOn(store.write("bench.access.token", "bench-refresh-token"));
  } catch (const std::exception& e) {
    return std::string("the session could not be saved: ") + e.what();
  }
  return {};
}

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

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// A core the launcher left behind comes to the bench (its subreaper): it is ended and reaped.
// The bench's other children (the bus, the keyring) stay.
void reapLeftovers() {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string pid, comm, state, ppid;
    stat >> pid >> comm >> state >> ppid;
    if (ppid != std::to_string(getpid()) || comm != "(xray)") continue;
    kill(std::stoi(pid), SIGKILL);
    waitpid(std::stoi(pid), nullptr, 0);
  }
}

struct QuitTimes {
  double windowGone = 0;
  double processGone = 0;
};

// One run: start the launcher, let it reach the scene, send SIGTERM and time the way out.
std::optional<QuitTimes> quitOnce(Display* dpy, Scene scene, std::string& error) {
  const Window root = DefaultRootWindow(dpy);
  XSelectInput(dpy, root, SubstructureNotifyMask);
  XSync(dpy, True);

  const std::string runtime = setup->root + "/runtime";
  fs::remove_all(runtime);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const std::string pidFile = runtime + "/vesk-dovi-service-tunnel.pid";
  // Only this scene has a core to run; a silent name server only the next.
  if (scene == Scene::tunnel &&
      mount(VESK_TEST_BUNDLE_DIR, setup->installFolder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    error = "the bundle could not be put in the install folder";
    return std::nullopt;
  }
  const int dns = scene == Scene::inFlight ? silentNameServer() : -1;
  if (scene == Scene::inFlight && dns < 0) {
    error = "the silent name server could not be placed";
    return std::nullopt;
  }

  const std::string launcher = std::string(VESK_TEST_BUNDLE_DIR) + "/vesk-sarn";
  const char* argv[] = {launcher.c_str(), nullptr};
  gchar** env = g_get_environ();
  env = g_environ_unsetenv(env, "VESK_TEST_MODE");
  env = g_environ_setenv(env, "DBUS_SESSION_BUS_ADDRESS", setup->busAddress.c_str(), TRUE);
  env = g_environ_setenv(
      env, "XDG_CONFIG_HOME",
      (scene == Scene::signedOut ? setup->signedOutHome : setup->signedInHome).c_str(), TRUE);
  env = g_environ_setenv(env, "XDG_RUNTIME_DIR", runtime.c_str(), TRUE);
  env = g_environ_setenv(env, "GSETTINGS_BACKEND", "memory", TRUE);
  env = g_environ_setenv(env, "NO_AT_BRIDGE", "1", TRUE);
  GPid pid = 0;
  const bool spawned = g_spawn_async(nullptr, const_cast<char**>(argv), env,
                                     G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr);
  g_strfreev(env);
  if (!spawned) {
    error = "the launcher could not be started";
    return std::nullopt;
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));

  // The window is up once a top-level window of this process is mapped.
  std::set<Window> windows;
  const auto guard = Clock::now() + std::chrono::seconds(60);
  while (windows.empty() && Clock::now() < guard) {
    if (XPending(dpy) == 0) {
      readable(ConnectionNumber(dpy), 200);
      continue;
    }
    XEvent event;
    XNextEvent(dpy, &event);
    if (event.type == MapNotify && windowPid(dpy, event.xmap.window) == std::optional<long>(pid))
      windows.insert(event.xmap.window);
  }
  // Let the scene come about: the saved session read, the core up, a lookup under way.
  const auto settle = Clock::now() + std::chrono::milliseconds(1500);
  if (scene == Scene::tunnel) {
    while (!fs::exists(pidFile) && Clock::now() < guard) readable(ConnectionNumber(dpy), 50);
  }
  if (scene == Scene::inFlight) readable(dns, 10000);  // a lookup has begun and now waits
  while (Clock::now() < settle) readable(ConnectionNumber(dpy), 50);
  auto cleanUp = [&] {
    if (dns >= 0) close(dns);
    if (scene == Scene::tunnel) umount2(setup->installFolder.c_str(), MNT_DETACH);
  };
  if (windows.empty() || (scene == Scene::tunnel && !fs::exists(pidFile))) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    reapLeftovers();
    cleanUp();
    error = windows.empty() ? "no window within 60 s" : "the tunnel's core did not start";
    return std::nullopt;
  }

  XSync(dpy, True);  // drop what came before
  const auto start = Clock::now();
  kill(pid, SIGTERM);
  std::optional<double> windowGone;
  std::optional<double> processGone;
  const auto limit = start + std::chrono::seconds(60);
  while ((!windowGone || !processGone) && Clock::now() < limit) {
    if (!processGone && readable(pidfd, 0)) {
      processGone = std::chrono::duration<double>(Clock::now() - start).count();
    }
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      const bool gone = (event.type == UnmapNotify && windows.count(event.xunmap.window)) ||
                        (event.type == DestroyNotify && windows.count(event.xdestroywindow.window));
      if (gone && !windowGone)
        windowGone = std::chrono::duration<double>(Clock::now() - start).count();
    }
    if (processGone && !windowGone) windowGone = processGone;  // gone with the connection
    pollfd p[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {pidfd, POLLIN, 0}};
    if (!windowGone || !processGone) poll(p, 2, 100);
  }
  if (!processGone) kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(pidfd);
  reapLeftovers();
  cleanUp();
  XSelectInput(dpy, root, NoEventMask);
  XSync(dpy, True);
  if (!windowGone || !processGone) {
    error = "the launcher did not end within 60 s";
    return std::nullopt;
  }
  return QuitTimes{*windowGone, *processGone};
}

int ignoreXError(Display*, XErrorEvent*) { return 0; }

void BM_Quit(benchmark::State& state, Scene scene) {
  if (!setup->error.empty()) {
    state.SkipWithError(setup->error.c_str());
    return;
  }
  XSetErrorHandler(ignoreXError);
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    state.SkipWithError("needs an X display");
    return;
  }
  double window = 0;
  double worst = 0;
  for (auto _ : state) {
    std::string error;
    auto times = quitOnce(dpy, scene, error);
    if (!times) {
      state.SkipWithError(error.c_str());
      break;
    }
    window += times->windowGone;
    worst = std::max(worst, times->processGone);
    state.SetIterationTime(times->processGone);
  }
  state.counters["window_ms"] = benchmark::Counter(window * 1000 / state.iterations());
  state.counters["worst_ms"] = worst * 1000;
  XCloseDisplay(dpy);
}

BENCHMARK_CAPTURE(BM_Quit, signed_out, Scene::signedOut)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_Quit, signed_in, Scene::signedIn)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_Quit, service_tunnel, Scene::tunnel)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_Quit, request_in_flight, Scene::inFlight)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  Setup s;
  char* root = g_dir_make_tmp("vesk-quit-XXXXXX", nullptr);
  s.root = root;
  g_free(root);
  s.signedOutHome = s.root + "/signed-out";
  s.signedInHome = s.root + "/signed-in";
  fs::create_directories(s.signedOutHome);
  fs::create_directories(s.signedInHome);
  setup = &s;
  s.error = enterNamespaces(s);
  {
    vesk::testing::PrivateKeyring keyring;
    if (s.error.empty()) s.error = signIn(s, keyring);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  std::error_code ec;
  fs::remove_all(s.root, ec);
  return 0;
}
