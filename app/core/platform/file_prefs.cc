#include "core/platform/file_prefs.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vesk {

namespace {

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// The app keeps no log: a failed save reaches the caller as false.
void warnWrite(const std::string&, const char*, int) {}

}  // namespace

FilePrefs::FilePrefs(std::string path) : path_(std::move(path)) { load(); }

std::string FilePrefs::defaultPath() {
  // Only an absolute XDG_CONFIG_HOME counts; a relative one is to be ignored.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && home[0] == '/' ? home : g_get_home_dir()) + "/.config";
  }
  return base + "/vesk-dovi/preferences.json";
}

void FilePrefs::load() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    // No file yet is the ordinary first start; any other failure keeps the file for later.
    struct stat st;
    if (::stat(path_.c_str(), &st) == 0 || errno != ENOENT) {
      unreadable_ = true;
    }
    return;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    unreadable_ = true;
    return;
  }
  auto doc = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    unreadable_ = true;
    return;
  }
  doc_ = std::move(doc);
}

bool FilePrefs::commit(const nlohmann::ordered_json&, const std::string& text) {
  const std::string folder = folderOf(path_);
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    warnWrite(path_, "folder", errno);
    return false;
  }

  std::string tmp = path_ + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    warnWrite(path_, "temporary file", errno);
    return false;
  }
  auto discard = [&](const char* step) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    warnWrite(path_, step, err);
    return false;
  };
  if (::fchmod(fd, 0600) != 0) return discard("mode");
  if (!writeAll(fd, text)) return discard("write");
  if (::fsync(fd) != 0) return discard("sync");
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return discard("close");

  if (unreadable_) {
    // Keep what could not be read instead of replacing it unseen.
    const std::string aside = path_ + ".corrupt";
    if (::rename(path_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      return discard("keep unreadable file");
    }
    unreadable_ = false;
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return discard("rename");

  // The rename is only durable once the folder is synced. The new file is in place already,
  // so a failure here is reported but the write stands.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) warnWrite(path_, "folder sync", errno);
  if (dir >= 0) ::close(dir);
  return true;
}

}  // namespace vesk
