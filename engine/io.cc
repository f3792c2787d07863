#include "engine/io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>

namespace vesk::engine {

FdReader::FdReader(int fd, const Cancellation* stopOn) : fd_(fd), stopOn_(stopOn) {
  if (!stopOn_) return;
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return;
  int wake = wakeFd_;
  listener_ = stopOn_->subscribe([wake] {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  });
}

FdReader::~FdReader() {
  if (stopOn_) stopOn_->unsubscribe(listener_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

ssize_t FdReader::read(char* buffer, std::size_t size) {
  for (;;) {
    if (stopOn_ && stopOn_->cancelled()) return -1;
    if (wakeFd_ >= 0) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (fds[1].revents != 0) return -1;
      if (fds[0].revents == 0) continue;
    }
    ssize_t n = ::read(fd_, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : n;
  }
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
