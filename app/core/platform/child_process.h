// One child program run through GSubprocess: started directly (no shell) with the app's
// environment, its output read with a cap, its time limit counted from the start, and every
// kill sent through the GSubprocess (never through a stored process id, which may be reused).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async/scheduler.h"
#include "core/async/task.h"

namespace vesk {

struct ChildStartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ChildOptions {
  // Written to standard input, which is then closed; none: standard input is /dev/null.
  std::optional<std::string> input{};
  // Standard output beyond this many bytes makes the output unreadable and ends the child.
  size_t outputCap = 64 * 1024;
  // Output that is not valid UTF-8 is unreadable.
  bool utf8 = true;
  // From the start; then the child is killed and the run ends at once. 0 or less: no limit.
  int64_t limitMs = 1000;
  // False: standard output goes nowhere and the result's output stays empty.
  bool readOutput = true;
};

struct ChildResult {
  // The exit status when the child exited normally; -1 when it was killed, timed out or
  // ended by a signal.
  int exitCode = -1;
  bool timedOut = false;
  // Standard output, or nullopt when it could not be read whole (cap, UTF-8, I/O error).
  std::optional<std::string> output{};
  // Standard input could not be written whole (the child closed it or exited first).
  bool inputFailed = false;
};

class ChildProcess {
 public:
  // Starts the program (argv[0] is its path) now, its time limit running from here; standard
  // error goes nowhere. Throws ChildStartError when it cannot be started.
  ChildProcess(const std::vector<std::string>& argv, ChildOptions options,
               Scheduler& scheduler = MainLoopScheduler::instance());
  // Kills a child that still runs, so none outlives its owner.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Completes once the child has exited and its output is read, or at once on the time limit
  // or kill(). Await it once.
  Task<ChildResult> finish();
  // Kills the child (nothing when it has exited) and ends finish() at once.
  void kill();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Runs the program to its end with no time limit, its output dropped. Gives the exit status,
// or -1 when it could not be started or was ended by a signal.
Task<int> runToExit(std::vector<std::string> argv);

// Starts a program that the app neither waits for nor takes down with it (it is handed to
// the system's reaper). False when it could not be started.
bool startDetached(const std::vector<std::string>& argv);

}  // namespace vesk
