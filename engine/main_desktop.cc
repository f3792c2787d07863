#include "engine/main_desktop.h"

#include <unistd.h>
#include <csignal>
#include <cstdlib>

#include "engine/run_loop.h"
#include "engine/signals.h"

namespace vesk::engine {

int runDesktop(const Fetcher& fetch, CoreStarter& cores) {
  clearenv();
  // A vanished reader of standard output shows as a failed write, which ends the run.
  std::signal(SIGPIPE, SIG_IGN);

  Cancellation run;
  // Any ending signal stops the session like the end of input, so the core never outlives the
  // engine holding the adapter and the routes. A second signal no longer waits for the core.
  SignalWatcher signals(
      {SIGINT, SIGTERM, SIGHUP}, [&run](int) { run.cancel(); },
      [&cores](int signo) {
        cores.killAll();
        _exit(128 + signo);
      });

  SystemClock clock;
  FdWriter output(STDOUT_FILENO);
  runWithFetcher(run, STDIN_FILENO, output, fetch, cores, clock);
  return 0;
}

}  // namespace vesk::engine
