// Unblocks a reader stuck opening a FIFO with no writer: after the limit it opens the FIFO for
// writing and closes it at once, so the reader sees an empty file. The open succeeds only while
// a reader holds the FIFO, so whether it did tells that something blocked there; and the test
// goes on (and fails) instead of hanging.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace vesk::testing {

class FifoWatchdog {
 public:
  FifoWatchdog(std::filesystem::path fifo, std::chrono::milliseconds limit)
      : thread_([this, fifo = std::move(fifo), limit] {
          std::unique_lock lock(mutex_);
          if (wake_.wait_for(lock, limit, [this] { return done_; })) return;
          std::error_code ec;
          if (!std::filesystem::is_fifo(std::filesystem::symlink_status(fifo, ec))) return;
          // Non-blocking: with no reader waiting it fails instead of hanging here.
          const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
          fired_ = fd >= 0;
        }) {}
  ~FifoWatchdog() { finish(); }
  FifoWatchdog(const FifoWatchdog&) = delete;
  FifoWatchdog& operator=(const FifoWatchdog&) = delete;
  // True when the watchdog had to unblock a reader.
  bool finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace vesk::testing
