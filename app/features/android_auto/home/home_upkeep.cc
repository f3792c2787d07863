// Route-container upkeep of the home screen: the network and snapshot poll, hand-over and
// renewal of a container connection, route probes, the manual route's health, the first
// traffic of a route and the manual route switch.
#include <glib.h>

#include <algorithm>
#include <set>

#include "core/async/time.h"
#include "core/diag/log.h"
#include "core/i18n/countries.h"
#include "core/i18n/tr.h"
#include "features/android_auto/connection/auto_vpn.h"
#include "features/android_auto/home/auto_home_state.h"
#include "features/android_auto/home/home_failures.h"

namespace vesk {
namespace {

// The smallest gap between two polls. The timer ticks about every 2 s, so a poll at 2 s sets the
// gap to 7 s and the next one runs on the tick at 8 s.
constexpr int64_t kPollEveryMs = 5000;
constexpr int64_t kSnapshotEveryMs = 60000;
// One hour: where containers are unsupported, an unforced poll waits this long before it asks
// again.
constexpr int64_t kSnapshotUnsupportedEveryMs = 3600000;
constexpr int64_t kProbeEveryMs = 60000;
constexpr int64_t kNetworkLimitMs = 4000;
// A probe passes only if it moved exactly this many bytes.
constexpr int64_t kProbeBytes = 32768;

// Tags are keyed by tag and hold route ids as values, so finding a route takes a walk over the
// whole map.
bool carries(const ContainerConnection& connection, const std::string& routeId) {
  for (const auto& [tag, id] : connection.tags) {
    if (id == routeId) return true;
  }
  return false;
}

// The first row for the tag whose "ok" is a bool.
const ProbeRow* rowFor(const std::vector<ProbeRow>& rows, const std::string& tag) {
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    auto t = row.find("tag");
    auto ok = row.find("ok");
    if (t != row.end() && t->is_string() && t->get<std::string>() == tag && ok != row.end() &&
        ok->is_boolean()) {
      return &row;
    }
  }
  return nullptr;
}

}  // namespace

// The guard to repeat after an await: it fails once the user has signed out or changed account,
// the containers are disposed, or the network generation is no longer n.
bool AutoHomeState::containersMatch(uint64_t n) const {
  if (!containers_ || containers_->disposed()) return false;
  auto auth = authenticated();
  return auth && containers_->accountId() == auth->account.accountId &&
         containers_->generation() == n;
}

int64_t AutoHomeState::renewalBackoffMs() const {
  // Zero or one failure gives 1 minute, then 2, 4 and 8. The fifth would give 16 and is cut to 15,
  // where it stays; the bound on the exponent also keeps the shift small.
  const int exponent = std::min(std::max(renewalFailures_ - 1, 0), 4);
  return std::min<int64_t>(int64_t{1} << exponent, 15) * 60000;
}

void AutoHomeState::containerChanged() {
  if (disposed_ || !containers_) return;
  // A new generation means another network, so traffic gathered on the old one must not count for
  // it. Other changes just redraw.
  if (containers_->generation() != lastContainerGeneration_) {
    lastContainerGeneration_ = containers_->generation();
    clearTraffic();
  }
  redraw();
}

Task<void> AutoHomeState::readContainerNetwork(AuthAuthenticated auth) {
  // Holds the object across the awaits below, as in the other coroutines here. It keeps the memory
  // valid but does not stop disposal, which is why disposed_ is checked again after awaits.
  auto self = shared_from_this();
  if (!containers_) co_return;
  // A named function: a temporary closure in the await expression is not safe with GCC 12.
  std::function<Task<std::monostate>()> start = [self, auth] {
    return readNetworkOnce(self, auth);
  };
  co_await networkRead_.run(std::move(start));
}

