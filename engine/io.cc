/*
 * Moves bytes over file descriptors and retries calls that a signal interrupted. A reader given a
 * cancellation waits on its descriptor and an event descriptor together, and the cancellation's
 * callback writes to the latter. LastLineWriter puts a mutex and a finished flag in front of
 * another writer.
 */
#include "engine/io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace vesk::engine {

FdReader::WakeFd::~WakeFd() {
  if (fd >= 0) ::close(fd);
}

FdReader::FdReader(int fd, const Cancellation* stopOn) : fd_(fd), stopOn_(stopOn) {
  if (!stopOn_) return;
  auto wake = std::make_shared<WakeFd>();
  wake->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake->fd < 0) return;
  wake_ = wake;
  listener_ = stopOn_->subscribe([wake] {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake->fd, &one, sizeof one);
  });
}

FdReader::~FdReader() {
  if (stopOn_) stopOn_->unsubscribe(listener_);
}

ssize_t FdReader::read(char* buffer, std::size_t size) {
  for (;;) {
    if (stopOn_ && stopOn_->cancelled()) return -1;
    if (wake_) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_->fd, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      // The counter is not drained, so later reads stop here too, and a stop wins over input that
      // is ready at the same moment.
      if (fds[1].revents != 0) return -1;
      if (fds[0].revents == 0) continue;
    }
    ssize_t n = ::read(fd_, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : n;
  }
}

bool LastLineWriter::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (finished_) return false;
  const bool ok = out_.write(bytes);
  // The last line is recognised only when it is passed alone in one call.
  if (bytes == lastLine_) finished_ = true;
  return ok;
}

void LastLineWriter::finish(std::string_view before, int waitMs) {
  std::unique_lock lock(mutex_, std::chrono::milliseconds(waitMs));
  if (!lock.owns_lock() || finished_) return;
  // Set before writing, so a failed write still closes the stream to later lines.
  finished_ = true;
  if (!before.empty() && !out_.write(before)) return;
  out_.write(lastLine_);
}

bool FdWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace vesk::engine
