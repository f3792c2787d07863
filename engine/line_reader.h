// Line framing of the engine's standard input: lines end at a line feed, a carriage return
// before it is dropped, and a line may hold at most 81919 bytes before its line feed. A last
// line without a line feed is taken at the end of input.
#pragma once

#include <cstddef>
#include <string>

#include "engine/io.h"

namespace vesk::engine {

inline constexpr std::size_t kMaxRequestLineBytes = 81919;

class LineReader {
 public:
  enum class Status { line, end, tooLong, readError };

  explicit LineReader(ByteReader& input, std::size_t maxLineBytes = kMaxRequestLineBytes)
      : input_(input), max_(maxLineBytes) {}

  Status next(std::string& line);

 private:
  ByteReader& input_;
  std::size_t max_;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace vesk::engine
