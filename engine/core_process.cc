#include "engine/core_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>

#include "engine/core_lines.h"
#include "engine/io.h"
#include "engine/traffic.h"
#include "engine/waiter.h"

namespace vesk::engine {
namespace {

// How long the core's pipes are still read once the core itself has ended: enough for what it
// wrote last, while something it left outside its group may hold them open for ever.
constexpr int kPipeDrainMs = 1000;

// One of the core's output pipes, read to its end or until the drain time after the core's end.
// The first reader to see the end also kills what the core left in its group, so that the
// pipes normally end at once.
class CorePipeReader final : public ByteReader {
 public:
  CorePipeReader(int fd, ChildProcess& child) : fd_(fd), child_(child) {}

  ssize_t read(char* buffer, std::size_t size) override {
    using Steady = std::chrono::steady_clock;
    for (;;) {
      int timeoutMs = -1;
      if (ended_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        endedAt_ + std::chrono::milliseconds(kPipeDrainMs) - Steady::now())
                        .count();
        if (left <= 0) return -1;
        timeoutMs = static_cast<int>(left);
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {ended_ ? -1 : child_.pidfd(), POLLIN, 0}};
      int r = ::poll(fds, 2, timeoutMs);
      if (r < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (r == 0) return -1;
      if (fds[1].revents != 0) {
        ended_ = true;
        endedAt_ = Steady::now();
        child_.signalGroup(SIGKILL);
      }
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(fd_, buffer, size);
      if (n < 0 && errno == EINTR) continue;
      return n < 0 ? -1 : n;
    }
  }

 private:
  int fd_;
  ChildProcess& child_;
  bool ended_ = false;
  std::chrono::steady_clock::time_point endedAt_;
};

}  // namespace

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
    CorePipeReader errors(stderrFd_, *child_);
    char chunk[16384];
    for (;;) {
      ssize_t n = errors.read(chunk, sizeof chunk);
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
  // Without blocking, so that a core that has ended without reading everything (while
  // something it left holds its input) ends the feeding too.
  const int flags = ::fcntl(stdinFd_, F_GETFL);
  if (flags >= 0) ::fcntl(stdinFd_, F_SETFL, flags | O_NONBLOCK);
  std::string_view rest = configuration;
  while (!rest.empty()) {
    ssize_t n = ::write(stdinFd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd fds[2] = {{stdinFd_, POLLOUT, 0}, {child_->pidfd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
      continue;
    }
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(stdinFd_);
}

void CoreProcess::readOutput(std::string revision) {
  {
    CorePipeReader output(stdoutFd_, *child_);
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
  child_->signalGroup(SIGINT);
  const std::int64_t killAt = clock_.nowMs() + timings_.killDelayMs;
  while (!ended().raised() && clock_.nowMs() < killAt) waiter->waitFor(killAt - clock_.nowMs());
  if (!ended().raised()) child_->signalGroup(SIGKILL);
  while (!ended().raised()) waiter->waitFor(-1);
  ended().unsubscribe(sub);
}

void CoreProcess::kill() { child_->signalGroup(SIGKILL); }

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
