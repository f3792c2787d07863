/*
 * Downloads the offered update in the background and publishes its progress as one state value.
 * Each finished check leads to a rebuild, which raises the generation, cancels the running attempt
 * and either starts a coroutine for the update or returns to the default state. The coroutine
 * compares its generation with the current one after its waits and leaves without touching the
 * state once it is outdated. All of this lives in a shared inner object, so a coroutine that is
 * still suspended when the notifier goes keeps valid memory. Nothing happens until watch() is
 * called.
 */
#include "features/update/update_download_notifier.h"

#include <glib.h>

#include <cstdlib>

#include "core/async/cancel.h"
#include "core/async/scheduler.h"
#include "core/async/single_flight.h"
#include "core/async/time.h"
#include "core/diag/log.h"
#include "features/update/update_check.h"
#include "vesk/deployment.h"

namespace vesk::update {

struct UpdateDownloadNotifier::Inner : std::enable_shared_from_this<Inner> {
  Ports ports;
  Generation generation;
  // The cancel handle of the attempt in progress, empty when there is none to stop.
  std::optional<CancelSource> running;
  UpdateFetch state;
  sigc::signal<void()> changed;
  bool watched = false;

  void set(UpdateFetch next) {
    // Listeners hear only of real changes; setting an equal state emits nothing.
    if (next == state) return;
    state = std::move(next);
    changed.emit();
  }

  void cancelRunning() {
    if (running) running->cancel();
    running.reset();
  }

