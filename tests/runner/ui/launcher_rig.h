// The rig of the launcher's window tests: the real launcher as a child process on the test's
// X server, watched from outside as an X client of the test's own, on a session bus that
// belongs to one test alone.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Last: Xlib defines macros (None, Status) that clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace vesk::launcher_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = 30s;  // generous: a loaded CI machine may start GTK slowly
const char kTitle[] = "Vesk Dovi";

// A child process watched through a pidfd, so its exit is an event to poll for.
class Child {
 public:
  // `env` entries are NAME=value, or -NAME to remove NAME; `input` is written to the
  // child's standard input, which is then closed.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        bool captureStdout = false, const std::optional<std::string>& input = std::nullopt) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    gchar** envp = g_get_environ();
    for (const auto& e : env) {
      if (!e.empty() && e[0] == '-') {
        envp = g_environ_unsetenv(envp, e.c_str() + 1);
        continue;
      }
      const auto eq = e.find('=');
      envp = g_environ_setenv(envp, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), TRUE);
    }
    GError* error = nullptr;
    int inputFd = -1;
    const bool ok = g_spawn_async_with_pipes(
        nullptr, args.data(), envp,
        static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
        // Should this test die, its launcher and bus go with it instead of holding the
        // test runner's output pipe open.
        [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }, nullptr, &pid_,
        input ? &inputFd : nullptr, captureStdout ? &stdout_ : nullptr, nullptr, &error);
    g_strfreev(envp);
    if (!ok) {
      error_ = error->message;
      g_error_free(error);
      pid_ = 0;
      return;
    }
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (input) {
      const char* data = input->data();
      size_t left = input->size();
      while (left > 0) {
        const ssize_t n = write(inputFd, data, left);
        if (n <= 0) break;
        data += n;
        left -= static_cast<size_t>(n);
      }
      close(inputFd);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGTERM);
      if (!waitExit(5s)) {
        kill(pid_, SIGKILL);
        waitExit(5s);
      }
    }
    if (pidfd_ >= 0) close(pidfd_);
    if (stdout_ >= 0) close(stdout_);
  }

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  int stdoutFd() const { return stdout_; }
  const std::string& error() const { return error_; }

  // The exit status once the child has ended (-1 for a signal), else none.
  std::optional<int> reap() {
    if (status_ || pid_ <= 0) return status_;
    int wstatus = 0;
    if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
      status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
    return status_;
  }

  bool waitExit(Clock::duration bound) {
    const auto end = Clock::now() + bound;
    while (!reap()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{pidfd_, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    }
    return true;
  }

 private:
  GPid pid_ = 0;
  int pidfd_ = -1;
  int stdout_ = -1;
  std::optional<int> status_;
  std::string error_;
};

// The test's own X client: lists top-level windows and waits on the server's events.
class XWatch {
 public:
  XWatch() {
    // Other tests open and close windows on the same display; a window that vanishes between
    // the listing and a property read must not end this process through Xlib's default
    // error handler.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    root_ = DefaultRootWindow(display_);
    XSelectInput(display_, root_, SubstructureNotifyMask);
    pid_ = XInternAtom(display_, "_NET_WM_PID", False);
    name_ = XInternAtom(display_, "_NET_WM_NAME", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
    deleteWindow_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
  }
  ~XWatch() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // Mapped top-level windows with our title that belong to process `pid`.
  std::vector<Window> titledWindowsOf(pid_t pid) {
    std::vector<Window> found;
    Window rootOut = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, root_, &rootOut, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count; ++i) {
      const Window w = children[i];
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(display_, w, &attrs) || attrs.map_state != IsViewable) continue;
      if (cardinal(w, pid_) != std::optional<long>(pid)) continue;
      if (title(w) == kTitle) found.push_back(w);
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  std::pair<int, int> size(Window w) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display_, w, &attrs)) return {0, 0};
    return {attrs.width, attrs.height};
  }

  // Resizes the window as a window manager would on the user's drag.
  void resize(Window w, int width, int height) {
    XResizeWindow(display_, w, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(display_);
  }

  // The window's pixels as the X server shows them (free with XDestroyImage), or null.
  XImage* image(Window w) {
    const auto [width, height] = size(w);
    if (width <= 0 || height <= 0) return nullptr;
    return XGetImage(display_, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                     AllPlanes, ZPixmap);
  }

  void unmap(Window w) {
    XUnmapWindow(display_, w);
    XFlush(display_);
  }

  // Gives the window the keyboard, as a window manager does when the user clicks it.
  void giveInputFocus(Window w) {
    XSetInputFocus(display_, w, RevertToParent, CurrentTime);
    XFlush(display_);
  }

  // A real key press and release through the server, as from the keyboard.
  void pressKey(KeySym key, bool shift = false) {
    const KeyCode shiftCode = XKeysymToKeycode(display_, XK_Shift_L);
    const KeyCode code = XKeysymToKeycode(display_, key);
    if (shift) XTestFakeKeyEvent(display_, shiftCode, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(display_, shiftCode, False, CurrentTime);
    XSync(display_, False);
  }

  // What the desktop's close button sends.
  void requestClose(Window w) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = protocols_;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(deleteWindow_);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &event);
    XFlush(display_);
  }

  // Re-checks `done` on every X event (and on `extraFd`) until it holds or the bound ends.
  // A slow tick re-checks too, in case a change came without an event for the root.
  bool waitFor(const std::function<bool()>& done, int extraFd = -1) {
    const auto end = Clock::now() + kBound;
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
      }
      if (done()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {extraFd, POLLIN, 0}};
      poll(fds, extraFd >= 0 ? 2 : 1, static_cast<int>(std::min<long>(left.count(), 250)));
    }
  }

 private:
  std::optional<long> cardinal(Window w, Atom property) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::optional<long> value;
    if (XGetWindowProperty(display_, w, property, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                           &after, &data) == Success &&
        data != nullptr && items == 1 && format == 32) {
      value = *reinterpret_cast<long*>(data);
    }
    if (data != nullptr) XFree(data);
    return value;
  }

  std::string title(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(display_, w, name_, 0, 256, False, utf8_, &type, &format, &items, &after,
                           &data) == Success &&
        data != nullptr && format == 8) {
      text.assign(reinterpret_cast<char*>(data), items);
    }
    if (data != nullptr) XFree(data);
    return text;
  }

  Display* display_ = nullptr;
  Window root_ = 0;
  Atom pid_ = 0;
  Atom name_ = 0;
  Atom utf8_ = 0;
  Atom protocols_ = 0;
  Atom deleteWindow_ = 0;
};

