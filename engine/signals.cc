/*
 * Takes the chosen signals on an ordinary thread, where callbacks may lock and wait as a signal
 * handler may not. The constructor blocks the signals and starts the thread, which calls one
 * callback for the first signal and another for each later one; the destructor wakes it through an
 * eventfd and joins it.
 */
#include "engine/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdint>

namespace vesk::engine {

SignalWatcher::SignalWatcher(std::vector<int> signals, std::function<void(int)> onFirst,
                             std::function<void(int)> onLater)
    : onFirst_(std::move(onFirst)), onLater_(std::move(onLater)) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  // Threads started later inherit this mask, so the watcher should be created before them: a
  // thread that does not block the signals could still receive them in the default way.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) return;
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd_ < 0) return;
  thread_ = std::thread([this] { run(); });
}

SignalWatcher::~SignalWatcher() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
    thread_.join();
  }
  if (signalFd_ >= 0) ::close(signalFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

void SignalWatcher::run() {
  int seen = 0;
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      int signo = static_cast<int>(info.ssi_signo);
      // The count runs across all the signals, so SIGINT followed by SIGTERM is a first and a
      // later one.
      if (seen++ == 0) {
        if (onFirst_) onFirst_(signo);
      } else if (onLater_) {
        onLater_(signo);
      }
    }
  }
}

}  // namespace vesk::engine
