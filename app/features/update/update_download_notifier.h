// The background download of the checked update: `updateDownloadProvider` holds its state,
// which the update notice watches. One update is tried at most three times (at once, 30 s
// after the first failure, 120 s after the second); a newer check starts over.
#pragma once

#include <sigc++/connection.h>
#include <sigc++/signal.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "features/update/update_downloader.h"
#include "features/update/update_manifest.h"

namespace vesk {
class Scheduler;
}

namespace vesk::update {

class AppUpdateProvider;

enum class FetchPhase { idle, downloading, ready, failed };

struct UpdateFetch {
  FetchPhase phase = FetchPhase::idle;
  std::optional<std::string> version;
  std::optional<std::filesystem::path> path;  // set only when ready

  bool operator==(const UpdateFetch&) const = default;
};

class UpdateDownloadNotifier {
 public:
  struct Ports {
    Scheduler* scheduler = nullptr;
    AppUpdateProvider* updates = nullptr;
    // `updateDownloaderProvider`: null when there is no cache folder.
    std::function<Task<std::shared_ptr<UpdateFetcher>>()> downloader;
    UpdateSites sites;
    // `updateAttemptLimitProvider` and `updateRetryDelaysProvider`.
    int64_t attemptLimitMs = 900'000;
    std::vector<int64_t> retryDelaysMs{30'000, 120'000};
  };

  explicit UpdateDownloadNotifier(Ports ports);
  // Cancels the running attempt.
  ~UpdateDownloadNotifier();
  UpdateDownloadNotifier(const UpdateDownloadNotifier&) = delete;
  UpdateDownloadNotifier& operator=(const UpdateDownloadNotifier&) = delete;

  // The first watch builds the state (starting the update check when none ran) and follows
  // every later check.
  void watch();
  const UpdateFetch& state() const;
  sigc::signal<void()>& signalChanged();

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
  sigc::connection updates_;
};

// The app's notifier: the app's update check, its cache folder and the download client.
UpdateDownloadNotifier& updateDownloadProvider();
// Tests put their own in place (not owned); null goes back to the app's.
void overrideUpdateDownloadProvider(UpdateDownloadNotifier* notifier);

}  // namespace vesk::update
