// The engine program as a child process, driven from the GLib main loop: request lines are
// written asynchronously, state lines are read as UTF-8 lines, and the exit is reported only
// after the output has been read to its end, so no line written just before the exit is lost
// (or a short while after the exit, when something the engine left behind holds the output).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/async/task.h"

namespace vesk {

class EngineProcess {
 public:
  // A state line may hold at most this many bytes; a longer one is a failure of the output.
  static constexpr size_t kMaxLineBytes = 1 << 20;

  struct Handlers {
    // One line of output, without its line feed.
    std::function<void(std::string)> line;
    // The output could not be read or was not UTF-8 (or held an over-long line). Reading goes
    // on and discards the rest, so the engine never blocks on a full pipe.
    std::function<void()> outputFailed;
    // The exit status (128 + the signal for a process ended by a signal), after the last line.
    std::function<void(int)> exited;
  };

  // Starts argv[0] with the rest as its arguments and the app's environment, no shell.
  // Throws EngineStartFailure when the program cannot be started.
  static std::shared_ptr<EngineProcess> spawn(const std::vector<std::string>& argv);

  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // Starts reading; handlers are called on the main loop.
  void listen(Handlers handlers);
  // Writes the bytes without blocking the loop, after any write before it. Throws
  // EngineStartFailure when the input is closed or the write fails.
  Task<void> write(std::string bytes);
  // Cuts a write in flight and closes the input; never throws.
  Task<void> closeInput();
  // Completes once the exit has been handled (the output read to its end).
  Task<void> waitExit();
  bool exited() const;
  // The terminate signal. The engine runs as root, so the signal may be refused: a refusal
  // changes nothing for the caller.
  void terminate();
  // The process id (the privilege prompt's, which becomes the engine's), or 0 once reaped.
  int pid() const;

  struct State;

 private:
  explicit EngineProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vesk
