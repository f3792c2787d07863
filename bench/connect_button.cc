// The connect button's cost: the CPU share of one core that a process showing the button takes
// while the button animates at the frame clock's rate (connected, connecting, the hold), beside
// the same window with a still button (no status yet), beside the slow shimmer of a disconnected
// button, and with the window minimised or hidden, where nothing
// may be drawn or ticked. Each window runs in a child process (this program started again with
// --child=<shape>); the parent only sleeps and reads the child's utime + stime from
// /proc/<pid>/stat over a fixed wall interval, so the measurement costs the child nothing.
// The windows get an Xvfb server of their own when Xvfb is installed, whose CPU time is read
// the same way (it composites what the child sends); else they use DISPLAY. Prints the ratios
// against the still window at the end. Xvfb has no window manager, so "minimised" there leaves
// the window shown.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gtkmm.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "bench_support.h"
#include "core/async/scheduler.h"
#include "core/platform/lifecycle.h"
#include "features/android_auto/home/connect_button_painters.h"
#include "features/android_auto/home/neon_connect_button.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kIntervalSeconds = 10;

// --- the child: one window with the button in one shape ---

enum class Shape { still, disconnected, connected, connecting, hold, minimised, hidden };

const std::map<std::string, Shape>& shapes() {
  static const std::map<std::string, Shape> names{
      {"still", Shape::still},         {"disconnected", Shape::disconnected},
      {"connected", Shape::connected}, {"connecting", Shape::connecting},
      {"hold", Shape::hold},           {"minimised", Shape::minimised},
      {"hidden", Shape::hidden}};
  return names;
}

// Speaks a line protocol on stdin and stdout: prints "ready" once the shape is set up; on
// "start" counts the button's draws from zero, on "stop" prints "draws N" and ends.
int child(Shape shape) {
  int argc = 0;
  if (!gtk_init_check(&argc, nullptr)) {
    std::printf("no display\n");
    return 1;
  }
  Gtk::Main::init_gtkmm_internals();
  Gtk::Settings::get_default()->property_gtk_enable_animations() = true;

  vesk::VirtualScheduler clock;
  vesk::Lifecycle lifecycle(clock);
  lifecycle.windowChanged({true, true, false});
  vesk::NeonConnectButton::Options options;
  options.haptic = [](vesk::ConnectionHaptic) {};
  options.lifecycle = &lifecycle;
  std::optional<vesk::AutoStatus> status = vesk::AutoStatus::connected;
  if (shape == Shape::still) status = std::nullopt;
  if (shape == Shape::connecting) status = vesk::AutoStatus::connecting;
  if (shape == Shape::disconnected) status = vesk::AutoStatus::disconnected;
  Gtk::Window window;
  window.set_default_size(450, 720);
  vesk::NeonConnectButton button(
      status, [] {}, options);
  window.add(button);
  vesk::bench::DrawMeter drawn(button);
  window.show_all();
  // Settle: first frames and the status's own animations.
  vesk::bench::runFor(std::chrono::milliseconds(1500));
  if (shape == Shape::hold) {
    button.touchDown();
    button.beginHold();
  }
  if (shape == Shape::minimised) window.iconify();
  if (shape == Shape::hidden) window.hide();
  vesk::bench::runFor(std::chrono::milliseconds(300));

  std::printf("ready\n");
  std::fflush(stdout);
  vesk::bench::serveStartAndStop([&] { drawn.reset(); },
                                 [&] { std::printf("draws %d\n", drawn.frames); });
  return 0;
}

// --- the parent: starts a child per shape and reads its CPU time ---

// The private X server's pid, or none when the children use DISPLAY.
pid_t xServer = -1;

struct Child : vesk::bench::LineChild {
  explicit Child(const std::string& shape) {
    start([&] {
      const std::string arg = "--child=" + shape;
      execl("/proc/self/exe", "bench_connect_button", arg.c_str(), static_cast<char*>(nullptr));
    });
  }
  ~Child() {
    closePipes();
    if (pid > 0) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
      }
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
};

