// Fakes at the API client's seams: a scripted transport that answers per request on an
// injected scheduler (virtual time in unit tests), and a sign-in state with a refresh that
// the test completes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/async/completer.h"
#include "core/async/time.h"
#include "core/net/api_auth.h"
#include "core/net/http_adapter.h"
#include "core/net/url.h"

namespace vesk::test {

// The scripted answer to one request. fetch looks at the fields in a fixed order: hang first, then
// the delay, then the error, and the response only if none of these ended the request.
struct Outcome {
  int64_t delayMs = 0;
  // Never answers; ends only when the request is cancelled.
  bool hang = false;
  std::optional<net::HttpError> error;
  net::HttpResponse response{};

  static Outcome ok(std::string body = "{}", int64_t delayMs = 0) {
    Outcome o;
    o.response.status = 200;
    o.response.body = std::move(body);
    o.delayMs = delayMs;
    return o;
  }
  static Outcome status(int status) {
    Outcome o;
    o.response.status = status;
    return o;
  }
  static Outcome fail(net::HttpErrorKind kind, int64_t delayMs = 0, bool tls = false) {
    Outcome o;
    o.error = net::HttpError(kind, "scripted failure");
    if (tls) o.error->withTlsHandshake();
    o.delayMs = delayMs;
    return o;
  }
  static Outcome hung() {
    Outcome o;
    o.hang = true;
    return o;
  }
};

inline const char* kHealthy = R"({"api_version":"1","min_supported_app_version":"1.0.0"})";

class ScriptedAdapter final : public net::HttpAdapter {
 public:
  struct Entry {
    net::HttpRequest request;
    int64_t atMs = 0;
    // A URL that does not parse gives an empty string, so hosts() still has one element per logged
    // request.
    std::string host() const {
      auto url = net::Url::parse(request.url);
      return url ? url->host : std::string();
    }
  };
  using Script = std::function<Outcome(const net::HttpRequest&)>;

  ScriptedAdapter(Scheduler& scheduler, Script script)
      : scheduler_(scheduler), script_(std::move(script)) {}

  Task<net::HttpResponse> fetch(net::HttpRequest request) override {
    // Logging and the script come before any waiting, so hung and cancelled requests are in the
    // log too, with the time they started.
    log.push_back({request, scheduler_.nowMs()});
    Outcome o = script_(request);
    if (o.hang) {
      ++hanging;
      // The cancel callback completes the signal, which is the one way out of this wait. hanging
      // is raised before it and lowered after it, so a test can count the requests still stuck
      // here.
      Signal cut;
      auto registration = request.cancel.onCancel([cut]() mutable { cut.complete({}); });
      co_await cut;
      --hanging;
      throw net::HttpError(net::HttpErrorKind::cancelled, "Request cancelled");
    }
    // A false result from sleep is treated as a cancellation during the delay.
    if (o.delayMs > 0 && !co_await sleep(scheduler_, o.delayMs, request.cancel)) {
      throw net::HttpError(net::HttpErrorKind::cancelled, "Request cancelled");
    }
    // Covers an answer without delay, where no sleep has looked at the token. A cancelled request
    // thus ends as cancelled even if the script holds an error or a response.
    if (request.cancel.cancelled()) {
      throw net::HttpError(net::HttpErrorKind::cancelled, "Request cancelled");
    }
    if (o.error) throw *o.error;
    co_return o.response;
  }
  void close() override {}

  std::vector<std::string> hosts() const {
    std::vector<std::string> out;
    for (const auto& e : log) out.push_back(e.host());
    return out;
  }

  std::vector<Entry> log;
  int hanging = 0;

 private:
  Scheduler& scheduler_;
  Script script_;
};

class FakeAuth final : public ApiAuthPort {
 public:
  std::optional<SignedInAccount> account;
  int refreshCalls = 0;
  // What the pending refresh does when the test completes it.
  std::function<void()> onRefreshed;

  std::optional<SignedInAccount> signedIn() const override { return account; }

  // The first caller opens a refresh and later ones join it: three calls in flight leave
  // refreshCalls at 1, and one finishRefresh answers all three.
  Task<bool> refreshAccess() override {
    if (!pending_) {
      ++refreshCalls;
      pending_ = Completer<bool>();
    }
    // A copy, because finishRefresh empties pending_ before it completes the waiting callers.
    Completer<bool> joined = *pending_;
    co_return co_await joined;
  }

  bool refreshing() const { return pending_.has_value(); }
  // Ends the refresh in flight; a successful one puts `newToken` in place first.
  void finishRefresh(bool ok, const std::string& newToken = {}) {
    // Call this only while refreshing() is true, since pending_ is dereferenced unchecked. It is
    // emptied before the callers are completed, so one that asks for another refresh on resuming
    // starts a new one instead of joining the finished one.
    auto done = *pending_;
    pending_.reset();
    if (ok && account) account->accessToken = newToken;
    if (onRefreshed) onRefreshed();
    done.complete(ok);
  }

 private:
  std::optional<Completer<bool>> pending_;
};

}  // namespace vesk::test
