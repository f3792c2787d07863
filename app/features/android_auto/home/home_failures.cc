/*
 * Turns a caught exception into a flat set of facts, and derives the user's message and the
 * history's kind from those facts alone. The exception is rethrown and sorted by type once, so
 * later steps need neither the exception nor its lifetime. Messages are returned as functions,
 * which lets a text already on screen follow a change of language. Access errors carry their own
 * message in the facts; the generic message function serves the rest.
 */
#include "features/android_auto/home/home_failures.h"

#include <glib.h>

#include "core/diag/log.h"
#include "core/i18n/tr.h"
#include "core/net/http_types.h"
#include "features/android_auto/connection/auto_access_error.h"
#include "features/android_auto/connection/vpn_errors.h"
#include "features/android_auto/connection/vpn_failure_report.h"

namespace vesk {
namespace {

// Matches the word anywhere and in any ASCII case, so "VPN_PERMISSION_DENIED" counts. The GLib
// conversion ignores the locale, unlike tolower.
bool hasPermission(const std::string& code) {
  std::string lower = code;
  for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  return lower.find("permission") != std::string::npos;
}

std::function<std::string()> messageOf(const AutoAccessError& e) {
  // A translatable text wins. Otherwise the fixed message is copied into the closure, because the
  // exception may be gone when the closure is called.
  if (e.text()) return e.text();
  return [fixed = e.message()] { return fixed; };
}

}  // namespace

FailureFacts failureFacts(std::exception_ptr error) {
  FailureFacts facts;
  if (!error) return facts;
  try {
    std::rethrow_exception(error);
  } catch (const TelegramLoginRequired&) {
    // No code and no message are set for this case; callers test the flag.
    facts.telegramLoginRequired = true;
  } catch (const ContainerRoutesUnavailable& e) {
    facts.access = true;
    facts.containersUnavailable = true;
    facts.inactive = e.inactive();
    facts.message = messageOf(e);
    facts.retryDelaySeconds = e.retryDelaySeconds();
  } catch (const AutoAccessError& e) {
    facts.access = true;
    facts.inactive = e.inactive();
    facts.message = messageOf(e);
    facts.retryDelaySeconds = e.retryDelaySeconds();
  } catch (const VpnPlatformError& e) {
    facts.platformCode = e.code();
    facts.code = vpnFailureCode(e.code());
  } catch (const net::HttpError& e) {
    // An HTTP error that has a response is an answer of the service, so it leaves transport false
    // and ends up as kind "unknown".
    facts.transport = !e.response().has_value();
  } catch (...) {
    vesk::diag::caught("reading a connection failure");
  }
  if (facts.transport) facts.code = "profile_network";
  // An inactive account gets no code, so there is nothing to copy for it.
  if (facts.access && !facts.inactive) facts.code = "profile_unavailable";
  return facts;
}

std::function<std::string()> failureMessage(const FailureFacts& facts) {
  if (facts.transport) {
    return [] {
      return tr("Нет связи с сервером. Проверьте интернет.",
                "No connection to the server. Check your internet.",
                "无法连接服务器。请检查网络。");
    };
  }
  if (facts.platformCode && hasPermission(*facts.platformCode)) {
    return [] {
      return tr("Разрешите VPN-подключение в системном окне.",
                "Allow the VPN connection in the system dialog.",
                "请在系统对话框中允许 VPN 连接。");
    };
  }
  std::optional<std::string> code;
  // The code is shown just for VPN platform failures, and the generic "vpn" is left out as it
  // tells the user nothing. It is captured by value because the facts may not outlive the closure.
  if (facts.platformCode && facts.code && *facts.code != "vpn") code = facts.code;
  return [code] {
    std::string message = tr("Что-то пошло не так. Попробуйте ещё раз.",
                             "Something went wrong. Please try again.", "出了点问题，请重试。");
    if (code) message += " (" + tr("код", "code", "代码") + ": " + *code + ")";
    return message;
  };
}

std::string failureKind(const FailureFacts& facts) {
  if (facts.transport) return "transport";
  if (facts.access) return facts.inactive ? "inactive" : "unavailable";
  if (facts.platformCode) return hasPermission(*facts.platformCode) ? "permission" : "engine";
  return "unknown";
}

}  // namespace vesk
