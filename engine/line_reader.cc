/*
 * Collects input chunks in a buffer and hands out one line per call, keeping bytes past the line
 * feed for the next call.
 */
#include "engine/line_reader.h"

namespace vesk::engine {

LineReader::Status LineReader::next(std::string& line) {
  char chunk[16384];
  for (;;) {
    std::size_t lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      // The length counts a carriage return: with the default limit, 81919 bytes before the feed
      // pass and 81920 do not.
      if (lf > max_) return Status::tooLong;
      line.assign(buffer_, 0, lf);
      buffer_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Status::line;
    }
    if (buffer_.size() > max_) return Status::tooLong;
    if (ended_) {
      if (buffer_.empty()) return Status::end;
      line = std::move(buffer_);
      buffer_.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Status::line;
    }
    ssize_t n = input_.read(chunk, sizeof chunk);
    if (n < 0) return Status::readError;
    if (n == 0) {
      ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace vesk::engine
