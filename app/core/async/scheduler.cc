/*
 * Implements timers twice behind one interface: as GLib sources on the default main context, and
 * as entries in a sorted map on a virtual clock. A main-loop timer owns a heap box with its
 * function, which GLib frees through freeBox whether the timer fires or is cancelled. Virtual
 * timers run only inside advance().
 */
#include "core/async/scheduler.h"

#include <glib.h>

#include <memory>

namespace vesk {

namespace {

struct TimerBox {
  std::function<void()> fn;
};

gboolean fireOnce(gpointer data) {
  auto* box = static_cast<TimerBox*>(data);
  auto fn = std::move(box->fn);
  box->fn = nullptr;
  if (fn) fn();
  return G_SOURCE_REMOVE;
}

void freeBox(gpointer data) { delete static_cast<TimerBox*>(data); }

}  // namespace

int64_t MainLoopScheduler::nowMs() const { return g_get_monotonic_time() / 1000; }

int64_t MainLoopScheduler::wallMs() const { return g_get_real_time() / 1000; }

TimerId MainLoopScheduler::after(int64_t delayMs, std::function<void()> fn) {
  auto* box = new TimerBox{std::move(fn)};
  if (delayMs <= 0) {
    // The default priority puts zero-delay work level with the timeouts below instead of at GLib's
    // lower idle priority.
    return g_idle_add_full(G_PRIORITY_DEFAULT, fireOnce, box, freeBox);
  }
  // Far timers are clamped to what GLib can hold; callers re-arm long waits themselves.
  guint ms = delayMs > G_MAXUINT ? G_MAXUINT : static_cast<guint>(delayMs);
  return g_timeout_add_full(G_PRIORITY_DEFAULT, ms, fireOnce, box, freeBox);
}

void MainLoopScheduler::cancel(TimerId id) {
  if (id == 0) return;
  // The lookup makes cancelling a fired timer harmless, since its source is no longer found.
  if (GSource* s = g_main_context_find_source_by_id(nullptr, static_cast<guint>(id))) {
    g_source_destroy(s);
  }
}

MainLoopScheduler& MainLoopScheduler::instance() {
  static MainLoopScheduler scheduler;
  return scheduler;
}

TimerId VirtualScheduler::after(int64_t delayMs, std::function<void()> fn) {
  TimerId id = nextId_++;
  // With now_ at 100, a delay of 50 is stored as due at 150, and a delay of -5 as due at 100.
  timers_.emplace(std::make_pair(now_ + (delayMs < 0 ? 0 : delayMs), id), std::move(fn));
  return id;
}

void VirtualScheduler::cancel(TimerId id) {
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->first.second == id) {
      timers_.erase(it);
      return;
    }
  }
}

void VirtualScheduler::advance(int64_t ms) {
  const int64_t target = now_ + ms;
  while (!timers_.empty() && timers_.begin()->first.first <= target) {
    // Taken out before it runs, so fn may add or cancel timers. In advance(100) from 0, a timer at
    // 30 that adds another with delay 50 sees that one fire at 80 in the same call.
    auto node = timers_.extract(timers_.begin());
    now_ = node.key().first;
    node.mapped()();
  }
  now_ = target;
}

int64_t VirtualScheduler::nextDueMs() const {
  return timers_.empty() ? -1 : timers_.begin()->first.first;
}

}  // namespace vesk