// The command of a bus for one test alone (the session bus, so no other test's launcher owns
// the identifier; or an accessibility bus). It starts no services: one it started (the
// keyring, which the app reaches at start) would outlive the bus and hold the test's output
// open, so the test never ends.
inline std::vector<std::string> privateBusCommand(const std::string& type = "session") {
  gchar* made = g_dir_make_tmp("vesk-bus-XXXXXX", nullptr);
  std::string dir = made != nullptr ? made : g_get_tmp_dir();
  g_free(made);
  std::string path = dir + "/" + type + ".conf";
  std::string xml =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>" +
      type +
      "</type>\n"
      "  <listen>unix:tmpdir=" +
      dir +
      "</listen>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <policy context=\"default\">\n"
      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "    <allow eavesdrop=\"true\"/>\n"
      "    <allow own=\"*\"/>\n"
      "  </policy>\n"
      "</busconfig>\n";
  g_file_set_contents(path.c_str(), xml.c_str(), -1, nullptr);
  return {"dbus-daemon", "--config-file=" + path, "--nofork", "--nopidfile", "--print-address=1"};
}

inline std::string readBusAddress(Child& bus) {
  std::string address;
  const auto end = Clock::now() + kBound;
  char c = 0;
  while (Clock::now() < end) {
    pollfd p{bus.stdoutFd(), POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    if (read(bus.stdoutFd(), &c, 1) != 1) break;
    if (c == '\n') return address;
    address += c;
  }
  return {};
}

// The keyring the app reads its session from, on the bus at `busAddress`: unlocked and
// empty, so it signs nobody in. `home` and `runtime` are folders of the test's own.
inline std::unique_ptr<Child> startEmptyKeyring(const std::string& busAddress,
                                                const std::string& home,
                                                const std::string& runtime) {
  return std::make_unique<Child>(
      std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock",
                               "--components=secrets"},
      std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + busAddress, "HOME=" + home,
                               "XDG_DATA_HOME=" + home, "XDG_RUNTIME_DIR=" + runtime},
      false, std::string("vesk-test-password"));
}

// An accessibility bus and registry of one test alone, beside the session bus at
// `busAddress`. An app started with AT_SPI_BUS_ADDRESS=address() (and without NO_AT_BRIDGE)
// shows its tree there.
class AccessibilityBus {
 public:
  explicit AccessibilityBus(const std::string& busAddress) {
    bus_ = std::make_unique<Child>(privateBusCommand("accessibility"), std::vector<std::string>{},
                                   true);
    if (bus_->pid() <= 0) {
      error_ = bus_->error();
      return;
    }
    address_ = readBusAddress(*bus_);
    if (address_.empty()) {
      error_ = "the accessibility bus did not start";
      return;
    }
    registry_ =
        std::make_unique<Child>(std::vector<std::string>{"/usr/libexec/at-spi2-registryd"},
                                std::vector<std::string>{"AT_SPI_BUS_ADDRESS=" + address_,
                                                         "DBUS_SESSION_BUS_ADDRESS=" + busAddress});
    if (registry_->pid() <= 0) {
      error_ = registry_->error();
      address_.clear();
    }
  }
  // Empty when the bus or its registry did not start (error() says why).
  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> registry_;
  std::string address_;
  std::string error_;
};

// An X server of one test alone, for tests that drive the keyboard: the input focus belongs to
// the whole display, so on the shared one another test's window that is presented meanwhile
// would take the keys. Started before the fixture opens its display; DISPLAY then names it for
// this process and its children.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    // -displayfd 1: the server picks a free number and writes it to its output once it is
    // ready; -noreset keeps it from resetting whenever its last client leaves.
    server_ = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24",
                                 "-nolisten", "tcp", "-noreset"},
        std::vector<std::string>{}, true);
    if (server_->pid() <= 0) return;
    const std::string number = readBusAddress(*server_);
    if (!number.empty()) name_ = ":" + number;
  }
  const std::string& name() const { return name_; }

 private:
  std::unique_ptr<Child> server_;
  std::string name_;
};

// Each test watches the display from outside and gives its launchers a session bus of their
// own, so no other test's launcher owns the identifier.
class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    ASSERT_TRUE(x.ok()) << "cannot open the X display";
    bus_ = std::make_unique<Child>(privateBusCommand(), std::vector<std::string>{}, true);
    ASSERT_GT(bus_->pid(), 0) << bus_->error();
    busAddress = readBusAddress(*bus_);
    ASSERT_FALSE(busAddress.empty()) << "the private bus did not start";
    env = {"DBUS_SESSION_BUS_ADDRESS=" + busAddress, "GDK_BACKEND=x11"};
  }

  XWatch x;
  std::string busAddress;
  std::vector<std::string> env;
  const std::string launcher = std::string(VESK_TEST_BUNDLE_DIR) + "/vesk-sarn";

 private:
  std::unique_ptr<Child> bus_;
};

}  // namespace vesk::launcher_test
