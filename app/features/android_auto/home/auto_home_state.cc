// Creation, lifecycle, timers and the periodic reads of the home screen.
#include "features/android_auto/home/auto_home_state.h"

#include <glib.h>

#include "core/async/time.h"
#include "core/diag/log.h"
#include "core/platform/prefs.h"
#include "features/android_auto/connection/auto_vpn.h"
#include "features/android_auto/desktop_tray.h"

namespace vesk {
namespace {

constexpr int64_t kForegroundTickMs = 1000;
constexpr int64_t kBackgroundTickMs = 5000;
// A status read may outlast several 1000 ms ticks. With an answer after 3 s, the ticks in between
// find `statusReadRunning_` set and start no second read.
constexpr int64_t kStatusLimitMs = 5000;
constexpr int64_t kStatsLimitMs = 2000;
// Two limits work together in locateRoute(): 60 s between any two lookups and 15 min between two
// of the same tag. After a lookup of tag A at 0, tag B may follow at 60000 and A again at 900000,
// unless clearTraffic() has emptied the map.
constexpr int64_t kCountryLookupEveryMs = 60000;
constexpr int64_t kCountryLookupPerTagMs = 900000;
constexpr int64_t kCountryLookupLimitMs = 20000;

// A null frame, a non-object, a missing key and a non-string value all give nullopt. The type
// check comes before `get`, which would throw on another type.
std::optional<std::string> textMember(const nlohmann::json* frame, const char* key) {
  if (frame == nullptr || !frame->is_object()) return std::nullopt;
  auto it = frame->find(key);
  if (it == frame->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The constructor is private, so `make_shared` can't reach it. Binding waits for start() because
// weak_from_this() yields nothing usable until this shared pointer exists.
std::shared_ptr<AutoHomeState> AutoHomeState::create(int64_t accountId, Ports ports) {
  return std::shared_ptr<AutoHomeState>(new AutoHomeState(accountId, std::move(ports)));
}

// `sched_` and `vpn_` are references picked out of `ports_`, so `ports_` must stay declared before
// them, and the objects behind both must outlive this state.
AutoHomeState::AutoHomeState(int64_t accountId, Ports ports)
    : accountId_(accountId),
      ports_(std::move(ports)),
      sched_(ports_.scheduler ? *ports_.scheduler : MainLoopScheduler::instance()),
      vpn_(ports_.vpn ? *ports_.vpn : autoVpnProvider()) {
  createdAtMs_ = sched_.nowMs();
  termShown_ = termLabel();
}

AutoHomeState::~AutoHomeState() { dispose(); }

int64_t AutoHomeState::homeMs() const { return sched_.nowMs() - createdAtMs_; }

// Asks the port afresh on every call and returns a copy, so a coroutine can go on using the
// account after a suspension even if the sign-in has changed.
std::optional<AuthAuthenticated> AutoHomeState::authenticated() const {
  if (!ports_.auth) return std::nullopt;
  AuthState state = ports_.auth();
  if (auto* a = std::get_if<AuthAuthenticated>(&state)) return *a;
  return std::nullopt;
}

bool AutoHomeState::signedIn() const { return !disposed_ && authenticated().has_value(); }

bool AutoHomeState::trayEnabled() const { return ports_.tray && ports_.tray->enabled(); }

bool AutoHomeState::isTrayHome() const { return ports_.tray && ports_.tray->isHome(this); }

// In the foreground the status doesn't matter; in the background both an enabled tray and a
// connected tunnel are needed. An unknown status counts as not connected.
bool AutoHomeState::canMaintainRoutes() const {
  return foreground_ || (trayEnabled() && status_ == AutoStatus::connected);
}

void AutoHomeState::start() {
  if (started_ || disposed_) return;
  started_ = true;
  // The stored simple layout, unless the user chose one on this screen meanwhile.
  if (ports_.prefs && !simpleSetByUser_ && ports_.prefs->getBool("dovi_granny_mode") == true) {
    simple_ = true;
  }
  if (ports_.makeContainers) containers_ = ports_.makeContainers();
  if (containers_) {
    // The callbacks hold weak pointers. A strong one here would close a cycle, since this state
    // owns the containers and they hold the callback, and the destructor would never run.
    std::weak_ptr<AutoHomeState> weak = weak_from_this();
    containersChanged_ = containers_->onChanged([weak] {
      if (auto self = weak.lock()) self->containerChanged();
    });
  }
  if (trayEnabled()) {
    std::weak_ptr<AutoHomeState> weak = weak_from_this();
    ports_.tray->bindHome(
        this,
        [weak](AutoStatus status) {
          if (auto self = weak.lock())
            spawn(self->desktopCommand(status), "running a tray command");
        },
        [weak]() -> Task<void> {
          if (auto self = weak.lock()) co_await self->quitDesktop();
        });
    ports_.tray->refresh();
  }
  if (ports_.lifecycle) {
    std::weak_ptr<AutoHomeState> weak = weak_from_this();
    lifecycleRegistration_ = ports_.lifecycle->onStateChanged([weak](AppState state) {
      if (auto self = weak.lock()) self->didChangeAppLifecycleState(state);
    });
  }
  if (ports_.noticeTaps) {
    std::weak_ptr<AutoHomeState> weak = weak_from_this();
    noticeTaps_ = ports_.noticeTaps([weak](const HomeNoticeTap& tap) {
      if (auto self = weak.lock()) spawn(self->onNoticeTap(tap), "opening a tapped notice");
    });
  }
  // After the first frame; the frame waits for none of it.
  std::weak_ptr<AutoHomeState> weak = weak_from_this();
  sched_.after(0, [weak] {
    if (auto self = weak.lock()) spawn(self->afterFirstFrame(), "starting after the first frame");
  });
  if (ports_.releaseFreedMemory) {
    // By then the entrances have ended and the first answers have come.
    constexpr int64_t kSettledMs = 8000;
    settledTimer_ = sched_.after(kSettledMs, [weak] {
      auto self = weak.lock();
      if (!self) return;
      // The id is cleared once the timer has fired, so a later dispose() doesn't cancel an id that
      // is no longer armed.
      self->settledTimer_ = 0;
      self->ports_.releaseFreedMemory();
    });
  }
}

Task<void> AutoHomeState::afterFirstFrame() {
  // Holds the state across every suspension below; the caller's own locked pointer is gone as soon
  // as its callback returns.
  auto self = shared_from_this();
  if (disposed_) co_return;
  resume();
  auto auth = authenticated();
  if (!auth) co_return;
  if (ports_.attachNotices) ports_.attachNotices(*auth);
  if (!disposed_ && ports_.takePendingTap) co_await onNoticeTap(ports_.takePendingTap());
  // The permission question has its own catch, so its failure doesn't keep the location steps
  // after it from running.
  if (ports_.askNotices) {
    try {
      co_await ports_.askNotices(*auth);
    } catch (...) {
      vesk::diag::caught("asking for the notice permission");
    }
  }
  if (disposed_) co_return;
  try {
    if (ports_.geoAskOnce) co_await ports_.geoAskOnce();
    if (ports_.geoReportDaily) co_await ports_.geoReportDaily(*auth);
  } catch (...) {
    vesk::diag::caught("sending the location report");
  }
}

void AutoHomeState::dispose() {
  if (disposed_) return;
  // Set before anything is torn down, so callbacks set off by the steps below and coroutines that
  // resume later see it and return. It also makes the destructor's second call harmless.
  disposed_ = true;
  // The tray is touched only while it is bound to this very object; a home screen that has taken
  // it over since keeps its binding and status.
  if (isTrayHome()) {
    ports_.tray->unbindHome(this);
    ports_.tray->update(std::nullopt);
    ports_.tray->refresh();
  }
  ++trafficEpoch_;
  trafficChanged_.clear();
  // Disconnected before the containers are disposed, so a change they signal while closing doesn't
  // reach this state.
  containersChanged_.disconnect();
  if (containers_) containers_->dispose();
  lifecycleRegistration_.reset();
  cancelTicker();
  cancelPollTimer();
  cancelAccessTimer();
  cancelSettledTimer();
  noticeTaps_.disconnect();
  expiryCheck_.reset();
  changed_.clear();
  snack_.clear();
}

void AutoHomeState::cancelSettledTimer() {
  if (settledTimer_) sched_.cancel(settledTimer_);
  settledTimer_ = 0;
}

void AutoHomeState::redraw() {
  if (disposed_) return;
  // Every redraw passes the status to the tray, so screen and tray never disagree for long.
  setQuickPhase();
  changed_.emit();
}

void AutoHomeState::setQuickPhase() {
  if (isTrayHome()) ports_.tray->update(status_);
}

// --- lifecycle and timers ---

void AutoHomeState::didChangeAppLifecycleState(AppState state) {
  if (disposed_) return;
  foreground_ = state == AppState::kResumed;
  // startTicker() overwrites `ticker_` without cancelling it, so the old tick must go first, or
  // two chains would run side by side.
  cancelTicker();
  if (!foreground_) {
    cancelPollTimer();
    if (trayEnabled() && state != AppState::kDetached) {
      // The background tick keeps a connected tunnel's status, traffic and containers going
      // while the window sits in the tray; the access refresh stays armed.
      startTicker(kBackgroundTickMs, true);
      return;
    }
    if (probeRunner_) spawn(probeRunner_->cancelProbes(), "cancelling the route probes");
  }
  cancelAccessTimer();
  // Raises the traffic epoch, so a read begun before the change of state is dropped when it
  // answers. The route is kept only for a tunnel known to be connected.
  clearTraffic(status_ == AutoStatus::connected);
  if (foreground_) {
    resume();
    if (ports_.pollNotices) ports_.pollNotices();
    if (auto auth = authenticated(); auth && ports_.geoReportDaily) {
      spawn(ports_.geoReportDaily(*auth), "sending the location report");
    }
  }
}

void AutoHomeState::resume() {
  if (disposed_) return;
  cancelTicker();
  tickTerm();
  startTicker(kForegroundTickMs, false);
  if (containers_) {
    // A poll timer that survived the background stay is left alone. The immediate poll below is
    // forced unless the containers are known to be unsupported.
    if (!pollTimer_) startPollTimer();
    spawn(pollContainer(containers_->supported() != ContainersSupported::no),
          "polling the route container");
  }
  spawn(refreshAccess(), "refreshing the access");
}

// Builds a repeating tick from one-shot timers. Each run arms the next before it spawns its reads
// and waits for none of them, so a slow or failed read can't stop the chain.
void AutoHomeState::startTicker(int64_t periodMs, bool background) {
  std::weak_ptr<AutoHomeState> weak = weak_from_this();
  ticker_ = sched_.after(periodMs, [weak, periodMs, background] {
    auto self = weak.lock();
    if (!self || self->disposed_) return;
    self->ticker_ = 0;
    self->startTicker(periodMs, background);
    if (background) {
      spawn(self->readStatus(), "reading the VPN status");
      if (self->status_ == AutoStatus::connected) {
        spawn(self->readTraffic(), "reading the traffic");
        spawn(self->pollContainer(), "polling the route container");
      }
    } else {
      self->tickTerm();
      spawn(self->readStatus(), "reading the VPN status");
      spawn(self->readTraffic(), "reading the traffic");
    }
  });
}

void AutoHomeState::cancelTicker() {
  if (ticker_) sched_.cancel(ticker_);
  ticker_ = 0;
}

// --- reads ---

Task<void> AutoHomeState::readStatus() {
  auto self = shared_from_this();
  // While a busy step runs, the status is left to it. The generation noted next also catches a
  // step that began and ended entirely during the read.
  if (statusReadRunning_ || busy_ || disposed_) co_return;
  const uint64_t g = generation_;
  statusReadRunning_ = true;
  std::optional<AutoStatus> answer;
  try {
    answer = co_await withTimeout(sched_, kStatusLimitMs, vpn_.status());
  } catch (...) {
    vesk::diag::caught("reading the VPN status");
  }
  // Cleared before the result is judged, because an early return with the flag still set would
  // block every later read.
  statusReadRunning_ = false;
  if (disposed_ || g != generation_ || busy_) co_return;
  if (answer) {
    const bool retryShown = failure_ && failure_->retry;
    // An unchanged status needs no redraw, with one exception: connected again while a retry
    // failure is shown goes on, so that the outdated failure is removed.
    if (*answer == status_ && !(*answer == AutoStatus::connected && retryShown)) co_return;
    // Unknown to connected counts as the same tunnel and keeps the route; disconnected to
    // connected starts afresh.
    const bool keepRoute =
        *answer == AutoStatus::connected && (!status_ || *status_ == AutoStatus::connected);
    clearTraffic(keepRoute);
    if (*answer == AutoStatus::disconnected) {
      closeEngineTelemetry();
      profileInUse_.reset();
      cachedProfileGeneration_.reset();
      connection_.reset();
      containerTraffic_.reset();
    }
    status_ = *answer;
    if (*answer == AutoStatus::connected && retryShown) failure_.reset();
    redraw();
  } else if (status_) {
    // A read without an answer makes the status unknown but keeps the connection, profile and
    // traffic view. If the next read says connected, `keepRoute` is true and the route survives
    // the gap.
    status_.reset();
    redraw();
  }
}

Task<void> AutoHomeState::readTraffic() {
  auto self = shared_from_this();
  if (disposed_ || trafficReadRunning_) co_return;
  if (!canMaintainRoutes() || status_ != AutoStatus::connected || leaving_) co_return;
  trafficReadRunning_ = true;
  const uint64_t epoch = trafficEpoch_;
  std::optional<nlohmann::json> frame;
  try {
    if (auto got = co_await withTimeout(sched_, kStatsLimitMs, vpn_.connectionStats())) {
      frame = std::move(*got);
    }
  } catch (...) {
    vesk::diag::caught("reading the traffic");
  }
  trafficReadRunning_ = false;
  // Everything may have changed during the wait. If the read began at epoch 4 and clearTraffic()
  // raised it to 5, the frame belongs to the earlier state and is dropped.
  if (disposed_ || epoch != trafficEpoch_ || !canMaintainRoutes() ||
      status_ != AutoStatus::connected) {
    co_return;
  }
  // A failed read continues with a null frame instead of returning, so the health check and the
  // tracker also learn that no data came.
  const nlohmann::json* f = frame ? &*frame : nullptr;
  if (auto auth = authenticated()) {
    // Load learning reads only frames of the route directory in use.
    if (f && textMember(f, "routeRevision") == routeDirectory_.revision && ports_.loadObserve) {
      ports_.loadObserve(auth->account.accountId, *frame);
    }
    if (!connection_) {
      if (containers_ && f && attemptId_) {
        spawn(containers_->offlineEvents(*auth, *attemptId_, *frame),
              "sending the offline route events");
      }
    } else if (containerTraffic_ && !networkReadInProgress_ &&
               containersMatch(connection_->networkGeneration)) {
      ContainerTraffic::Connection watch;
      watch.routeRevision = connection_->profile.routeDirectory().revision;
      watch.tags = connection_->tags;
      if (connection_->selectedRoute) watch.selectedRouteId = connection_->selectedRoute->routeId();
      // While a probe or a busy step runs, the health check isn't even asked for. The spawned
      // check gets its own copy of the connection, which may be reset meanwhile.
      if (!probeRunning_ && !busy_ && containerTraffic_->needsHealthCheck(f, watch, homeMs())) {
        spawn(checkManualHealth(*auth, containers_, *connection_),
              "checking the manual route's health");
      }
      if (f)
        spawn(containers_->observeTelemetry(*auth, *connection_, *frame, false),
              "observing the engine telemetry");
      // The latency passed on is the time since the watch started, on the home clock: a start at
      // 12000 and traffic seen at 12450 give 450 ms.
      if (auto first = containerTraffic_->observe(f, watch)) {
        spawn(
            confirmContainerTraffic(*auth, *connection_, first->routeId,
                                    homeMs() - containerTraffic_->startMs(), first->throughputBps),
            "confirming the container traffic");
      }
    }
  }
  // A connection of another network keeps its last view until it is handed over.
  if (connection_ && containers_ && connection_->networkGeneration != containers_->generation()) {
    co_return;
  }
  const TrafficView view = tracker_.update(f, routeDirectory_, homeMs());
  publishTraffic(view);
  spawn(locateRoute(view), "locating the connected route");
}

// Emits only on a real change, so ticks with equal views cost the listeners nothing. Traffic has
// its own signal and causes no full redraw.
void AutoHomeState::publishTraffic(const TrafficView& view) {
  if (view == trafficView_) return;
  trafficView_ = view;
  trafficChanged_.emit(trafficView_);
}

void AutoHomeState::clearTraffic(bool keepRoute) {
  ++trafficEpoch_;
  tracker_.reset(keepRoute);
  // Lets each tag be looked up again at once as far as its own limit goes; `lastCountryLookupAt_`
  // stays, so the 60 s gap still holds.
  countryLookups_.clear();
  publishTraffic(tracker_.view());
}

// The view is taken by value because readTraffic() doesn't wait for this coroutine and its local
// view may be gone; `tag` refers into this copy.
Task<void> AutoHomeState::locateRoute(TrafficView view) {
  auto self = shared_from_this();
  const auto& tag = view.activeTag;
  const int64_t now = homeMs();
  if (connection_ && connection_->selectedRoute && connection_->selectedRoute->countryCode()) {
    co_return;
  }
  if (!tag || !profileInUse_ || !tracker_.epoch()) co_return;
  if (view.route && view.route->countryCode) co_return;
  if (countryLookupRunning_ || now - lastCountryLookupAt_ < kCountryLookupEveryMs) co_return;
  auto seen = countryLookups_.find(*tag);
  // An unseen tag gets a time 15 min before zero, so it passes even at `now` = 0. The initial
  // -60000 of `lastCountryLookupAt_` does the same for the general gap.
  const int64_t lastForTag = seen == countryLookups_.end() ? -kCountryLookupPerTagMs : seen->second;
  if (now - lastForTag < kCountryLookupPerTagMs) co_return;
  // Both times are noted before the call, so a failed lookup uses up its turn too and isn't
  // repeated on the next tick.
  lastCountryLookupAt_ = now;
  countryLookups_[*tag] = now;
  countryLookupRunning_ = true;
  const uint64_t epoch = trafficEpoch_;
  const auto trackerEpoch = tracker_.epoch();
  try {
    auto country = co_await withTimeout(sched_, kCountryLookupLimitMs,
                                        vpn_.activeRouteCountry(profileInUse_->profile(), *tag));
    // Both optional layers must hold a value, and both epochs must be unchanged, or the country
    // could be credited to a route that is no longer the active one.
    if (country && *country && !disposed_ && epoch == trafficEpoch_ &&
        trackerEpoch == tracker_.epoch()) {
      tracker_.observed(*tag, **country);
    }
  } catch (...) {
    // The method channel has no receiver here: the lookup always ends in this branch.
    vesk::diag::caught("locating the connected route");
  }
  countryLookupRunning_ = false;
}

// --- layout choices ---

void AutoHomeState::setGrannyMode(bool on) {
  auto auth = authenticated();
  // Keeps a later start() from replacing this choice with the stored one.
  simpleSetByUser_ = true;
  simple_ = on;
  if (on) advanced_ = false;
  redraw();
  if (!ports_.prefs) return;
  ports_.prefs->setBool("dovi_granny_mode", on);
  // The simple layout is stored once for all accounts, the advanced mode per account: for account
  // 42 the key is `dovi_advanced_42`. Turning simple on clears both the shown and the stored
  // advanced mode; turning it off restores neither.
  if (on && auth) {
    ports_.prefs->setBool("dovi_advanced_" + std::to_string(auth->account.accountId), false);
  }
}

void AutoHomeState::setAdvancedMode(bool on) {
  // Ignored while the screen is being left. Otherwise the change shows at once, but is stored only
  // with a signed-in account, whose id is part of the key.
  if (leaving_) return;
  advanced_ = on;
  redraw();
  if (auto auth = authenticated(); auth && ports_.prefs) {
    ports_.prefs->setBool("dovi_advanced_" + std::to_string(auth->account.accountId), on);
  }
}

}  // namespace vesk
