// Byte streams of the engine: its standard input and output, and the core's output pipe.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/cancellation.h"

namespace vesk::engine {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Bytes read (> 0), 0 at the end of the stream, -1 on a read error or when stopped.
  virtual ssize_t read(char* buffer, std::size_t size) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all bytes; false when the stream is gone or failed.
  virtual bool write(std::string_view bytes) = 0;
};

// Reads a file descriptor; a cancellation, when given, wakes a blocked read and makes it give -1.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd, const Cancellation* stopOn = nullptr);
  ~FdReader() override;
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;

  ssize_t read(char* buffer, std::size_t size) override;

 private:
  // Shared with the cancellation's callback, which may still run while this reader goes away;
  // the descriptor closes with the last holder, so the callback never writes to a reused one.
  struct WakeFd {
    int fd = -1;
    ~WakeFd();
  };

  int fd_;
  std::shared_ptr<WakeFd> wake_;
  const Cancellation* stopOn_;
  Listeners::Id listener_ = 0;
};

class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  bool write(std::string_view bytes) override;

 private:
  int fd_;
};

// Lets a second thread write the run's last lines when the loop task cannot: whole writes
// never interleave, and once the last line has gone out nothing more does.
class LastLineWriter final : public ByteWriter {
 public:
  LastLineWriter(ByteWriter& out, std::string lastLine)
      : out_(out), lastLine_(std::move(lastLine)) {}

  bool write(std::string_view bytes) override;
  // Writes `before` and then the last line, unless the last line has already gone out. Gives
  // up when a write of the loop task has blocked for longer than waitMs.
  void finish(std::string_view before, int waitMs);

 private:
  ByteWriter& out_;
  const std::string lastLine_;
  std::timed_mutex mutex_;
  bool finished_ = false;
};

}  // namespace vesk::engine
