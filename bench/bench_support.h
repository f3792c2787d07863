// What the benches that run windows in child processes share: an Xvfb of their own, and the
// CPU time of a process read from /proc, so the measurement costs the measured process nothing.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glibmm/iochannel.h>
#include <glibmm/main.h>
#include <gtkmm/widget.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "support/svg_only_theme.h"

namespace vesk::bench {

// --- the measured child's side ---

// Counts a widget's frames and the CPU time this thread spends drawing them, apart from the
// rest of the loop.
struct DrawMeter {
  int frames = 0;
  double cpuSeconds = 0;

  explicit DrawMeter(Gtk::Widget& widget) {
    widget.signal_draw().connect(
        [this](const Cairo::RefPtr<Cairo::Context>&) {
          ++frames;
          start_ = threadCpu();
          return false;
        },
        false);
    widget.signal_draw().connect(
        [this](const Cairo::RefPtr<Cairo::Context>&) {
          cpuSeconds += threadCpu() - start_;
          return false;
        },
        true);
  }
  DrawMeter(const DrawMeter&) = delete;
  DrawMeter& operator=(const DrawMeter&) = delete;
  void reset() {
    frames = 0;
    cpuSeconds = 0;
  }

 private:
  static double threadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
  }
  double start_ = 0;
};

// Runs the default main context for `span` (at most five seconds more when it stalls).
inline void runFor(std::chrono::milliseconds span) {
  bool done = false;
  auto timer = Glib::signal_timeout().connect(
      [&] {
        done = true;
        return false;
      },
      static_cast<unsigned>(span.count()));
  const auto until = std::chrono::steady_clock::now() + span + std::chrono::seconds(5);
  while (!done && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, TRUE);
  timer.disconnect();
}

// Runs the main loop until the parent says "stop" or closes standard input: "start" calls
// `start` (the measured span begins), "stop" calls `stop` (which prints the child's figures)
// and ends the loop.
inline void serveStartAndStop(const std::function<void()>& start,
                              const std::function<void()>& stop) {
  Glib::RefPtr<Glib::MainLoop> loop = Glib::MainLoop::create();
  auto in = Glib::IOChannel::create_from_fd(STDIN_FILENO);
  Glib::signal_io().connect(
      [&](Glib::IOCondition) {
        Glib::ustring line;
        if (in->read_line(line) != Glib::IO_STATUS_NORMAL) {
          loop->quit();
          return false;
        }
        if (line == "start\n") start();
        if (line == "stop\n") {
          stop();
          std::fflush(stdout);
          loop->quit();
          return false;
        }
        return true;
      },
      in, Glib::IO_IN | Glib::IO_HUP);
  loop->run();
}

// --- the parent's side ---

// Starts Xvfb on a free display and points DISPLAY at it; its pid, or -1 when there is none.
inline pid_t startXServer() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten",
           "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  char display[32] = {};
  ssize_t n = 0;
  // The server writes its display number once it accepts clients.
  for (ssize_t got; n < static_cast<ssize_t>(sizeof display) - 1 &&
                    (got = read(fds[0], display + n, sizeof display - 1 - n)) > 0;) {
    n += got;
    if (std::memchr(display, '\n', n)) break;
  }
  close(fds[0]);
  if (n <= 0) {
    waitpid(pid, nullptr, 0);
    return -1;
  }
  setenv("DISPLAY", (":" + std::string(display, std::strcspn(display, "\n"))).c_str(), 1);
  return pid;
}

// Ends a process this bench started and forgets it.
inline void stopProcess(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// utime + stime of a process in seconds, from /proc/<pid>/stat (all its threads).
inline std::optional<double> cpuSecondsOf(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name is in brackets and may hold spaces: the fields start after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 (state) to 13 come first; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 13 && fields >> field; ++i) {
  }
  if (!(fields >> utime >> stime)) return std::nullopt;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The share of one core (in percent) that a process and the X server took over a wall
// interval the caller sleeps through; each is none when its figures could not be read.
struct CpuShares {
  std::optional<double> app;
  std::optional<double> server;
};

inline CpuShares cpuSharesOver(pid_t app, pid_t server, double seconds) {
  const auto start = std::chrono::steady_clock::now();
  const auto app0 = cpuSecondsOf(app);
  const auto server0 = cpuSecondsOf(server);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto app1 = cpuSecondsOf(app);
  const auto server1 = cpuSecondsOf(server);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  CpuShares shares;
  if (app0 && app1) shares.app = (*app1 - *app0) / wall * 100;
  if (server0 && server1) shares.server = (*server1 - *server0) / wall * 100;
  return shares;
}

// A child process that speaks a line protocol over its standard input and output.
struct LineChild {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;

  // Forks with the child's standard input and output on pipes to this process; the child runs
  // `exec`, which ends in an exec call.
  template <typename Exec>
  void start(Exec&& exec) {
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    pid = fork();
    if (pid == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      exec();
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to = fdopen(in[1], "w");
    from = fdopen(out[0], "r");
  }
  void closePipes() {
    if (to) std::fclose(to);
    if (from) std::fclose(from);
    to = from = nullptr;
  }
  std::string readLine() {
    char buffer[256];
    if (!from || !std::fgets(buffer, sizeof buffer, from)) return {};
    return buffer;
  }
  void say(const char* line) {
    std::fputs(line, to);
    std::fflush(to);
  }
};

// Chooses the SVG-only icon theme in a home's own data and GTK settings folders.
inline void chooseSvgOnlyIconTheme(const std::filesystem::path& home) {
  vesk::testing::writeSvgOnlyTheme(home / "data" / "icons" / "vesk-bench-svg-only");
  std::filesystem::create_directories(home / "config" / "gtk-3.0");
  std::ofstream(home / "config" / "gtk-3.0" / "settings.ini")
      << "[Settings]\ngtk-icon-theme-name=vesk-bench-svg-only\n";
}

}  // namespace vesk::bench
