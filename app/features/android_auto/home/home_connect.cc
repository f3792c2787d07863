// The home screen's one action: connect, stop or cancel.
#include <glib.h>

#include "core/async/time.h"
#include "core/diag/log.h"
#include "core/i18n/tr.h"
#include "features/android_auto/connection/auto_access_error.h"
#include "features/android_auto/connection/auto_vpn.h"
#include "features/android_auto/connection/vpn_errors.h"
#include "features/android_auto/desktop_tray.h"
#include "features/android_auto/home/auto_home_state.h"
#include "features/android_auto/home/home_failures.h"

namespace vesk {
namespace {

// Turns one press into a connect, a stop or a cancel. toggle() checks the press against the shown
// status, moves generation_ and shows the new status at once, then waits for connect() or
// stopOrCancel() and last for endRequest(), which reads the real status. connect() tries a
// container connection first, then a cached profile, then a fetched one. After waits the request
// compares its g with generation_, so one overtaken by a newer request leaves without changing the
// screen. Notes, the last traffic frame and failure records are side work whose errors do not fail
// the request.
constexpr int64_t kEndRefreshMs = 60000;
constexpr int64_t kLastFrameLimitMs = 400;

// The word must be in lower case: only the code is folded, so "USER_CANCELLED" holds "cancel".
bool holds(const std::string& code, const char* word) {
  std::string lower = code;
  for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  return lower.find(word) != std::string::npos;
}

}  // namespace

Task<void> AutoHomeState::toggle(bool cancelConnection, bool forceAuto) {
  auto self = shared_from_this();
  // Acceptance against the shown status.
  if (!signedIn() || leaving_ || !status_ || *status_ == AutoStatus::disconnecting) co_return;
  const AutoStatus shown = *status_;
  // While busy, a shown connection can still be stopped and an attempt cancelled; only a new
  // connect is refused.
  if (busy_ && shown == AutoStatus::disconnected) co_return;
  // The caller's intent must fit the status: a cancel that arrives once the status is connected
  // gives true != false and is ignored, so it does not drop a connection that has just come up.
  if (cancelConnection != (shown == AutoStatus::connecting)) co_return;

  const bool stopping = shown != AutoStatus::disconnected;
  if (!stopping) renewalFailures_ = 0;
  const std::optional<AuthAuthenticated> a = authenticated();
  const bool advanced = forceAuto ? false : advanced_;
  std::optional<ContainerRoute> manual;
  if (advanced && containers_) manual = containers_->advancedSelection();
  if (ports_.manualChange) ports_.manualChange();
  // A stop keeps the old id, so its last note still belongs to the attempt it ends.
  if (!stopping) attemptId_ = ports_.newAttemptId ? ports_.newAttemptId() : std::string();
  const uint64_t g = ++generation_;
  clearTraffic();
  status_ = stopping ? AutoStatus::disconnecting : AutoStatus::connecting;
  if (stopping) pendingSwitch_.reset();
  busy_ = true;
  gettingSettings_ = !stopping;
  failure_.reset();
  redraw();

  if (stopping) {
    co_await stopOrCancel(g, a, shown);
  } else {
    co_await connect(g, a, advanced, manual);
  }
  co_await endRequest(g);
}

Task<void> AutoHomeState::connect(uint64_t g, std::optional<AuthAuthenticated> a, bool advanced,
                                  std::optional<ContainerRoute> manual) {
  auto self = shared_from_this();
  std::exception_ptr error;
  try {
    if (ports_.loadNewConnection) ports_.loadNewConnection();
    co_await noteAndWait(a, "begin");

    std::optional<ContainerConnection> connection;
    // A route picked by hand is tried even when containers count as unavailable for the account.
    if (a && containers_ && (manual || !containers_->unavailableFor(*a))) {
      auto containers = containers_;
      const uint64_t n0 = containers->generation();
      co_await readContainerNetwork(*a);
      co_await noteAndWait(a, "profile_requested");
      // A picked route belongs to the network it was picked on. If n0 was 4 and reading the
      // network moves the generation to 5, the route is not used and the steps below find another
      // profile; an automatic choice has no such tie.
      const bool sameNetwork =
          !manual || (!containers->disposed() && containers->accountId() == a->account.accountId &&
                      containers->generation() == n0);
      if (std::exception_ptr denial = co_await containers->getSnapshot(*a, false)) {
        std::rethrow_exception(denial);
      }
      const uint64_t n1 = containers->generation();
      if (sameNetwork && (containers->supported() == ContainersSupported::yes || manual)) {
        std::optional<ContainerRoute> selected = manual;
        if (!manual && advanced) selected = containers->advancedSelection();
        RouteContainers::ConnectOptions options;
        options.attemptId = attemptId_;
        options.selected = selected;
        connection = co_await containers->connect(*a, options);
        if (!signedIn() || g != generation_) co_return;
        if (connection) {
          co_await readContainerNetwork(*a);
          // The network is read again after the connect, because a connection made under
          // generation n1 is not used on another. It is then dropped, and the request goes on with
          // an ordinary profile.
          if (containers->disposed() || containers->accountId() != a->account.accountId ||
              containers->generation() != n1) {
            connection.reset();
          }
        }
      }
    }

    const std::optional<uint64_t> n2 =
        containers_ ? std::optional<uint64_t>(containers_->generation()) : std::nullopt;
    std::optional<AutoProfile> profile;
    std::optional<AutoProfile> cached;
    if (connection) profile = connection->profile;
    if (!profile && a && containers_) cached = co_await containers_->offline(*a, false);
    if (!profile && !cached) {
      // Carried out of the catch because co_await is not allowed there, and the second offline()
      // call has to wait.
      std::exception_ptr fetchError;
      try {
        profile = co_await access();
      } catch (...) {
        fetchError = std::current_exception();
      }
      if (fetchError) {
        // Without a network the lease may still serve a mobile connection.
        if (failureFacts(fetchError).transport && a && containers_) {
          cached = co_await containers_->offline(*a, true);
        }
        if (!cached) std::rethrow_exception(fetchError);
      }
    }
    const bool fromCache = !profile && cached;
    if (fromCache) {
      profile = cached;
      co_await readContainerNetwork(*a);
      // The cached profile was taken under n2; a network change since then makes it unfit, and the
      // request fails with a message instead of starting it.
      if (!containers_ || containers_->generation() != n2) {
        throw AutoAccessError([] { return tr("Сеть изменилась", "Network changed", "网络已更改"); },
                              false);
      }
    }
    if (!signedIn() || g != generation_) co_return;
    co_await noteAndWait(a, fromCache ? "profile_cached" : "profile_remote");
    if (!signedIn() || g != generation_) co_return;
    schedule(*profile);
    gettingSettings_ = false;
    redraw();

    co_await startWithHistory(*profile, a, connection);
    if (disposed_ || g != generation_) co_return;
    note(a, "engine_started");
    cachedProfileGeneration_ = fromCache ? n2 : std::nullopt;
    if (fromCache && attemptId_ && a && containers_) {
      co_await containers_->rememberOffline(*a, *attemptId_, *profile);
    }
    if (!connection) {
      routeDirectory_ = profile->routeDirectory();
      profileInUse_ = *profile;
      // The user had the advanced choice on but got a connection without a container, so a snack
      // says so.
      if (advanced) notifyAutoFallback();
    } else {
      useContainerProfile(*connection);
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error && signedIn() && g == generation_) {
    note(a, "failed", failureKind(failureFacts(error)));
    co_await showFailure(error, g, true);
  }
}

Task<void> AutoHomeState::stopOrCancel(uint64_t g, std::optional<AuthAuthenticated> a,
                                       AutoStatus shown) {
  auto self = shared_from_this();
  // The last frame of a container connection completes its telemetry.
  if (shown == AutoStatus::connected && a && connection_ && containers_ &&
      containersMatch(connection_->networkGeneration)) {
    const ContainerConnection connection = *connection_;
    auto containers = containers_;
    try {
      auto frame = co_await withTimeout(sched_, kLastFrameLimitMs, vpn_.connectionStats());
      // Two layers: the outer is empty when the 400 ms ran out, the inner when there was no frame.
      // Account and generation are checked again, so that a late frame is not booked to another
      // network.
      if (frame && *frame && !containers->disposed() &&
          containers->accountId() == a->account.accountId &&
          containers->generation() == connection.networkGeneration) {
        co_await containers->observeTelemetry(*a, connection, **frame, true);
      }
    } catch (...) {
      vesk::diag::caught("reading the last traffic frame");
      g_debug("last traffic frame before the stop failed");
    }
  }
  std::exception_ptr error;
  try {
    co_await vpn_.stop();
    // The note comes before the reset because noteAndWait() needs attemptId_. When stop() throws,
    // none of the four fields is cleared, so the state still describes the connection that may be
    // running.
    co_await noteAndWait(a, shown == AutoStatus::connecting ? "cancelled" : "stopped");
    attemptId_.reset();
    cachedProfileGeneration_.reset();
    connection_.reset();
    containerTraffic_.reset();
  } catch (...) {
    error = std::current_exception();
  }
  if (error && signedIn() && g == generation_) {
    note(a, "failed", failureKind(failureFacts(error)));
    co_await showFailure(error, g, false);
  }
}

Task<void> AutoHomeState::endRequest(uint64_t g) {
  auto self = shared_from_this();
  // A request that was overtaken ends without any of this and shows nothing.
  if (disposed_ || g != generation_) co_return;
  busy_ = false;
  gettingSettings_ = false;
  redraw();
  co_await readStatus();
  // Keeps a timer that schedule() or showFailure() has already armed; otherwise the next refresh
  // comes in 60000 ms. A refresh put off during the request is looked at last, once busy_ is
  // clear.
  if (signedIn() && g == generation_ && !accessRefreshPending()) after(kEndRefreshMs);
  takeDueRefresh();
}

Task<void> AutoHomeState::startWithHistory(AutoProfile profile,
                                           std::optional<AuthAuthenticated> auth,
                                           std::optional<ContainerConnection> connection,
                                           bool onlyIfConnected, bool remember) {
  auto self = shared_from_this();
  std::exception_ptr error;
  try {
    co_await vpn_.start(std::move(profile), onlyIfConnected);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return;
  // Recording comes before the rethrow, so connect() sees the same error either way. An error
  // other than VpnPlatformError gives an empty code and is still recorded.
  if (remember) {
    std::string code;
    try {
      std::rethrow_exception(error);
    } catch (const VpnPlatformError& e) {
      code = e.code();
    } catch (...) {
      vesk::diag::caught("connecting");
    }
    co_await rememberStartupFailure(auth, connection, code);
  }
  std::rethrow_exception(error);
}

Task<void> AutoHomeState::rememberStartupFailure(std::optional<AuthAuthenticated> auth,
                                                 std::optional<ContainerConnection> connection,
                                                 std::string code) {
  auto self = shared_from_this();
  // A cancel or a missing permission says nothing about the route, so it is not counted against
  // it.
  if (!auth || !connection || holds(code, "cancel") || holds(code, "permission")) co_return;
  if (!containers_ || !containersMatch(connection->networkGeneration)) co_return;
  std::optional<std::string> routeId;
  // With one tag the failing route is known; with none or several it cannot be told, and routeId
  // stays empty.
  if (connection->tags.size() == 1) routeId = connection->tags.begin()->second;
  try {
    co_await containers_->saveFailure(*auth, *connection, "startup", routeId);
  } catch (...) {
    vesk::diag::caught("recording a start failure");
    g_debug("startup failure record failed");
  }
}

void AutoHomeState::useContainerProfile(const ContainerConnection& connection) {
  // Must run before connection_ is replaced, since closeEngineTelemetry() passes the old value on.
  if (!sameConnection(connection_, connection)) closeEngineTelemetry();
  clearTraffic();
  connection_ = connection;
  containerTraffic_.emplace(homeMs());
  routeDirectory_ = connection.profile.routeDirectory();
  profileInUse_ = connection.profile;
  cachedProfileGeneration_.reset();
}

void AutoHomeState::closeEngineTelemetry() {
  auto auth = authenticated();
  if (!auth || !containers_) return;
  spawn(containers_->closeTelemetry(*auth, connection_), "closing the engine telemetry");
}

void AutoHomeState::notifyAutoFallback() {
  if (disposed_) return;
  snack_.emit(tr("Выбранный сервер недоступен. Подключён автоматический режим.",
                 "The selected server is unavailable. Auto mode is connected.",
                 "所选服务器不可用，已连接自动模式。"));
}

void AutoHomeState::note(const std::optional<AuthAuthenticated>& a, const std::string& event,
                         std::optional<std::string> reason) {
  spawn(noteAndWait(a, event, std::move(reason)), "noting a connection event");
}

// Arguments are taken by value because note() spawns this and may return before it ends, when the
// caller's strings may be gone.
Task<void> AutoHomeState::noteAndWait(std::optional<AuthAuthenticated> a, std::string event,
                                      std::optional<std::string> reason) {
  auto self = shared_from_this();
  if (!a || !containers_ || !attemptId_) co_return;
  auto containers = containers_;
  try {
    co_await containers->note(*a, *attemptId_, std::move(event), std::move(reason));
  } catch (...) {
    vesk::diag::caught("noting a connection event");
    g_debug("attempt note failed");
  }
}

}  // namespace vesk