  void build();
  static Task<void> run(std::shared_ptr<Inner> self, uint64_t generation, std::string version,
                        UpdateFile file);
};

namespace {

bool knownPlatform(const std::optional<std::string>& platform) {
  return platform && packageNameFor(*platform).has_value();
}

}  // namespace

void UpdateDownloadNotifier::Inner::build() {
  std::optional<AppUpdate> update;
  // The value is optional twice: the outer level is empty until a check has finished, the inner
  // one when there is no update. Both leave `update` empty.
  if (ports.updates && ports.updates->value()) update = *ports.updates->value();
  // Raised before the cancel, so that a coroutine woken by it already finds itself outdated and
  // does not try again.
  const uint64_t current = generation.bump();
  cancelRunning();
  if (!update || !update->file || !knownPlatform(update->platform)) {
    set(UpdateFetch{});
    return;
  }
  set(UpdateFetch{FetchPhase::downloading, update->version, std::nullopt});
  spawn(run(shared_from_this(), current, update->version, *update->file), "downloading the update");
}

// Takes the inner object by value, which keeps it alive across the waits even after the notifier
// has been destroyed.
Task<void> UpdateDownloadNotifier::Inner::run(std::shared_ptr<Inner> self, uint64_t generation,
                                              std::string version, UpdateFile file) {
  std::shared_ptr<UpdateFetcher> downloader;
  try {
    if (self->ports.downloader) downloader = co_await self->ports.downloader();
  } catch (const std::exception& e) {
    g_warning("update download: no downloader: %s", e.what());
  }
  if (!self->generation.isCurrent(generation)) co_return;
  // Having no downloader, whether it came back null or its creation threw, fails at once without
  // retries.
  if (!downloader) {
    self->set(UpdateFetch{FetchPhase::failed, version, std::nullopt});
    co_return;
  }
  const std::string mirrorUrl = self->ports.sites.mirrorPackageUrl(version, file.name);
  Scheduler& scheduler = *self->ports.scheduler;
  size_t attempt = 0;
  while (self->generation.isCurrent(generation)) {
    // Each attempt needs a new source, since one that the time limit cancelled stays cancelled.
    CancelSource source;
    self->running = source;
    auto timedOut = std::make_shared<bool>(false);
    TimerId limit = scheduler.after(self->ports.attemptLimitMs, [source, timedOut]() mutable {
      *timedOut = true;
      source.cancel();
    });
    std::optional<std::filesystem::path> path;
    std::exception_ptr failure;
    try {
      path = co_await downloader->fetch(file, source.token(), mirrorUrl);
    } catch (...) {
      // A co_await is not allowed inside a handler, so the exception is kept and dealt with after
      // it.
      failure = std::current_exception();
    }
    // Stopped on success and failure alike; otherwise the timer could fire during the pause below
    // and cut it short.
    scheduler.cancel(limit);
    // Replaces the cancellation error with the actual cause. If a path arrived all the same, it
    // still wins below.
    if (*timedOut) failure = std::make_exception_ptr(UpdateDownloadException("too slow"));
    if (!self->generation.isCurrent(generation)) co_return;
    if (path) {
      self->running.reset();
      self->set(UpdateFetch{FetchPhase::ready, version, *path});
      co_return;
    }
    diag::caught("downloading the update", failure);
    // There is one more attempt than there are delays: with two delays, attempts 0 and 1 are
    // followed by a pause and a failure of attempt 2 is final.
    if (attempt >= self->ports.retryDelaysMs.size()) {
      self->running.reset();
      self->set(UpdateFetch{FetchPhase::failed, version, std::nullopt});
      co_return;
    }
    // A new generation (or the notifier's end) cuts the pause short.
    co_await sleep(scheduler, self->ports.retryDelaysMs[attempt], source.token());
    // If the pause was cut short by a new generation, the loop condition ends the coroutine here.
    ++attempt;
  }
}

UpdateDownloadNotifier::UpdateDownloadNotifier(Ports ports) : inner_(std::make_shared<Inner>()) {
  // run() uses the scheduler without testing it, so it has to be filled in here.
  if (!ports.scheduler) ports.scheduler = &MainLoopScheduler::instance();
  inner_->ports = std::move(ports);
}

UpdateDownloadNotifier::~UpdateDownloadNotifier() {
  // Disconnected first so that no check can start another build; the generation is raised before
  // the cancel for the same reason as in build().
  updates_.disconnect();
  inner_->generation.bump();
  inner_->cancelRunning();
}

void UpdateDownloadNotifier::watch() {
  if (inner_->watched) return;
  inner_->watched = true;
  if (inner_->ports.updates) {
    // A weak pointer, so that the connection does not keep the inner object alive.
    std::weak_ptr<Inner> weak = inner_;
    updates_ = inner_->ports.updates->signalChanged().connect([weak] {
      if (auto inner = weak.lock()) inner->build();
    });
    // Comes after the connection, so the end of the check cannot be missed.
    inner_->ports.updates->watch();
  }
  // Covers an outcome that was there before the connection; with none yet, the state simply stays
  // at its default.
  inner_->build();
}

const UpdateFetch& UpdateDownloadNotifier::state() const { return inner_->state; }

sigc::signal<void()>& UpdateDownloadNotifier::signalChanged() { return inner_->changed; }

namespace {
UpdateDownloadNotifier* overriddenNotifier = nullptr;
}

UpdateDownloadNotifier& updateDownloadProvider() {
  if (overriddenNotifier) return *overriddenNotifier;
  static auto* notifier = [] {
    UpdateDownloadNotifier::Ports ports;
    ports.updates = &appUpdateProvider();
    ports.sites = UpdateSites::deployed();
    ports.downloader = []() -> Task<std::shared_ptr<UpdateFetcher>> {
      // Built once for the app's run, like the folder it writes to.
      static std::shared_ptr<UpdateFetcher> built = []() -> std::shared_ptr<UpdateFetcher> {
        auto dir = updateCacheDir(std::getenv("XDG_CACHE_HOME"), std::getenv("HOME"));
        // The static keeps a null result too, so the folder is not looked for again during this
        // run.
        if (!dir) return nullptr;
        return std::make_shared<UpdateDownloader>(*dir, updateDio(),
                                                  UpdateSites::deployed().folder);
      }();
      co_return built;
    };
    return new UpdateDownloadNotifier(std::move(ports));
  }();
  return *notifier;
}

void overrideUpdateDownloadProvider(UpdateDownloadNotifier* notifier) {
  overriddenNotifier = notifier;
}

}  // namespace vesk::update
