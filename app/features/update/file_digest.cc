/*
 * Hashes a descriptor's remaining bytes with GLib, 64 KiB at a time; closing the descriptor is
 * left to the caller.
 */
#include "features/update/file_digest.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::update {

std::optional<std::string> sha256OfFd(int fd) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  std::string buffer(1 << 16, '\0');
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    g_checksum_update(sum, reinterpret_cast<const guchar*>(buffer.data()), static_cast<gssize>(n));
  }
  std::optional<std::string> hex;
  // The string belongs to the checksum, so it is copied before the free.
  if (ok) hex = g_checksum_get_string(sum);
  g_checksum_free(sum);
  return hex;
}

}  // namespace vesk::update
