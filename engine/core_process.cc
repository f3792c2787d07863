#include "engine/core_process.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "engine/core_lines.h"
#include "engine/io.h"
#include "engine/traffic.h"
#include "engine/waiter.h"

namespace vesk::engine {

CoreProcess::CoreProcess(std::unique_ptr<ChildProcess> child, int stdinFd, int stdoutFd,
                         int stderrFd, std::string configuration, const CoreTimings& timings,
                         const Clock& clock)
    : child_(std::move(child)),
      stdinFd_(stdinFd),
      stdoutFd_(stdoutFd),
      stderrFd_(stderrFd),
      timings_(timings),
      clock_(clock) {
  std::string revision = configRevision(configuration);
  feeder_ = std::thread([this, c = std::move(configuration)]() mutable { feed(std::move(c)); });
  errorCopier_ = std::thread([this] {
    LineWriter lines([this](std::string_view line) { note(line); });
    char chunk[16384];
    for (;;) {
      ssize_t n = ::read(stderrFd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      lines.write(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
  });
  reader_ = std::thread([this, r = std::move(revision)] { readOutput(r); });
}

CoreProcess::~CoreProcess() {
  if (!ended().raised()) kill();
  if (reader_.joinable()) reader_.join();
  if (feeder_.joinable()) feeder_.join();
}

void CoreProcess::feed(std::string configuration) {
  // A core that dies before reading everything must show as a failed write, not end us.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  std::string_view rest = configuration;
  while (!rest.empty()) {
    ssize_t n = ::write(stdinFd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(stdinFd_);
}

void CoreProcess::readOutput(std::string revision) {
  {
    FdReader output(stdoutFd_);
    scanTraffic(
        output, revision, frames(), [this](std::string_view line) { note(line); }, clock_);
  }
  child_->wait();
  // A log line written just before the end must be classified before anyone reads the slot.
  errorCopier_.join();
  ::close(stdoutFd_);
  ::close(stderrFd_);
  ended().raise();
}

void CoreProcess::stop() {
  if (ended().raised()) return;
  auto waiter = std::make_shared<Waiter>();
  Listeners::Id sub = ended().subscribe(waiter->notifier());
  child_->signal(SIGINT);
  const std::int64_t killAt = clock_.nowMs() + timings_.killDelayMs;
  while (!ended().raised() && clock_.nowMs() < killAt) waiter->waitFor(killAt - clock_.nowMs());
  if (!ended().raised()) child_->signal(SIGKILL);
  while (!ended().raised()) waiter->waitFor(-1);
  ended().unsubscribe(sub);
}

void CoreProcess::kill() { child_->signal(SIGKILL); }

void CoreProcess::note(std::string_view line) {
  std::string cls = classifyCoreLine(line);
  if (cls.empty()) return;
  std::lock_guard lock(failureMutex_);
  // A generic exit never hides the more specific reason seen before it.
  if (cls == kCoreExitClass && !failure_.empty()) return;
  failure_ = std::move(cls);
}

std::string CoreProcess::failureClass() const {
  std::lock_guard lock(failureMutex_);
  return failure_;
}

}  // namespace vesk::engine