Task<std::monostate> AutoHomeState::readNetworkOnce(std::shared_ptr<AutoHomeState> self,
                                                    AuthAuthenticated auth) {
  std::optional<QualityLink> link;
  if (self->ports_.readNetwork) {
    try {
      // No result within the limit, or a throw, leaves the link empty. The containers are still
      // told, with an empty link, instead of keeping the previous one.
      if (auto got =
              co_await withTimeout(self->sched_, kNetworkLimitMs, self->ports_.readNetwork())) {
        link = std::move(*got);
      }
    } catch (...) {
      vesk::diag::caught("reading the network");
      g_debug("network read for the route containers failed");
    }
  }
  // The account is read again because the user may have signed out or switched during the read.
  // The current auth is passed on, not the argument, so a renewed sign-in of the same account is
  // used.
  auto now = self->authenticated();
  if (!self->disposed_ && self->containers_ && now &&
      now->account.accountId == auth.account.accountId) {
    co_await self->containers_->setNetwork(*now, std::move(link));
  }
  co_return std::monostate{};
}

void AutoHomeState::startPollTimer() {
  // A weak pointer, so a waiting timer does not keep a closed screen's state alive.
  std::weak_ptr<AutoHomeState> weak = weak_from_this();
  pollTimer_ = sched_.after(2000, [weak] {
    auto self = weak.lock();
    if (!self || self->disposed_) return;
    // This id has already fired. The timer is armed again before the poll is spawned, so a slow or
    // failing poll cannot stop the ticking; pollContainer itself turns away ticks that come too
    // early.
    self->pollTimer_ = 0;
    self->startPollTimer();
    spawn(self->pollContainer(), "polling the route container");
  });
}

void AutoHomeState::cancelPollTimer() {
  if (pollTimer_) sched_.cancel(pollTimer_);
  // Zero stands for no timer, so a second call does nothing.
  pollTimer_ = 0;
}

Task<void> AutoHomeState::pollContainer(bool force) {
  auto self = shared_from_this();
  // Taken once at the start, so the next times set below count from the beginning of this poll and
  // not from the end of its requests.
  const int64_t now = homeMs();
  if (disposed_ || leaving_ || !containers_) co_return;
  auto auth = authenticated();
  if (!auth) co_return;
  if (!canMaintainRoutes() || networkReadInProgress_ || busy_ ||
      status_ == AutoStatus::connecting) {
    co_return;
  }
  auto containers = containers_;
  const bool unsupported = containers->supported() == ContainersSupported::no;
  // Unsupported containers are held to the snapshot interval, others to the shorter poll interval
  // checked next; force skips both.
  if (!(!unsupported || force || now >= nextSnapshotRefreshAt_)) co_return;
  if (!(force || now >= nextContainerPollAt_)) co_return;

  // Both are set before the first await, so a tick that comes during the read finds the poll
  // closed.
  nextContainerPollAt_ = now + kPollEveryMs;
  networkReadInProgress_ = true;
  // Kept to see whether the network read itself moved the containers to a new generation.
  const uint64_t g0 = containers->generation();
  try {
    co_await readContainerNetwork(*auth);
  } catch (...) {
    vesk::diag::caught("polling the route container");
  }
  // Reached after a failed read too, since the catch above does not leave; otherwise polling would
  // stop for good.
  networkReadInProgress_ = false;
  if (disposed_ || !canMaintainRoutes()) co_return;

  // A lease profile only serves a mobile network: off it, the tunnel goes.
  const auto transport = containers->transport();
  // An unknown transport is not taken as leaving mobile, so the tunnel stays until another network
  // is actually named.
  if (cachedProfileGeneration_ && transport && *transport != "cellular" &&
      status_ == AutoStatus::connected) {
    try {
      co_await vpn_.stop();
    } catch (...) {
      vesk::diag::caught("stopping the lease profile");
    }
    cachedProfileGeneration_.reset();
    co_return;
  }

  // The running connection was made for an earlier network generation.
  const bool stale = connection_ && connection_->networkGeneration != containers->generation();
  auto snapshot = containers->snapshot();
  // A new snapshot is fetched at once after a network change. Otherwise it waits for the interval
  // and for a reason: none held, no longer fresh, or a stale connection.
  const bool refresh =
      force || containers->generation() != g0 ||
      (now >= nextSnapshotRefreshAt_ && (!snapshot || !snapshot->fresh() || stale));
  if (refresh) {
    // Set before the request, so a failed one is not repeated on the next poll either.
    nextSnapshotRefreshAt_ = now + kSnapshotEveryMs;
    // g is this screen's own operation counter and n the containers' network generation. Both must
    // be unchanged before the answer is acted on.
    const uint64_t g = generation_;
    const uint64_t n = containers->generation();
    std::exception_ptr denial = co_await containers->getSnapshot(*auth, force);
    if (containers->supported() == ContainersSupported::no) {
      nextSnapshotRefreshAt_ = now + kSnapshotUnsupportedEveryMs;
    }
    if (!disposed_ && g == generation_ && containersMatch(n)) {
      if (denial) {
        co_await showFailure(denial, g);
        co_return;
      }
      // Called after each accepted refresh: without renew it returns at once if the connection
      // already belongs to this generation. The last argument lets it run on a lease profile,
      // which may have no connection_.
      co_await moveContainerConnection(*auth, false, false, std::nullopt,
                                       cachedProfileGeneration_.has_value());
    }
  } else if (stale && snapshot && snapshot->fresh()) {
    co_await moveContainerConnection(*auth);
  }
  // Spawned and not awaited, so a slow probe does not hold up the poll.
  if (!disposed_ && foreground_) spawn(probeRoutes(*auth, containers), "probing the routes");
}

