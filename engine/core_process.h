// One running core child: its configuration goes in on standard input, its statistics come out
// as frames, its log lines are sorted into failure classes, and it ends on the interrupt signal
// (or, when it ignores that, on the kill signal a while later). The signals go to its process
// group; its pipes are read no longer than a short while after the core itself has ended.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "engine/child_unix.h"
#include "engine/clock.h"
#include "engine/core.h"

namespace vesk::engine {

struct CoreTimings {
  std::int64_t adapterWaitMs = 18'000;  // the adapter must be ready within this
  std::int64_t tickMs = 130;            // between two looks at the adapter
  std::int64_t killDelayMs = 5'000;     // from the interrupt to the kill signal
};

class CoreProcess final : public Core {
 public:
  // Takes the child and our ends of its three pipes, and starts the tasks that feed and read it.
  CoreProcess(std::unique_ptr<ChildProcess> child, int stdinFd, int stdoutFd, int stderrFd,
              std::string configuration, const CoreTimings& timings, const Clock& clock);
  ~CoreProcess() override;

  void stop() override;
  // Kill signal at once, without waiting (the engine itself is being ended).
  void kill();

  // A log line of the core: its class, when it has one, becomes the latest failure.
  void note(std::string_view line);
  std::string failureClass() const;

 private:
  void feed(std::string configuration);
  void readOutput(std::string revision);

  std::unique_ptr<ChildProcess> child_;
  int stdinFd_;
  int stdoutFd_;
  int stderrFd_;
  CoreTimings timings_;
  const Clock& clock_;
  mutable std::mutex failureMutex_;
  std::string failure_;
  std::thread feeder_;
  std::thread errorCopier_;
  std::thread reader_;
};

}  // namespace vesk::engine
