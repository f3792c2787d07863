// The logic of the update notice in the page frame's header: what it shows for the checked
// update and its download, what a press does, and the re-check on resume after 6 h.
#pragma once

#include <sigc++/connection.h>
#include <sigc++/signal.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/platform/lifecycle.h"
#include "core/telegram/open_link.h"
#include "features/update/update_manifest.h"

namespace vesk {
class Scheduler;
}

namespace vesk::update {

class AppUpdateProvider;
class UpdateDownloadNotifier;
class UpdateInstaller;

class UpdateNoticeModel {
 public:
  // The shortest time between two checks that a resume starts.
  static constexpr int64_t kRecheckMs = 21'600'000;

  struct Ports {
    AppUpdateProvider* updates = nullptr;
    UpdateDownloadNotifier* downloads = nullptr;
    UpdateInstaller* installer = nullptr;
    Lifecycle* lifecycle = nullptr;
    Scheduler* scheduler = nullptr;
    LinkOpener opener;
    std::string platform;
    UpdateSites sites;
    // A short message; called only while the model exists.
    std::function<void(const std::string& text)> snack;
  };

  struct Shown {
    std::string version;
    bool ready = false;
    bool operator==(const Shown&) const = default;
  };

  explicit UpdateNoticeModel(Ports ports);
  ~UpdateNoticeModel();
  UpdateNoticeModel(const UpdateNoticeModel&) = delete;
  UpdateNoticeModel& operator=(const UpdateNoticeModel&) = delete;

  // None: the notice takes no space.
  std::optional<Shown> shown() const;
  // The button's text and its accessible name in the current language.
  static std::string label(const Shown& shown);
  static std::string accessibleName(const Shown& shown);

  // Installs when ready, else opens the download address outside the app.
  void press();
  bool installing() const;

  // Emitted whenever shown() may have changed.
  sigc::signal<void()>& signalChanged() { return changed_; }

 private:
  struct Alive;
  void onResume();

  Ports ports_;
  int64_t lastCheckMs_ = 0;
  std::shared_ptr<Alive> alive_;
  Lifecycle::Registration lifecycle_;
  sigc::connection updates_;
  sigc::connection downloads_;
  sigc::signal<void()> changed_;
};

}  // namespace vesk::update
