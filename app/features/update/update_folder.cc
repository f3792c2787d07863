#include "features/update/update_folder.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vesk::update {
namespace {

namespace fs = std::filesystem;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Why a step could not be opened as a folder: a link (or anything but a folder) is refused,
// everything else is a plain file-system failure.
[[noreturn]] void openFailed(const fs::path& path, int error) {
  if (error == ELOOP || error == ENOTDIR) {
    throw UpdateFolderError(path.string() + " is a link or not a folder");
  }
  throw std::system_error(error, std::generic_category(), "Could not open " + path.string());
}

// The folder `name` inside `parent`, made first when asked; never through a link.
int openStep(int parent, const std::string& name, const fs::path& path, bool create) {
  if (create && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "Could not create " + path.string());
  }
  int fd = ::openat(parent, name.c_str(), kDirFlags);
  if (fd < 0) openFailed(path, errno);
  return fd;
}

struct stat statOf(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "Could not read " + path.string());
  }
  return st;
}

void requireOwn(const struct stat& st, const fs::path& path) {
  if (st.st_uid != ::geteuid()) {
    throw UpdateFolderError(path.string() + " does not belong to the user");
  }
}

}  // namespace

UpdateFolder UpdateFolder::open(const fs::path& path, bool create) {
  if (!path.is_absolute() || !path.has_filename() || !path.parent_path().has_filename()) {
    throw UpdateFolderError(path.string() + " is not a folder of the app");
  }
  const fs::path appDir = path.parent_path();
  const fs::path cacheDir = appDir.parent_path();

  // What lies above the cache folder is the system's and the user's home; the cache folder
  // itself is where the app's part begins.
  if (create && g_mkdir_with_parents(cacheDir.c_str(), 0700) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "Could not create " + cacheDir.string());
  }
  Fd cache(::open(cacheDir.c_str(), kDirFlags));
  if (cache.get() < 0) openFailed(cacheDir, errno);

  Fd app(openStep(cache.get(), appDir.filename().string(), appDir, create));
  const struct stat appSt = statOf(app.get(), appDir);
  requireOwn(appSt, appDir);
  // Whoever may write here could put another updates folder in place of ours.
  if ((appSt.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
      ::fchmod(app.get(), appSt.st_mode & 07755) != 0) {
    throw std::system_error(errno, std::generic_category(), "Could not protect " + appDir.string());
  }

  Fd updates(openStep(app.get(), path.filename().string(), path, create));
  const struct stat st = statOf(updates.get(), path);
  requireOwn(st, path);
  if ((st.st_mode & 07777) != 0700 && ::fchmod(updates.get(), 0700) != 0) {
    throw std::system_error(errno, std::generic_category(), "Could not protect " + path.string());
  }
  return UpdateFolder(updates.release(), path);
}

UpdateFolder::UpdateFolder(UpdateFolder&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

UpdateFolder& UpdateFolder::operator=(UpdateFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

UpdateFolder::~UpdateFolder() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vesk::update
