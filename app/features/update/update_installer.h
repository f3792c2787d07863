// Installing a downloaded package: the update program runs as root through pkexec, then a
// shell relaunches the launcher and the app ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "features/update/update_manifest.h"

namespace vesk {
class Scheduler;
}

namespace vesk::update {

enum class InstallResult { started, needsPermission, cancelled, failed };

// A verified package: its file and the manifest entry it was checked against.
struct ReadyPackage {
  std::filesystem::path path;
  UpdateFile file;
};

class UpdateInstaller {
 public:
  virtual ~UpdateInstaller() = default;
  virtual bool canInstall() const { return true; }
  virtual Task<InstallResult> install(ReadyPackage package) = 0;
};

// Why the file may not go to the privileged update program, or none: it must sit directly in
// the app's own updates folder `updatesDir` (reached without following links, the user's,
// mode 0700), and be our own plain file (not a link), writable by nobody else, with the
// entry's size and SHA-256.
std::optional<std::string> packageFileProblem(const std::filesystem::path& path,
                                              const UpdateFile& file,
                                              const std::filesystem::path& updatesDir);

class LinuxUpdateInstaller final : public UpdateInstaller {
 public:
  struct Ports {
    std::string pkexec = "/usr/bin/pkexec";
    std::string updateProgram;  // default: <install root>/runtime/vesk-update
    std::string launcher;       // default: <install root>/vesk-sarn
    // The folder a package must sit in; default: the app's updates folder in the user's cache.
    std::optional<std::filesystem::path> updatesDir;
    Scheduler* scheduler = nullptr;
    // Exit status of the finished program; -1 when it could not run.
    std::function<Task<int>(std::vector<std::string> argv)> run;
    std::function<bool(const std::vector<std::string>& argv)> startDetached;
    // Ends the app's process with status 0.
    std::function<void()> exitApp;
  };

  // The time between a started installation and the end of the app.
  static constexpr int64_t kExitDelayMs = 300;

  explicit LinuxUpdateInstaller(Ports ports);

  // started: the package is installed, the relaunch is on its way and the app ends in
  // 300 ms. cancelled: the privilege prompt was dismissed or refused (pkexec 126 or 127).
  // failed: anything else, a package file that no longer passes its checks included.
  Task<InstallResult> install(ReadyPackage package) override;

 private:
  Ports ports_;
};

// The app's installer: the real programs, the main loop, the process's end.
UpdateInstaller& updateInstallerProvider();
// Tests put their own in place (not owned); null goes back to the app's.
void overrideUpdateInstaller(UpdateInstaller* installer);

}  // namespace vesk::update
