// The connect button's cost: CPU time of this process per second of wall time while the
// button animates at the frame clock's rate (connected, connecting, the hold), beside the same
// window with a still button, and with the window minimised or hidden, where nothing may be
// drawn or ticked. Needs DISPLAY (e.g. Xvfb) with animations on.
#include <benchmark/benchmark.h>
#include <gtkmm.h>
#include <sys/resource.h>

#include <chrono>
#include <optional>

#include "core/async/scheduler.h"
#include "core/platform/lifecycle.h"
#include "features/android_auto/home/connect_button_painters.h"
#include "features/android_auto/home/neon_connect_button.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

bool gtkReady() {
  static bool ready = [] {
    int argc = 0;
    if (!gtk_init_check(&argc, nullptr)) return false;
    Gtk::Main::init_gtkmm_internals();
    Gtk::Settings::get_default()->property_gtk_enable_animations() = true;
    return true;
  }();
  return ready;
}

enum class Shape { still, connected, connecting, hold, minimised, hidden };

// Runs the main loop for `seconds` with the button in `shape`; gives CPU share of one core and
// the number of draws of the button.
std::pair<double, int> measure(Shape shape, double seconds) {
  vesk::VirtualScheduler clock;
  vesk::Lifecycle lifecycle(clock);
  lifecycle.windowChanged({true, true, false});
  vesk::NeonConnectButton::Options options;
  options.haptic = [](vesk::ConnectionHaptic) {};
  options.lifecycle = &lifecycle;
  std::optional<vesk::AutoStatus> status = vesk::AutoStatus::connected;
  if (shape == Shape::still) status = std::nullopt;
  if (shape == Shape::connecting) status = vesk::AutoStatus::connecting;
  Gtk::Window window;
  window.set_default_size(450, 720);
  vesk::NeonConnectButton button(
      status, [] {}, options);
  window.add(button);
  int draws = 0;
  button.signal_draw().connect(
      [&](const Cairo::RefPtr<Cairo::Context>&) {
        ++draws;
        return false;
      },
      false);
  window.show_all();
  // Settle: first frames and the status's own animations.
  auto settleUntil = Clock::now() + std::chrono::milliseconds(1500);
  while (Clock::now() < settleUntil) g_main_context_iteration(nullptr, FALSE);
  if (shape == Shape::hold) {
    button.touchDown();
    button.beginHold();
  }
  if (shape == Shape::minimised) window.iconify();
  if (shape == Shape::hidden) window.hide();
  settleUntil = Clock::now() + std::chrono::milliseconds(300);
  while (Clock::now() < settleUntil) g_main_context_iteration(nullptr, FALSE);

  draws = 0;
  const double cpu0 = cpuSeconds();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    // Wakes at least every 5 ms so the loop never sleeps past the end.
    auto timer = Glib::signal_timeout().connect([] { return false; }, 5);
    g_main_context_iteration(nullptr, TRUE);
    timer.disconnect();
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return {(cpuSeconds() - cpu0) / wall, draws};
}

void BM_ConnectButton(benchmark::State& state, Shape shape) {
  if (!gtkReady()) {
    state.SkipWithError("no display");
    return;
  }
  double share = 0;
  int draws = 0;
  for (auto _ : state) {
    auto [s, d] = measure(shape, 3.0);
    share = s;
    draws = d;
  }
  state.counters["cpu_percent_of_core"] = share * 100;
  state.counters["draws"] = draws;
}

BENCHMARK_CAPTURE(BM_ConnectButton, still, Shape::still)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ConnectButton, connected, Shape::connected)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ConnectButton, connecting, Shape::connecting)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ConnectButton, hold, Shape::hold)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ConnectButton, minimised, Shape::minimised)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ConnectButton, hidden, Shape::hidden)->Iterations(1)->Unit(benchmark::kSecond);

// One corona frame painted into the 360 px area, as every animated frame does.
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

}  // namespace

BENCHMARK_MAIN();
