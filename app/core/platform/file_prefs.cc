#include "core/platform/file_prefs.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/json_read.h"
#include "core/platform/small_file.h"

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

std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name mkostemp gives a temporary of this file: "<name>." and six letters or digits.
bool isTemporaryOf(std::string_view entry, std::string_view base) {
  if (entry.size() != base.size() + 7 || !entry.starts_with(base) || entry[base.size()] != '.')
    return false;
  for (char c : entry.substr(base.size() + 1)) {
    if (!g_ascii_isalnum(c)) return false;
  }
  return true;
}

std::string corruptCopy(const std::string& path, int index) {
  return index == 0 ? path + ".corrupt" : path + ".corrupt." + std::to_string(index);
}

}  // namespace

FilePrefs::FilePrefs(std::string path) : path_(std::move(path)) {
  removeStaleTemporaries();
  load();
}

void FilePrefs::warnWrite(const char* step, int error) {
  // Once: a store that cannot write fails every save the same way.
  if (warned_) return;
  warned_ = true;
  g_log("vesk-app", G_LOG_LEVEL_WARNING, "Preferences not saved: %s failed: %s", step,
        g_strerror(error));
}

void FilePrefs::removeStaleTemporaries() const {
  // Only this process writes the file (the app runs once per session), so every temporary of
  // its pattern found at start is left from a write that was cut off.
  const std::string folder = folderOf(path_);
  const std::string base = baseOf(path_);
  GDir* dir = g_dir_open(folder.c_str(), 0, nullptr);
  if (!dir) return;
  while (const char* name = g_dir_read_name(dir)) {
    if (!isTemporaryOf(name, base)) continue;
    const std::string entry = folder + "/" + name;
    struct stat st;
    if (::lstat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
      ::unlink(entry.c_str());
    }
  }
  g_dir_close(dir);
}

bool FilePrefs::moveUnreadableAside() const {
  // Each earlier copy moves one place on, the oldest is replaced. A step that fails (something
  // that is no copy of ours stands in the way) leaves that copy where it is.
  for (int i = kCorruptCopies - 1; i > 0; --i) {
    const std::string from = corruptCopy(path_, i - 1);
    struct stat st;
    if (::lstat(from.c_str(), &st) == 0) ::rename(from.c_str(), corruptCopy(path_, i).c_str());
  }
  return ::rename(path_.c_str(), corruptCopy(path_, 0).c_str()) == 0 || errno == ENOENT;
}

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
  readFile();
  // The app then starts as on a first run; that must not pass unseen.
  if (unreadable_) {
    g_log("vesk-app", G_LOG_LEVEL_WARNING,
          "Preferences file could not be read; starting without it. It is kept aside as "
          "\"%s.corrupt\" at the first save.",
          baseOf(path_).c_str());
  }
}

void FilePrefs::readFile() {
  // Read on the main loop at start, so only a plain file of a sane size is read; anything else
  // counts as unreadable. A link is followed, as the user's own folder may link the file
  // elsewhere. No file yet is the ordinary first start.
  SmallFile file = readSmallFile(path_, kMaxFileBytes, /*followLinks=*/true);
  if (file.status == SmallFile::Status::missing) return;
  if (file.status != SmallFile::Status::read) {
    unreadable_ = true;
    return;
  }
  auto doc = json::parseOrdered(file.text);
  if (!doc || !doc->is_object()) {
    unreadable_ = true;
    return;
  }
  doc_ = std::move(*doc);
}

bool FilePrefs::commit(const nlohmann::ordered_json&, const std::string& text) {
  const std::string folder = folderOf(path_);
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    warnWrite("folder", errno);
    return false;
  }

  std::string tmp = path_ + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    warnWrite("temporary file", errno);
    return false;
  }
  auto discard = [&](const char* step) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    warnWrite(step, err);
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
    if (!moveUnreadableAside()) return discard("keep unreadable file");
    unreadable_ = false;
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return discard("rename");

  // The rename is only durable once the folder is synced. The new file is in place already,
  // so a failure here is reported but the write stands.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) warnWrite("folder sync", errno);
  if (dir >= 0) ::close(dir);
  return true;
}

}  // namespace vesk
