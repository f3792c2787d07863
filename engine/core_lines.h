// What the engine reads from the core's log: each line sorted into a failure class, and the
// splitter that turns the core's error stream into lines.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace vesk::engine {

inline constexpr std::string_view kCoreExitClass = "core_exit";
inline constexpr std::size_t kMaxPendingLineBytes = 4096;

// The failure class of a core log line ("core_dns", ..., "core_exit"), or empty.
std::string classifyCoreLine(std::string_view line);

// The sink of the core's error stream: hands every complete line (without its line feed) to the
// handler; an unfinished line that grows beyond 4096 bytes is handed over as one piece.
class LineWriter {
 public:
  explicit LineWriter(std::function<void(std::string_view)> handler)
      : handler_(std::move(handler)) {}

  // Always takes the whole input.
  std::size_t write(std::string_view bytes);

 private:
  std::mutex mutex_;
  std::string buffer_;
  std::function<void(std::string_view)> handler_;
};

}  // namespace vesk::engine
