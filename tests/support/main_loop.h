// Waiting on the default main context in tests: never longer than a limit, so a fault shows as
// a failed test rather than a hang until the suite's time-out.
#pragma once

#include <glib.h>

namespace vesk::test {

// Runs the default main context until `done` holds or about `seconds` pass; gives `done()`.
template <class F>
bool runUntil(F done, int seconds = 10) {
  const gint64 end = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < end) {
    // A wake-up now and then, so the end is noticed even when nothing else happens.
    GSource* tick = g_timeout_source_new(50);
    g_source_set_callback(
        tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  return done();
}

}  // namespace vesk::test
