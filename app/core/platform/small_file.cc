/*
 * Opens the file without blocking, checks the open descriptor and reads up to end of file, handing
 * out text only when the whole file fitted the limit.
 */
#include "core/platform/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vesk {

SmallFile readSmallFile(const std::string& path, size_t maxBytes, bool followLinks) {
  SmallFile file;
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    file.status = errno == ENOENT ? SmallFile::Status::missing : SmallFile::Status::refused;
    return file;
  }
  // From here the result stays refused unless the loop reaches end of file.
  file.status = SmallFile::Status::refused;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<unsigned long long>(st.st_size) <= maxBytes) {
    std::string text;
    text.reserve(static_cast<size_t>(st.st_size));
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        file.status = SmallFile::Status::read;
        file.text = std::move(text);
        break;
      }
      // With maxBytes 100 and 90 bytes held, a read of 11 makes 101 and stops here; the partial
      // text is dropped.
      if (n < 0 || text.size() + static_cast<size_t>(n) > maxBytes) break;
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return file;
}

}  // namespace vesk