// Replaces the running connection without going through disconnected. Plain calls hand over after
// a network change, renew refreshes in place, failedManual leaves a broken manual route,
// requiredRoute accepts nothing but a connection with that route, and serviceHandover allows a
// start without connection_ and forbids the fallback to access().
Task<void> AutoHomeState::moveContainerConnection(AuthAuthenticated auth, bool renew,
                                                  bool failedManual,
                                                  std::optional<std::string> requiredRoute,
                                                  bool serviceHandover) {
  auto self = shared_from_this();
  if (!containers_) co_return;
  auto containers = containers_;
  if (!(connection_ || serviceHandover) || status_ != AutoStatus::connected || busy_) co_return;
  const std::optional<ContainerConnection> old = connection_;
  if (!renew && old && old->networkGeneration == containers->generation()) co_return;

  std::exception_ptr denial;
  // With a required route the caller has just refreshed the snapshot, so it is not fetched again.
  if (renew && !requiredRoute) denial = co_await containers->getSnapshot(auth, true);
  // The snapshot request may have taken long, so the preconditions are checked anew. There is no
  // await between here and setting busy_, so no other operation can slip in.
  if (disposed_ || busy_ || !sameConnection(connection_, old) || status_ != AutoStatus::connected ||
      !(containers->snapshot() || containers->transport())) {
    co_return;
  }
  const auto snapshot = containers->snapshot();
  const std::optional<ContainerRoute> manual = old ? old->selectedRoute : std::nullopt;
  // Asks whether the user's manual route can be kept on the present network. A failed manual route
  // is not asked for again.
  const std::optional<ContainerRoute> handover =
      (failedManual || !old || !manual) ? std::nullopt : containers->selectionForHandover(*old);

  // Raising the counter makes operations that captured the old value drop their results.
  const uint64_t g = ++generation_;
  const uint64_t n = containers->generation();
  busy_ = true;
  redraw();
  auto current = [&] { return !disposed_ && g == generation_ && containersMatch(n); };

  std::exception_ptr error;
  try {
    // Thrown here, so that a denial takes the same error path as a failed start, with busy_ and
    // the counter already set.
    if (denial) std::rethrow_exception(denial);
    bool otherConfirmed = false;
    if (snapshot) {
      for (const auto& route : snapshot->confirmedRoutes()) {
        // Without a manual route, one confirmed route is enough to set this.
        if (!manual || route.routeId() != manual->routeId()) otherConfirmed = true;
      }
    }
    RouteContainers::ConnectOptions options;
    options.selected = handover;
    // A plain automatic renewal on the same network asks to keep the routes in use. Several tags
    // may share a route, so each id is listed once, in tag order.
    if (renew && !failedManual && !requiredRoute && !manual && old && old->networkGeneration == n &&
        status_ == AutoStatus::connected) {
      std::set<std::string> ids;
      for (const auto& [tag, id] : old->tags) {
        if (ids.insert(id).second) options.keep.push_back(id);
      }
    }
    std::optional<ContainerConnection> fresh;
    // After a manual failure a new connection is worth asking for only if some other route is
    // confirmed; otherwise the plain profile below is used.
    if (snapshot && (!failedManual || otherConfirmed)) {
      fresh = co_await containers->connect(auth, options);
    }
    if (!current()) goto end;
    // Without the required route the running connection is left as it is.
    if (requiredRoute && (!fresh || !carries(*fresh, *requiredRoute))) goto end;
    bool useFresh = fresh.has_value();
    if (useFresh && failedManual) {
      // The answer must offer at least one route other than the failed one. This reads manual, so
      // failedManual may be passed only for a connection with a selected route.
      useFresh = std::any_of(fresh->tags.begin(), fresh->tags.end(),
                             [&](const auto& entry) { return entry.second != manual->routeId(); });
    }
    if (useFresh) {
      // The request took time, so the network is read once more; if it changed, this profile is
      // not started.
      co_await readContainerNetwork(auth);
      if (!current()) goto end;
      co_await startWithHistory(fresh->profile, auth, *fresh, true,
                                !(renew && renewalFailures_ > 0));
      if (!current()) goto end;
      if (renew) renewalFailures_ = 0;
      if (old && old->networkGeneration == n && old->containerId == fresh->containerId &&
          old->tags == fresh->tags &&
          (old->profile.profile() == fresh->profile.profile() ||
           fresh->profile.sameRuntime(old->profile))) {
        // The same routes on the same runtime: traffic, statistics and telemetry go on.
        connection_ = *fresh;
        profileInUse_ = fresh->profile;
        routeDirectory_ = fresh->profile.routeDirectory();
      } else {
        // Routes or runtime differ, so the connection is adopted as a new one. The user is told
        // only if a manual route was lost, not if it was handed over.
        useContainerProfile(*fresh);
        if (manual && !handover && foreground_) notifyAutoFallback();
      }
      schedule(fresh->profile);
      goto end;
    }
    if (serviceHandover) goto end;
    if (renew && !failedManual && !manual && old &&
        containers->supported() != ContainersSupported::no) {
      // The running connection stays; the renewal is tried again after the back-off.
      ++renewalFailures_;
      after(renewalBackoffMs());
      goto end;
    }
    {
      // The last resort is a profile without containers, for a hand-over, a manual connection or
      // unsupported containers that got no usable answer. The container state is cleared only
      // after the start succeeded.
      AutoProfile profile = co_await access();
      if (!current()) goto end;
      co_await vpn_.start(profile, true);
      if (!current()) goto end;
      clearTraffic();
      connection_.reset();
      containerTraffic_.reset();
      routeDirectory_ = profile.routeDirectory();
      profileInUse_ = profile;
      schedule(profile);
      if (manual && foreground_) notifyAutoFallback();
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error && !disposed_ && g == generation_) {
    const FailureFacts facts = failureFacts(error);
    // A failed renewal leaves the running tunnel up and tries later. Lost access or a missing
    // login cannot be waited out, so those are shown.
    if (renew && !failedManual && !requiredRoute && status_ == AutoStatus::connected &&
        !facts.access && !facts.telegramLoginRequired) {
      ++renewalFailures_;
      // Only the first failure of a series is reported, and only if it came from the VPN platform.
      if (renewalFailures_ == 1 && facts.platformCode && ports_.reportFailure) {
        ports_.reportFailure(*facts.platformCode);
      }
      after(renewalBackoffMs());
    } else {
      co_await showFailure(error, g);
    }
  }
end:
  // The jumps end here so that busy_ is released on each path. If the counter has moved on, busy_
  // belongs to a newer operation and must not be touched.
  if (!disposed_ && g == generation_) {
    busy_ = false;
    redraw();
    co_await readStatus();
    takeDueRefresh();
  }
}

Task<void> AutoHomeState::probeRoutes(AuthAuthenticated auth,
                                      std::shared_ptr<HomeContainers> containers) {
  auto self = shared_from_this();
  const auto snapshot = containers->snapshot();
  const std::vector<std::string> list =
      snapshot ? snapshot->probeRoutes() : std::vector<std::string>{};
  const int64_t now = homeMs();
  const auto shown = status_;
  // probeRunning_ is also set by checkManualHealth, so no route probe starts during a health
  // check.
  if (!canMaintainRoutes() ||
      !(shown == AutoStatus::connected || shown == AutoStatus::disconnected) || busy_ || leaving_ ||
      probeRunning_ || list.empty() || now < nextRouteProbeAt_) {
    co_return;
  }
  probeRunning_ = true;
  // Set at the start, so a probe that fails early also waits the full minute.
  nextRouteProbeAt_ = now + kProbeEveryMs;
  const uint64_t g = generation_;
  const uint64_t n = containers->generation();
  // The entry after the last probed one, cyclically.
  std::string routeId = list.front();
  // With routes A, B, C and B probed last, C is next; after C, or if the last one is no longer
  // listed, it is A.
  if (lastProbedRouteId_) {
    auto at = std::find(list.begin(), list.end(), *lastProbedRouteId_);
    if (at != list.end() && ++at != list.end()) routeId = *at;
  }
  // Read before the probe, since just a route that becomes confirmed through it may take over
  // below.
  const bool wasConfirmed = snapshot->confirmedGenerationOf(routeId).has_value();
  auto usable = [&] {
    // Also requires the status to be the one the probe started with, because a result measured
    // with the tunnel up does not fit the tunnel down.
    return !disposed_ && canMaintainRoutes() && !busy_ && !leaving_ && g == generation_ &&
           status_ == shown && containersMatch(n);
  };
  try {
    // Runs once; a break leads to the cleanup that frees the runner and the flag.
    do {
      co_await readContainerNetwork(auth);
      if (!usable()) break;
      if (!co_await containers->reserveCellularProbe(n, foreground_, auth)) break;
      if (!usable()) break;
      RouteContainers::ConnectOptions options;
      options.probe = routeId;
      auto probe = co_await containers->connect(auth, options);
      // Exactly one tag is required, so that the measured row can belong to this route and no
      // other.
      if (!probe || !usable() || probe->tags.size() != 1) break;
      const std::string tag = probe->tags.begin()->first;
      // Noted before the probe runs, so a route whose probe fails or is cut short is not picked
      // again next time while others wait.
      lastProbedRouteId_ = routeId;
      probeRunner_ = ports_.makeProbeRunner ? ports_.makeProbeRunner() : nullptr;
      if (!probeRunner_) break;
      // The local copy keeps the runner alive during the await even if the member is reset.
      auto runner = probeRunner_;
      auto rows = co_await runner->probeCandidate(probe->profile.profile(), tag,
                                                  shown == AutoStatus::connected);
      if (!usable()) break;
      const ProbeRow* row = rowFor(rows, tag);
      // A missing row is neither a pass nor a failure, so nothing is reported.
      if (!row) break;
      auto bytes = row->find("bytes");
      // Both are needed: ok with 32767 bytes is a failure.
      const bool passed = row->at("ok").get<bool>() && bytes != row->end() &&
                          bytes->is_number_integer() && bytes->get<int64_t>() == kProbeBytes;
      std::optional<int64_t> latency;
      if (auto ms = row->find("ms"); ms != row->end() && ms->is_number_integer()) {
        latency = ms->get<int64_t>();
      }
      std::optional<std::string> country;
      if (auto c = row->find("country"); c != row->end() && c->is_string()) {
        country = normalizeCountryCode(c->get<std::string>());
      }
      co_await readContainerNetwork(auth);
      if (!usable()) break;
      RouteContainers::ConfirmOptions confirmOptions;
      confirmOptions.probePassed = passed;
      confirmOptions.probeCountry = country;
      // Failed probes are reported too, with probePassed false.
      const bool accepted = co_await containers->confirm(auth, *probe, routeId, latency,
                                                         std::nullopt, confirmOptions);
      if (!accepted || !usable()) break;
      // Taken: the next probe starts again at the first route.
      lastProbedRouteId_.reset();
      co_await containers->getSnapshot(auth, true);
      const auto now = containers->snapshot();
      // Switching is considered only for a route that passed, was not confirmed before and was
      // probed while connected.
      if (!passed || wasConfirmed || !usable() || shown != AutoStatus::connected || !now) break;
      if (connection_) {
        // A manual choice is respected, and a connection that already has this route, or any
        // confirmed one, gains nothing from a switch.
        if (connection_->selectedRoute || carries(*connection_, routeId)) break;
        bool confirmedInUse = false;
        for (const auto& [tag2, id] : connection_->tags) {
          if (now->confirmedGenerationOf(id)) confirmedInUse = true;
        }
        if (confirmedInUse) break;
      }
      if (!now->confirmedGenerationOf(routeId)) break;
      // The newly confirmed route takes over.
      co_await moveContainerConnection(auth, true, false, routeId, true);
    } while (false);
  } catch (...) {
    vesk::diag::caught("probing the routes");
    g_debug("route probe failed");
  }
  probeRunner_.reset();
  probeRunning_ = false;
}

Task<void> AutoHomeState::checkManualHealth(AuthAuthenticated auth,
                                            std::shared_ptr<HomeContainers> containers,
                                            ContainerConnection connection) {
  auto self = shared_from_this();
  if (!connection.selectedRoute) co_return;
  // Keeps probeRoutes from starting while this check runs.
  probeRunning_ = true;
  const uint64_t g = generation_;
  auto current = [&] {
    // The user must still be on the very connection under test; a result for an earlier one must
    // not condemn the present route.
    return !disposed_ && canMaintainRoutes() && g == generation_ && !busy_ && !leaving_ &&
           sameConnection(connection_, connection) && containersMatch(connection.networkGeneration);
  };
  try {
    do {
      co_await readContainerNetwork(auth);
      if (!current()) break;
      if (!co_await containers->reserveCellularProbe(connection.networkGeneration,
                                                     canMaintainRoutes(), auth)) {
        break;
      }
      if (!current() || connection.tags.size() != 1) break;
      const std::string tag = connection.tags.begin()->first;
      probeRunner_ = ports_.makeProbeRunner ? ports_.makeProbeRunner() : nullptr;
      if (!probeRunner_) break;
      auto runner = probeRunner_;
      auto rows = co_await runner->probeCandidate(connection.profile.profile(), tag, true);
      if (!current()) break;
      co_await readContainerNetwork(auth);
      if (!current()) break;
      const ProbeRow* row = rowFor(rows, tag);
      if (!row || !containerTraffic_) break;
      // Only the second failed check in a row counts.
      if (!containerTraffic_->failedHealthCheck(row->at("ok").get<bool>())) break;
      const std::string manualId = connection.selectedRoute->routeId();
      RouteContainers::ConfirmOptions failed;
      failed.routeFailed = true;
      // Without a failure receipt the failure is reported on a fresh connection for the same
      // route. If none is given, nothing is reported, but the screen still moves away below.
      if (!connection.failureReceipt) {
        co_await containers->getSnapshot(auth, false);
        RouteContainers::ConnectOptions options;
        options.selected = connection.selectedRoute;
        auto fresh = co_await containers->connect(auth, options);
        if (fresh) {
          co_await containers->confirm(auth, *fresh, manualId, std::nullopt, std::nullopt, failed);
        }
      } else {
        co_await containers->confirm(auth, connection, manualId, std::nullopt, std::nullopt,
                                     failed);
      }
      // Moves as a renewal with a failed manual route, which excludes that route from the answer.
      if (current()) co_await moveContainerConnection(auth, true, true);
    } while (false);
  } catch (...) {
    vesk::diag::caught("checking the manual route's health");
    g_debug("manual route health check failed");
  }
  probeRunner_.reset();
  probeRunning_ = false;
}

Task<void> AutoHomeState::confirmContainerTraffic(AuthAuthenticated auth,
                                                  ContainerConnection connection,
                                                  std::string routeId, int64_t latencyMs,
                                                  std::optional<int64_t> throughputBps) {
  auto self = shared_from_this();
  if (!containers_) co_return;
  auto containers = containers_;
  try {
    co_await readContainerNetwork(auth);
    // Traffic seen on a connection that has since been replaced, or on another network, is not
    // reported.
    if (disposed_ || !sameConnection(connection_, connection) ||
        !containersMatch(connection.networkGeneration)) {
      co_return;
    }
    const bool taken =
        co_await containers->confirm(auth, connection, routeId, latencyMs, throughputBps, {});
    // A refusal lets the traffic tracker report again, but only while it still belongs to this
    // connection.
    if (!taken && sameConnection(connection_, connection) && containerTraffic_) {
      containerTraffic_->retryReport();
    }
  } catch (...) {
    vesk::diag::caught("confirming the container traffic");
    g_debug("first traffic report failed");
  }
}

Task<void> AutoHomeState::selectAdvancedRoute(std::shared_ptr<HomeContainers> containers,
                                              ContainerRoute route, uint64_t n,
                                              std::string revision) {
  auto self = shared_from_this();
  // n and the revision are what the tapped list was drawn from. If either has changed, the tap is
  // dropped, since the row may no longer mean the same route.
  if (!containers || busy_ || leaving_ || containers->generation() != n) co_return;
  auto snapshot = containers->snapshot();
  if (!snapshot || snapshot->revision() != revision || !snapshot->fresh()) co_return;
  // With the VPN off the choice is only stored; no tunnel is started.
  if (status_ == AutoStatus::disconnected) {
    co_await containers->select(route, n, revision);
    co_return;
  }
  auto auth = authenticated();
  if (status_ != AutoStatus::connected || !auth) co_return;
  // The route is already in use. Its generation is compared too, so a newer form of the same route
  // id still switches.
  if (connection_ && connection_->networkGeneration == n && connection_->selectedRoute &&
      connection_->selectedRoute->routeId() == route.routeId() &&
      connection_->selectedRoute->generation() == route.generation()) {
    co_return;
  }
  const uint64_t g = ++generation_;
  busy_ = true;
  pendingSwitch_ = std::make_pair(n, route);
  redraw();
  if (foreground_)
    spawn(vpn_.connectionHaptic(ConnectionHaptic::shortTap), "playing the connection haptic");
  auto current = [&] { return !disposed_ && g == generation_ && containersMatch(n); };

  std::exception_ptr error;
  try {
    do {
      co_await readContainerNetwork(*auth);
      if (!current()) break;
      RouteContainers::ConnectOptions options;
      options.selected = route;
      auto fresh = co_await containers->connect(*auth, options);
      if (!current()) break;
      // Raised as an error so that it reaches the user through the common path below.
      if (!fresh) throw std::runtime_error("Selected route is unavailable");
      co_await readContainerNetwork(*auth);
      if (!current()) break;
      // The expiry is Unix seconds: it is compared with the present in seconds.
      if (fresh->profile.expiresAt() && sched_.wallMs() / 1000 >= *fresh->profile.expiresAt()) {
        throw std::runtime_error("Selected route has expired");
      }
      if (ports_.manualChange) ports_.manualChange();
      co_await startWithHistory(fresh->profile, auth, *fresh, true);
      // From here on a network change no longer stops the switch: the tunnel already runs on the
      // new profile, so the screen's state has to follow it.
      if (disposed_ || g != generation_) break;
      if (co_await vpn_.status() != AutoStatus::connected) break;
      if (disposed_ || g != generation_) break;
      useContainerProfile(*fresh);
      if (ports_.loadNewConnection) ports_.loadNewConnection();
      schedule(fresh->profile);
      // The choice is stored only if the network is still the same, and with the revision read
      // now, as it may have changed during the switch.
      if (containersMatch(n) && containers->snapshot()) {
        co_await containers->select(route, n, containers->snapshot()->revision());
      }
    } while (false);
  } catch (...) {
    error = std::current_exception();
  }
  // After a network change the error is dropped, because it concerned a route of the old network.
  if (error && !disposed_ && g == generation_ && containersMatch(n)) {
    const FailureFacts facts = failureFacts(error);
    if (facts.access || facts.telegramLoginRequired) {
      co_await showFailure(error, g);
    } else {
      snack_.emit(tr("Не удалось переключить сервер. Попробуйте ещё раз.",
                     "Could not switch servers. Try again.", "无法切换服务器，请重试。"));
    }
  }
  // Does not ask for the same network, unlike the error branch, so busy_ and the pending switch
  // are released after a network change too.
  if (!disposed_ && g == generation_) {
    busy_ = false;
    pendingSwitch_.reset();
    redraw();
    co_await readStatus();
    takeDueRefresh();
  }
}

}  // namespace vesk
