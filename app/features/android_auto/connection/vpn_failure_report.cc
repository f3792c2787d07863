/*
 * Checks the shape of a failure code, then posts it as a small JSON body and waits a bounded time
 * for the send. The check comes first, so a code that fails it causes no request. A cancel source
 * links the two halves of the send: the request carries its token, and the source fires when the
 * wait runs out.
 */
#include "features/android_auto/connection/vpn_failure_report.h"

#include <nlohmann/json.hpp>

#include "common/json_read.h"
#include "core/async/cancel.h"
#include "core/async/time.h"
#include "core/diag/log.h"
#include "core/net/http_client.h"
#include "vesk/deployment.h"

namespace vesk {
namespace {

constexpr int64_t kReportLimitMs = 10000;

}  // namespace

// Lowers ASCII letters only, whatever the locale. "Engine_Timeout" gives "engine_timeout", while
// "a" (too short), "7zip" (digit first) and "tls-error" (hyphen) give none.
std::optional<std::string> vpnFailureCode(const std::string& code) {
  std::string lower = code;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.size() < 2 || lower.size() > 48) return std::nullopt;
  if (lower[0] < 'a' || lower[0] > 'z') return std::nullopt;
  for (char c : lower) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  }
  return lower;
}

Task<void> reportVpnFailure(std::shared_ptr<net::HttpClient> client, std::string code,
                            Scheduler& scheduler) {
  auto shaped = vpnFailureCode(code);
  if (!shaped || !client) co_return;
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["code"] = *shaped;
  body["platform"] = "linux";
  body["os_major"] = 0;
  body["app_version"] =
      std::string(deployment::kAppVersion) + "+" + std::string(deployment::kBuildNumber);
  net::HttpRequest request;
  request.method = "POST";
  request.url = "/app/vpn-failure";
  request.headers.set("Content-Type", "application/json");
  request.body = json::dump(body);
  CancelSource cut;
  request.cancel = cut.token();
  try {
    // The client and request are parameters, not captures: the coroutine frame keeps parameters,
    // but captures would die with the temporary lambda.
    Task<bool> sent =
        withTimeout(scheduler, kReportLimitMs,
                    [](std::shared_ptr<net::HttpClient> c, net::HttpRequest r) -> Task<void> {
                      co_await c->send(std::move(r));
                    }(client, std::move(request)));
    // False means the limit passed first, so the request is told to stop.
    if (!co_await std::move(sent)) cut.cancel();
  } catch (...) {
    vesk::diag::caught("reporting a VPN failure");
    // The report is a courtesy to the service: nothing of it reaches the user.
  }
}

}  // namespace vesk
