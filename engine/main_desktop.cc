#include "engine/main_desktop.h"

#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>

#include "engine/request_reader.h"
#include "engine/run_loop.h"
#include "engine/signals.h"
#include "engine/state_line.h"

namespace vesk::engine {
namespace {

// How long a second signal lets the loop finish once the core is killed, and how long it then
// waits for a blocked write, before it writes the last line itself and ends the engine.
constexpr int kLastWordMs = 1000;

}  // namespace

int runDesktop(const Fetcher& fetch, CoreStarter& cores) {
  clearenv();
  // A vanished reader of standard output shows as a failed write, which ends the run.
  std::signal(SIGPIPE, SIG_IGN);

  FdWriter stdoutWriter(STDOUT_FILENO);
  LastLineWriter output(stdoutWriter, stateLine("disconnected"));
  std::mutex mutex;
  std::condition_variable changed;
  bool runEnded = false;

  Cancellation run;
  // Any ending signal stops the session like the end of input, so the core never outlives the
  // engine holding the adapter and the routes. A second signal no longer waits for the core:
  // it is killed at once, and the run ends as every run does.
  SignalWatcher signals(
      {SIGINT, SIGTERM, SIGHUP}, [&run](int) { run.cancel(); },
      [&](int) {
        cores.killAll();
        std::unique_lock lock(mutex);
        if (changed.wait_for(lock, std::chrono::milliseconds(kLastWordMs),
                             [&] { return runEnded; }))
          return;
        // The loop is stuck somewhere the kill did not reach: end the run from here.
        lock.unlock();
        output.finish(run.cause() == kInvalidRequestCause ? errorLine("request") : std::string(),
                      kLastWordMs);
        _exit(0);
      });

  SystemClock clock;
  runWithFetcher(run, STDIN_FILENO, output, fetch, cores, clock);
  {
    std::lock_guard lock(mutex);
    runEnded = true;
  }
  changed.notify_all();
  return 0;
}

}  // namespace vesk::engine
