#include "io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>

namespace vesk::standin {

std::optional<std::string> ReadAll(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      // What was read before the error is dropped, so a caller never takes a partial input for a
      // whole one.
      return std::nullopt;
    }
  }
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void WriteLine(int fd, std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  WriteAll(fd, text);
}

bool WriteFile(const std::string& path, std::string_view bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, bytes);
  // The descriptor is closed even after a failed write, and an error from close() also counts as
  // failure, since it can report a late write error.
  return close(fd) == 0 && ok;
}

std::optional<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto text = ReadAll(fd);
  close(fd);
  return text;
}

static int64_t ClockMs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t WallMs() { return ClockMs(CLOCK_REALTIME); }
int64_t MonoMs() { return ClockMs(CLOCK_MONOTONIC); }

// Empty parts are left out: "a,,b," gives "a" and "b", and an empty text gives no parts.
std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    std::string_view part = text.substr(start, at == std::string_view::npos ? at : at - start);
    if (!part.empty()) parts.emplace_back(part);
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::optional<int64_t> ParseInt(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars() stops at the first character that does not fit, so the end check is what refuses
  // "12x". A value beyond int64_t sets the error code.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace vesk::standin
