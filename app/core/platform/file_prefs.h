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
// a moment is read again at the next start when nothing was written meanwhile.
class FilePrefs final : public JsonPrefs {
 public:
  // `path` is the file; its folder is created (mode 0700) on the first write when missing.
  explicit FilePrefs(std::string path);

  FilePrefs(const FilePrefs&) = delete;
  FilePrefs& operator=(const FilePrefs&) = delete;

  // $XDG_CONFIG_HOME/vesk-dovi/preferences.json (~/.config when XDG_CONFIG_HOME is unset).
  static std::string defaultPath();

  const std::string& path() const { return path_; }
  // True while the file found at start could not be used and has not yet been moved aside.
  bool startedFromUnreadableFile() const { return unreadable_; }

 protected:
  bool commit(const nlohmann::ordered_json& next, const std::string& text) override;

 private:
  void load();

  std::string path_;
  bool unreadable_ = false;
};

}  // namespace vesk
