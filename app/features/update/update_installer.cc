#include "features/update/update_installer.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/async/scheduler.h"
#include "core/platform/child_process.h"
#include "features/update/file_digest.h"
#include "features/update/update_downloader.h"
#include "features/update/update_folder.h"
#include "vesk/deployment.h"

namespace vesk::update {

std::optional<std::string> packageFileProblem(const std::filesystem::path& path,
                                              const UpdateFile& file,
                                              const std::filesystem::path& updatesDir) {
  if (!path.is_absolute()) return "the path is not absolute";
  // Compared by name: root resolves the same path again, so it must be this one, not one
  // that only leads to the same place.
  if (path.parent_path() != updatesDir || !path.has_filename()) {
    return "the file is not in the app's updates folder " + updatesDir.string();
  }
  std::optional<UpdateFolder> folder;
  try {
    folder.emplace(UpdateFolder::open(updatesDir, /*create=*/false));
  } catch (const std::exception& e) {
    return std::string("the updates folder is refused: ") + e.what();
  }
  // The descriptor is what gets checked, so a link or a swapped name cannot slip through
  // between looking and reading; O_NONBLOCK keeps a pipe under that name from stalling us.
  int fd = ::openat(folder->fd(), path.filename().c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return "the file is missing";
    if (error == ELOOP) return "the file is a link";
    return std::string("the file cannot be opened: ") + g_strerror(error);
  }
  std::optional<std::string> problem;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    problem = "not a plain file";
  } else if (st.st_uid != ::geteuid()) {
    problem = "not owned by the user";
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    problem = "writable by others";
  } else if (st.st_size != file.size) {
    problem = "the size differs from the manifest";
  } else if (sha256OfFd(fd) != file.sha256) {
    problem = "the SHA-256 differs from the manifest";
  }
  ::close(fd);
  return problem;
}

LinuxUpdateInstaller::LinuxUpdateInstaller(Ports ports) : ports_(std::move(ports)) {
  const std::string root(deployment::kInstallRoot);
  // Appended in place: GCC 12 warns wrongly about moving a concatenated temporary here.
  if (ports_.updateProgram.empty())
    ports_.updateProgram.append(root).append("/runtime/vesk-update");
  if (ports_.launcher.empty()) ports_.launcher.append(root).append("/vesk-sarn");
  if (!ports_.updatesDir) {
    ports_.updatesDir = updateCacheDir(std::getenv("XDG_CACHE_HOME"), std::getenv("HOME"));
  }
  if (!ports_.scheduler) ports_.scheduler = &MainLoopScheduler::instance();
  if (!ports_.run) ports_.run = runToExit;
  if (!ports_.startDetached) ports_.startDetached = vesk::startDetached;
  if (!ports_.exitApp) {
    ports_.exitApp = [] {
      std::fflush(nullptr);
      std::_Exit(0);
    };
  }
}

Task<InstallResult> LinuxUpdateInstaller::install(ReadyPackage package) {
  // Checked right before the call: root will read whatever file this path names.
  if (!ports_.updatesDir) {
    g_warning("update install refused: there is no updates folder");
    co_return InstallResult::failed;
  }
  if (auto problem = packageFileProblem(package.path, package.file, *ports_.updatesDir)) {
    g_warning("update install refused: %s", problem->c_str());
    co_return InstallResult::failed;
  }
  // One argument, no shell: the path cannot become anything but a path.
  std::vector<std::string> call{ports_.pkexec, ports_.updateProgram, package.path.string()};
  int status = co_await ports_.run(std::move(call));
  if (status == 126 || status == 127) co_return InstallResult::cancelled;
  if (status != 0) {
    g_warning("update install: the update program ended with %d", status);
    co_return InstallResult::failed;
  }
  // The launcher path is the shell's $0, never part of the script.
  std::vector<std::string> relaunch{std::string("/bin/sh"), std::string("-c"),
                                    std::string("sleep 2; exec \"$0\""), ports_.launcher};
  if (!ports_.startDetached(relaunch)) {
    g_warning("update install: could not start the relaunch");
  }
  ports_.scheduler->after(kExitDelayMs, ports_.exitApp);
  co_return InstallResult::started;
}

namespace {
UpdateInstaller* overriddenInstaller = nullptr;
}

UpdateInstaller& updateInstallerProvider() {
  if (overriddenInstaller) return *overriddenInstaller;
  static auto* installer = new LinuxUpdateInstaller(LinuxUpdateInstaller::Ports{});
  return *installer;
}

void overrideUpdateInstaller(UpdateInstaller* installer) { overriddenInstaller = installer; }

}  // namespace vesk::update
