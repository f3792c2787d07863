// The home screen's access refresh, subscription term and failure display.
#include <glib.h>

#include <algorithm>

#include "core/async/time.h"
#include "core/brand/brand.h"
#include "core/diag/log.h"
#include "core/i18n/tr.h"
#include "core/net/http_types.h"
#include "features/android_auto/connection/auto_access_error.h"
#include "features/android_auto/connection/auto_vpn.h"
#include "features/android_auto/connection/subscription_time_label.h"
#include "features/android_auto/connection/vpn_errors.h"
#include "features/android_auto/connection/vpn_failure_report.h"
#include "features/android_auto/desktop_tray.h"
#include "features/android_auto/home/auto_home_state.h"
#include "features/android_auto/home/home_failures.h"

namespace vesk {
namespace {

// Keeps a signed-in user's access fresh on a single timer: refreshAccess() fetches a profile,
// schedule() works out the next wait from it, and after() arms the timer that calls
// refreshAccess() again. The subscription label is updated along the way through setTerm(), from
// the account details when the profile has no end date. Errors end in showFailure(), which may
// stop the VPN and asks for a retry. refreshAccess() and showFailure() compare generation_ with
// the value the request began with, so a result overtaken by a newer request is not applied.
constexpr int64_t kDefaultRefreshSeconds = 3600;
constexpr int64_t kFailureRetryMs = 60000;
constexpr int64_t kEndsSoonMs = 604800000;
constexpr int64_t kRenewRefreshMs = 60000;

std::string fallbackText(TermFallback fallback) {
  switch (fallback) {
    case TermFallback::checking:
      return tr("Проверяем подписку…", "Checking your subscription…", "正在检查您的订阅…");
    case TermFallback::unknown:
      return tr("Срок подписки пока неизвестен", "Subscription term not known yet",
                "订阅期限暂未知");
    case TermFallback::inactive:
      return tr("Подписка неактивна", "Subscription inactive", "订阅未激活");
    case TermFallback::unlimited:
      return tr("Подписка без даты окончания", "Your subscription has no end date",
                "您的订阅没有结束日期");
  }
  return {};
}

}  // namespace

// --- access ---

Task<AutoProfile> AutoHomeState::access() {
  // Holds the object alive while the coroutine is suspended; the other coroutines here take self
  // for the same reason.
  auto self = shared_from_this();
  auto auth = authenticated();
  if (!auth) {
    throw AutoAccessError(
        [] { return tr("Войдите в аккаунт.", "Sign in to your account.", "请登录您的账户。"); },
        false);
  }
  // A named function: a temporary closure in the await expression is not safe with GCC 12.
  std::function<Task<AutoProfile>()> start = [fetch = ports_.fetchProfile, a = *auth] {
    return fetch(a);
  };
  co_return co_await accessFetch_.run(std::move(start));
}

// Also runs inside connect(), before the VPN starts, so the throw for a term that has passed keeps
// an expired profile from being started.
void AutoHomeState::schedule(const AutoProfile& profile) {
  int64_t delayMs = profile.refreshIntervalSeconds().value_or(kDefaultRefreshSeconds) * 1000;
  if (!profile.expiresAt()) {
    spawn(checkMissingExpiry(), "checking the subscription's end");
  } else {
    const int64_t expiryMs = *profile.expiresAt() * 1000;
    const int64_t leftMs = expiryMs - sched_.wallMs();
    if (leftMs <= 0) throw AutoAccessError(&Brand::inactiveSubscription, true);
    // Drops a running account check, whose late answer would otherwise replace the date the
    // profile just gave.
    expiryCheck_.reset();
    setTerm(expiryMs, TermFallback::unknown);
    // The refresh comes no later than the end of the term: with no interval given the wait is 3600
    // * 1000 = 3600000 ms, but 10 minutes before the end it is 600000 ms.
    delayMs = std::min(delayMs, leftMs);
  }
  after(delayMs);
}

void AutoHomeState::after(int64_t delayMs) {
  cancelAccessTimer();
  // Nothing runs on a timer while the window is away and no tray keeps the app going.
  if (!foreground_ && !trayEnabled()) return;
  if (disposed_) return;
  std::weak_ptr<AutoHomeState> weak = weak_from_this();
  accessTimer_ = sched_.after(delayMs, [weak] {
    auto self = weak.lock();
    if (!self || self->disposed_) return;
    self->accessTimer_ = 0;
    spawn(self->refreshAccess(), "refreshing the access");
  });
}

void AutoHomeState::cancelAccessTimer() {
  if (accessTimer_) sched_.cancel(accessTimer_);
  accessTimer_ = 0;
}

// Called by a refresh that found a request running or finished meanwhile. While busy_ is set the
// flag just waits, and endRequest() picks it up through takeDueRefresh().
void AutoHomeState::refreshOvertaken() {
  if (disposed_ || leaving_) return;
  refreshDue_ = true;
  // Not busy: the step that moved the generation has already ended.
  if (!busy_) takeDueRefresh();
}

void AutoHomeState::takeDueRefresh() {
  if (!refreshDue_ || busy_ || disposed_) return;
  refreshDue_ = false;
  if (leaving_ || accessRefreshPending()) return;
  after(0);
}

Task<void> AutoHomeState::refreshAccess() {
  auto self = shared_from_this();
  if (disposed_) co_return;
  const uint64_t g = generation_;
  co_await readStatus();
  if (!signedIn()) co_return;
  if (busy_ || g != generation_) {
    refreshOvertaken();
    co_return;
  }
  if (auto auth = authenticated(); connection_ && auth) {
    // A container connection is renewed through its container, not refetched.
    co_await moveContainerConnection(*auth, true);
    if (!disposed_ && !accessRefreshPending()) after(kRenewRefreshMs);
    co_return;
  }
  // co_await is not allowed in a catch block, so the error is carried out and shown below. An
  // expired term thrown by schedule() takes this path too.
  std::exception_ptr error;
  try {
    AutoProfile profile = co_await access();
    if (!signedIn()) co_return;
    if (busy_ || g != generation_) {
      refreshOvertaken();
      co_return;
    }
    schedule(profile);
    if (status_ == AutoStatus::connected) {
      AutoProfile refreshed = profile.forRefresh(profileInUse_ ? &*profileInUse_ : nullptr);
      co_await vpn_.start(refreshed, true);
      if (!disposed_ && g == generation_) {
        if (profileInUse_ && profileInUse_->profile() != refreshed.profile() &&
            !refreshed.sameRuntime(*profileInUse_)) {
          clearTraffic();
        }
        routeDirectory_ = profile.routeDirectory();
        profileInUse_ = refreshed;
        cachedProfileGeneration_.reset();
      }
    }
    // A good refresh clears only a failure without a retry; one left by a failed attempt to
    // connect, which offers a retry, stays.
    if (!disposed_ && g == generation_ && failure_ && !failure_->retry) {
      failure_.reset();
      redraw();
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error && signedIn() && g == generation_) co_await showFailure(error, g);
}

// --- term ---

Task<void> AutoHomeState::checkMissingExpiry() {
  auto self = shared_from_this();
  auto auth = authenticated();
  if (!auth || expiryCheck_) co_return;
  // The token's address identifies this check. schedule() and showFailure() drop it when they know
  // better, and the comparisons after the wait then discard the answer.
  auto token = std::make_shared<int>(0);
  expiryCheck_ = token;
  // A date still ahead stays on screen during the check; the checking text replaces only a missing
  // or passed one.
  if (!expiryMs_ || *expiryMs_ <= sched_.wallMs()) setTerm(std::nullopt, TermFallback::checking);
  try {
    AccountDetails details = co_await ports_.accountDetails(auth->accessToken);
    if (!signedIn() || expiryCheck_ != token) {
      if (expiryCheck_ == token) expiryCheck_.reset();
      co_return;
    }
    if (details.subscription && details.subscription->status == "active") {
      // This expiresAt goes in as milliseconds unchanged, unlike the profile's, which is in
      // seconds. An active subscription without a date shows as unlimited.
      setTerm(details.subscription->expiresAt, TermFallback::unlimited);
    } else {
      setTerm(std::nullopt, TermFallback::unknown);
    }
  } catch (const std::exception& e) {
    g_debug("account read for the term failed: %s", e.what());
    if (signedIn() && expiryCheck_ == token) setTerm(expiryMs_, TermFallback::unknown);
  } catch (...) {
    vesk::diag::caught("checking the subscription's end");
    g_debug("account read for the term failed");
    if (signedIn() && expiryCheck_ == token) setTerm(expiryMs_, TermFallback::unknown);
  }
  if (expiryCheck_ == token) expiryCheck_.reset();
}

void AutoHomeState::setTerm(std::optional<int64_t> expiryMs, TermFallback fallback) {
  expiryMs_ = expiryMs;
  termFallback_ = fallback;
  std::string label = termLabel();
  if (label == termShown_) return;
  termShown_ = std::move(label);
  redraw();
}

std::string AutoHomeState::termLabel() const {
  if (expiryMs_) return subscriptionTimeLabel((*expiryMs_ - sched_.wallMs()) / 1000);
  return fallbackText(termFallback_);
}

void AutoHomeState::tickTerm() {
  if (expiryMs_) setTerm(expiryMs_, TermFallback::unknown);
}

// The limit is seven days, not inclusive: 604799999 ms left counts, 604800000 does not. A passed
// date counts as well, because the difference is negative.
bool AutoHomeState::endsSoon() const {
  return expiryMs_ && *expiryMs_ - sched_.wallMs() < kEndsSoonMs;
}

// --- failures ---

Task<void> AutoHomeState::showFailure(std::exception_ptr error, uint64_t g, bool connecting) {
  auto self = shared_from_this();
  if (disposed_) co_return;
  const FailureFacts facts = failureFacts(error);
  if (facts.telegramLoginRequired) {
    if (ports_.logout) co_await ports_.logout();
    co_return;
  }
  std::function<std::string()> message;
  if (facts.access) {
    message = facts.message;
    if (facts.inactive) {
      expiryCheck_.reset();
      setTerm(std::nullopt, TermFallback::inactive);
    }
    // These two failures also end a running VPN. The outcome picks the text: if the stop failed,
    // the user is sent to the system settings; if it worked and the subscription is inactive, no
    // message is needed because the term label already says so.
    if (facts.inactive || facts.containersUnavailable) {
      bool stopped = true;
      try {
        co_await vpn_.stop();
      } catch (const std::exception& e) {
        g_debug("stop after an access failure failed: %s", e.what());
        stopped = false;
      } catch (...) {
        vesk::diag::caught("stopping after an access failure");
        g_debug("stop after an access failure failed");
        stopped = false;
      }
      if (!disposed_ && g == generation_) co_await readStatus();
      if (!stopped && facts.inactive) {
        message = [] {
          return tr("Подписка неактивна. Проверьте статус VPN в настройках системы.",
                    "Your subscription is inactive. Check the VPN status in the system settings.",
                    "您的订阅未激活。请在系统设置中检查 VPN 状态。");
        };
      } else if (!stopped) {
        message = [] {
          return tr("Проверьте подключение в настройках системы.",
                    "Check the connection in the system settings.", "请在系统设置中检查连接。");
        };
      } else if (facts.inactive) {
        message = nullptr;
      }
    }
  } else {
    message = failureMessage(facts);
  }
  // Comes before the generation check, so the platform code is reported even for a request that
  // was overtaken.
  if (facts.platformCode && ports_.reportFailure) ports_.reportFailure(*facts.platformCode);
  if (disposed_ || g != generation_) co_return;
  // No check is running that could replace the checking text, so it would be left standing.
  if (!expiryMs_ && termFallback_ == TermFallback::checking && !expiryCheck_) {
    setTerm(std::nullopt, TermFallback::unknown);
  }
  const bool retry = connecting && !(facts.access && facts.inactive);
  if (message) {
    failure_ = HomeFailure{facts.code, retry, std::move(message)};
  } else {
    failure_.reset();
  }
  redraw();
  // A delay given by the failure wins: 30 seconds becomes 30000 ms; otherwise the next try comes
  // after 60000 ms.
  after(facts.retryDelaySeconds ? *facts.retryDelaySeconds * 1000 : kFailureRetryMs);
}

}  // namespace vesk
