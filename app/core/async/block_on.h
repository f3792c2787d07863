// Runs the GLib main loop until a task finishes. For tests and benchmarks that drive real
// I/O; app code never blocks the loop.
#pragma once

#include <glib.h>

#include "core/async/completer.h"
#include "core/async/task.h"

namespace vesk {

template <class T>
T blockOn(Task<T> task) {
  auto done = launch(std::move(task));
  while (!done.isCompleted()) g_main_context_iteration(nullptr, TRUE);
  if constexpr (!std::is_void_v<T>)
    return *done.peek();
  else
    done.peek();
}

}  // namespace vesk
