// The app's preferences, kept in one JSON file in the user's configuration folder.
#pragma once

#include <string>

#include "core/platform/json_prefs.h"

namespace vesk {

// Every write replaces the whole file atomically: a temporary file in the same folder
// (mode 0600) is written and synced, renamed over the old one, and the folder is synced, so
// a crash or a full disk leaves either the old file or the new one, never a mix.
//
// A file that cannot be read or parsed at start leaves the store empty. It is kept as it is
// until the first successful write, which first moves it aside to "<file>.corrupt" (that
// write fails, changing nothing, when the move fails). So a file that was unreadable only for
// a moment is read again at the next start when nothing was written meanwhile. Such a start
// logs one warning. Earlier copies
// move on to "<file>.corrupt.1" and "<file>.corrupt.2"; an older one goes.
//
// Temporary files of a write that never finished (the app was killed) are removed at start.
// A failed write reaches the caller as false and is logged the first time.
class FilePrefs final : public JsonPrefs {
 public:
  // `path` is the file; its folder is created (mode 0700) on the first write when missing.
  explicit FilePrefs(std::string path);

  FilePrefs(const FilePrefs&) = delete;
  FilePrefs& operator=(const FilePrefs&) = delete;

  // $XDG_CONFIG_HOME/vesk-dovi/preferences.json (~/.config when XDG_CONFIG_HOME is unset).
  static std::string defaultPath();

  const std::string& path() const { return path_; }
  // Copies of unreadable files kept beside the file, the newest first.
  static constexpr int kCorruptCopies = 3;

  // True while the file found at start could not be used and has not yet been moved aside.
  bool startedFromUnreadableFile() const { return unreadable_; }

 protected:
  bool commit(const nlohmann::ordered_json& next, const std::string& text) override;

 private:
  void load();
  void readFile();
  void removeStaleTemporaries() const;
  bool moveUnreadableAside() const;
  void warnWrite(const char* step, int error);

  std::string path_;
  bool unreadable_ = false;
  bool warned_ = false;
};

}  // namespace vesk
