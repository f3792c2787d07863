// The app's own folder of downloaded packages, reached without following links. A package in
// it goes to root through pkexec, so every step of the app's part of the path (the cache
// folder, the app's folder, the updates folder) must be a real folder, and the updates folder
// must be the user's own with no access for anyone else.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace vesk::update {

// A folder that may not hold a package; what() says why.
class UpdateFolderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class UpdateFolder {
 public:
  // Opens `path` (<cache>/<app>/<updates>: its last two names are the app's folder and the
  // updates folder, what comes before is the cache folder) step by step without following a
  // link at any of those three. With `create`, missing folders are made (mode 0700). The
  // app's folder and the updates folder must belong to the user; the app's folder loses any
  // write access of others, and the updates folder is made 0700. Throws UpdateFolderError when
  // refused and std::system_error for other file-system failures.
  static UpdateFolder open(const std::filesystem::path& path, bool create);

  UpdateFolder(UpdateFolder&& other) noexcept;
  UpdateFolder& operator=(UpdateFolder&& other) noexcept;
  UpdateFolder(const UpdateFolder&) = delete;
  UpdateFolder& operator=(const UpdateFolder&) = delete;
  ~UpdateFolder();

  // The open updates folder; names inside it are reached relative to this descriptor.
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  UpdateFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace vesk::update
