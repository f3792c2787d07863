// Requests that reach the home screen from outside its connect button: the tray, the sign-out
// button, notice taps and the renew button.
#include <glib.h>

#include "core/async/time.h"
#include "core/diag/log.h"
#include "core/i18n/tr.h"
#include "features/android_auto/connection/auto_vpn.h"
#include "features/android_auto/home/auto_home_state.h"
#include "vesk/deployment.h"

namespace vesk {
namespace {

// Checks requests that come from outside the button before they touch the connection, then hands
// them on: a tray command ends in toggle(), a notice tap in support, a link or the renewal, and
// quitting or signing out in a VPN stop with a time limit. Quitting and signing out set leaving_
// and move generation_ before that stop, so running requests drop their results and new presses
// are refused.
constexpr int64_t kQuitStopLimitMs = 5000;
constexpr int64_t kSignOutStopLimitMs = 3000;
constexpr int64_t kCommandStatusLimitMs = 5000;

// True when the text parses as a URI (leniently) with the scheme "https".
bool isHttpsUri(const std::string& text) {
  // A parse failure gives no URI and so false. The scheme string belongs to uri, so it is compared
  // before the unref; "HTTPS" passes as well.
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_PARSE_RELAXED, nullptr);
  if (uri == nullptr) return false;
  const char* scheme = g_uri_get_scheme(uri);
  const bool https = scheme != nullptr && g_ascii_strcasecmp(scheme, "https") == 0;
  g_uri_unref(uri);
  return https;
}

}  // namespace

Task<void> AutoHomeState::desktopCommand(AutoStatus status) {
  auto self = shared_from_this();
  if (!signedIn() || leaving_ || (busy_ && status != AutoStatus::connecting)) co_return;
  // Cancelling skips this check, as it must work while a request is busy. For the others the VPN
  // itself is asked; an error or a timeout leaves now empty, which equals no status, so nothing is
  // toggled.
  if (status != AutoStatus::connecting) {
    std::optional<AutoStatus> now;
    try {
      now = co_await withTimeout(sched_, kCommandStatusLimitMs, vpn_.status());
    } catch (...) {
      vesk::diag::caught("running a tray command");
    }
    if (disposed_ || leaving_ || busy_ || now != status) {
      // The tray showed a stale status: let screen and tray catch up, do nothing else.
      if (!disposed_) co_await readStatus();
      co_return;
    }
  }
  if (status_ != status) co_return;
  // A connect from the tray passes forceAuto, so the advanced server choice is ignored for it.
  co_await toggle(status == AutoStatus::connecting, status == AutoStatus::disconnected);
}

Task<void> AutoHomeState::quitDesktop() {
  auto self = shared_from_this();
  if (disposed_) co_return;
  leaving_ = true;
  ++generation_;
  // The tray quits whatever this gives; a late stop is passed on so it can be logged.
  if (!co_await withTimeout(sched_, kQuitStopLimitMs, vpn_.stop())) throw TimeoutError();
}

Task<void> AutoHomeState::signOut() {
  auto self = shared_from_this();
  if (leaving_ || !signedIn()) co_return;
  ++generation_;
  clearTraffic();
  cancelTicker();
  cancelPollTimer();
  cancelAccessTimer();
  cancelSettledTimer();
  leaving_ = true;
  busy_ = true;
  redraw();
  try {
    // Neither an error nor running out of the 3000 ms holds up the sign-out below.
    co_await withTimeout(sched_, kSignOutStopLimitMs, vpn_.stop());
  } catch (...) {
    vesk::diag::caught("signing out");
  }
  if (ports_.signOutThisDevice) co_await ports_.signOutThisDevice();
}

Task<void> AutoHomeState::onNoticeTap(std::optional<HomeNoticeTap> tap) {
  auto self = shared_from_this();
  if (!tap || disposed_) co_return;
  const std::string action = tap->action.value_or("");
  if (action == "support") {
    if (auto auth = authenticated(); auth && ports_.openSupport) {
      ports_.openSupport(auth->account.accountId);
    }
  } else if (action == "renew") {
    co_await renewSubscription();
  } else if (action == "update") {
    std::optional<std::string> url;
    try {
      if (ports_.updateUrl) url = co_await ports_.updateUrl();
    } catch (...) {
      vesk::diag::caught("opening a tapped notice");
    }
    // A missing port, an error and an empty answer all end here with the built-in download link.
    if (!url) {
      url = "https://" + std::string(deployment::kDownloadHost) + "/dovi/Vesk-Dovi_amd64.deb";
    }
    co_await openLinkChecked(*url);
  } else if (action == "url") {
    const std::string url = tap->url.value_or("");
    // Only https leaves the app from a notice.
    if (isHttpsUri(url)) co_await openLinkChecked(url);
  }
}

Task<void> AutoHomeState::openLinkChecked(std::string uri) {
  auto self = shared_from_this();
  bool opened = false;
  try {
    // Without an openLink port opened stays false, so the user gets the address in the message.
    if (ports_.openLink) opened = co_await ports_.openLink(uri);
  } catch (...) {
    vesk::diag::caught("opening a link");
  }
  if (opened || disposed_) co_return;
  snack_.emit(tr("Не удалось открыть ссылку: ", "Couldn't open the link: ", "无法打开链接：") +
              uri);
}

Task<void> AutoHomeState::renewSubscription() {
  auto self = shared_from_this();
  auto auth = authenticated();
  if (!auth) co_return;
  // Email accounts renew on the web panel, the rest through the bot. Without a russianInterface
  // port the English host is used.
  if (auth->loginMethod == LoginMethod::email) {
    const bool russian = ports_.russianInterface && ports_.russianInterface();
    const std::string_view host =
        russian ? deployment::kWebPanelRuHost : deployment::kWebPanelEnHost;
    co_await openLinkChecked("https://" + std::string(host) + "/panel");
  } else if (ports_.openBot) {
    co_await ports_.openBot("app_tariffs");
  }
}

}  // namespace vesk
