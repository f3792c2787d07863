// Byte streams of the engine: its standard input and output, and the core's output pipe.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <memory>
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

}  // namespace vesk::engine
