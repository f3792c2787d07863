// The home screen's one action: connect, stop or cancel.
#include <glib.h>

#include "core/async/time.h"
#include "core/i18n/tr.h"
#include "features/android_auto/connection/auto_vpn.h"
#include "features/android_auto/connection/vpn_errors.h"
#include "features/android_auto/desktop_tray.h"
#include "features/android_auto/home/auto_home_state.h"
#include "features/android_auto/home/home_failures.h"

namespace vesk {
namespace {

constexpr int64_t kEndRefreshMs = 60000;

}  // namespace

Task<void> AutoHomeState::toggle(bool cancelConnection, bool forceAuto) {
  auto self = shared_from_this();
  // Acceptance against the shown status.
  if (!signedIn() || leaving_ || !status_ || *status_ == AutoStatus::disconnecting) co_return;
  const AutoStatus shown = *status_;
  if (busy_ && shown == AutoStatus::disconnected) co_return;
  if (cancelConnection != (shown == AutoStatus::connecting)) co_return;

  const bool stopping = shown != AutoStatus::disconnected;
  if (!stopping) renewalFailures_ = 0;
  const std::optional<AuthAuthenticated> a = authenticated();
  const bool advanced = forceAuto ? false : advanced_;
  if (ports_.manualChange) ports_.manualChange();
  if (!stopping) attemptId_ = ports_.newAttemptId ? ports_.newAttemptId() : std::string();
  const uint64_t g = ++generation_;
  clearTraffic();
  status_ = stopping ? AutoStatus::disconnecting : AutoStatus::connecting;
  busy_ = true;
  gettingSettings_ = !stopping;
  failure_.reset();
  redraw();

  if (stopping) {
    co_await stopOrCancel(g, a, shown);
  } else {
    co_await connect(g, a, advanced);
  }
  co_await endRequest(g);
}

Task<void> AutoHomeState::connect(uint64_t g, std::optional<AuthAuthenticated> a, bool advanced) {
  auto self = shared_from_this();
  std::exception_ptr error;
  try {
    if (ports_.loadNewConnection) ports_.loadNewConnection();
    co_await noteAndWait(a, "begin");

    AutoProfile profile = co_await access();
    if (!signedIn() || g != generation_) co_return;
    co_await noteAndWait(a, "profile_remote");
    if (!signedIn() || g != generation_) co_return;
    schedule(profile);
    gettingSettings_ = false;
    redraw();

    co_await startWithHistory(profile, a);
    if (disposed_ || g != generation_) co_return;
    note(a, "engine_started");
    cachedProfileGeneration_.reset();
    routeDirectory_ = profile.routeDirectory();
    profileInUse_ = profile;
    if (advanced) notifyAutoFallback();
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
  std::exception_ptr error;
  try {
    co_await vpn_.stop();
    co_await noteAndWait(a, shown == AutoStatus::connecting ? "cancelled" : "stopped");
    attemptId_.reset();
    cachedProfileGeneration_.reset();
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
  if (signedIn() && g == generation_ && !accessRefreshPending()) after(kEndRefreshMs);
}

Task<void> AutoHomeState::startWithHistory(AutoProfile profile,
                                           std::optional<AuthAuthenticated> auth,
                                           bool onlyIfConnected, bool remember) {
  (void)auth;
  (void)remember;
  co_await vpn_.start(std::move(profile), onlyIfConnected);
}

void AutoHomeState::closeEngineTelemetry() {}

void AutoHomeState::notifyAutoFallback() {
  if (disposed_) return;
  snack_.emit(tr("Выбранный сервер недоступен. Подключён автоматический режим.",
                 "The selected server is unavailable. Auto mode is connected.",
                 "所选服务器不可用，已连接自动模式。"));
}

void AutoHomeState::note(const std::optional<AuthAuthenticated>& a, const std::string& event,
                         std::optional<std::string> reason) {
  spawn(noteAndWait(a, event, std::move(reason)));
}

Task<void> AutoHomeState::noteAndWait(std::optional<AuthAuthenticated> a, std::string event,
                                      std::optional<std::string> reason) {
  // The attempt history lives with the route containers.
  (void)a;
  (void)event;
  (void)reason;
  co_return;
}

}  // namespace vesk
