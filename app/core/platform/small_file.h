// Reading a small regular file where waiting is not allowed (the main loop): the open never
// waits for a writer (a FIFO or a device put at the path), and only a regular file of at most
// a given size is read.
#pragma once

#include <cstddef>
#include <string>

namespace vesk {

struct SmallFile {
  enum class Status {
    read,     // text holds the whole file
    missing,  // nothing at the path
    refused,  // not openable, not a regular file, too big, or a read failed
  };
  Status status = Status::missing;
  std::string text;
};

// With followLinks false a link at the path is refused, wherever it leads. The size is checked
// before reading and again on what was read, as the file may grow meanwhile.
SmallFile readSmallFile(const std::string& path, size_t maxBytes, bool followLinks);

}  // namespace vesk