void BM_ConnectButton(benchmark::State& state, const std::string& shape) {
  for (auto _ : state) {
    Child child(shape);
    if (child.pid <= 0 || !child.to || !child.from) {
      state.SkipWithError("could not start the child");
      return;
    }
    if (child.readLine() != "ready\n") {
      state.SkipWithError("the child did not start (no display?)");
      return;
    }
    child.say("start\n");
    const auto start = Clock::now();
    const vesk::bench::CpuShares shares =
        vesk::bench::cpuSharesOver(child.pid, xServer, kIntervalSeconds);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    child.say("stop\n");
    const std::string draws = child.readLine();
    if (!shares.app || draws.rfind("draws ", 0) != 0) {
      state.SkipWithError("could not read the child's figures");
      return;
    }
    state.counters["cpu_percent_of_core"] = *shares.app;
    if (shares.server) state.counters["x_server_percent"] = *shares.server;
    state.counters["draws_per_s"] = std::stod(draws.substr(6)) / wall;
  }
}

BENCHMARK_CAPTURE(BM_ConnectButton, still, std::string("still"))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ConnectButton, disconnected, std::string("disconnected"))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ConnectButton, connected, std::string("connected"))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ConnectButton, connecting, std::string("connecting"))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ConnectButton, hold, std::string("hold"))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ConnectButton, minimised, std::string("minimised"))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ConnectButton, hidden, std::string("hidden"))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// One corona frame of a connected button painted into a 360 px image, the turning phase moving
// on as it does from frame to frame (the painter keeps what stays the same).
void BM_CoronaPaint(benchmark::State& state) {
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 360, 360);
  vesk::CoronaFrame frame;
  frame.engagement = 1;
  frame.intensity = 1;
  frame.scale = 0.9;
  double phase = 0;
  for (auto _ : state) {
    frame.phase = phase;
    phase += 0.0025;
    vesk::paintSolarRim(Cairo::Context::create(surface), frame, 360, 360);
  }
}
BENCHMARK(BM_CoronaPaint)->Unit(benchmark::kMillisecond);

// One corona frame of a disconnected button breathing in a 360 px image: the rim grows and
// shrinks a little on every frame.
void BM_CoronaBreath(benchmark::State& state) {
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 360, 360);
  vesk::CoronaFrame frame;
  double loop = 0;
  for (auto _ : state) {
    const double w = std::sin(4 * M_PI * loop);
    loop += 0.0025;
    frame.scale = 1 + 0.026 * w;
    frame.breath = (w + 1) / 2;
    vesk::paintSolarRim(Cairo::Context::create(surface), frame, 360, 360);
  }
}
BENCHMARK(BM_CoronaBreath)->Unit(benchmark::kMillisecond);

// Prints the runs as usual and keeps each shape's share for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Share {
    std::string name;
    double app;
    std::optional<double> server;
  };
  std::vector<Share> shares;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      auto it = run.counters.find("cpu_percent_of_core");
      if (it == run.counters.end()) continue;
      std::string name = run.benchmark_name();
      name = name.substr(name.find('/') + 1);
      name = name.substr(0, name.find('/'));
      Share share{name, it->second, std::nullopt};
      if (auto server = run.counters.find("x_server_percent"); server != run.counters.end()) {
        share.server = server->second;
      }
      shares.push_back(share);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--child=", 8) == 0) {
      auto shape = shapes().find(argv[i] + 8);
      return shape == shapes().end() ? 2 : child(shape->second);
    }
  }
  benchmark::Initialize(&argc, argv);
  xServer = vesk::bench::startXServer();
  const bool ownServer = xServer > 0;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  vesk::bench::stopProcess(xServer);
  const RatioReporter::Share* still = nullptr;
  for (const auto& share : reporter.shares) {
    if (share.name == "still") still = &share;
  }
  std::printf("share of one core over %.0f s, each window in a child process (%s):\n",
              kIntervalSeconds, ownServer ? "on an Xvfb of its own" : "on DISPLAY");
  for (const auto& share : reporter.shares) {
    std::printf("  %-12s app %5.2f %%", share.name.c_str(), share.app);
    if (still && still->app > 0) {
      std::printf(" (%.2f x the still window)", share.app / still->app);
    } else if (still) {
      std::printf(" (+%.2f points over the still window)", share.app - still->app);
    }
    if (share.server) std::printf(", X server %5.2f %%", *share.server);
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
