/*
 * Sends API requests to a host that won a race of health probes, and repeats a failed one once
 * elsewhere. On a request, the host comes from the cache, from a race already running or from a
 * new one; the URL is then rewritten, and the deadline and source URL are stored as options. On an
 * error those options are read back, the failed host leaves the cache and the other hosts race
 * within the time left. Coroutines share the state by pointer, so a race can outlive the handler.
 */
#include "core/net/api_origins.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "common/json_read.h"
#include "core/async/completer.h"
#include "core/async/time.h"
#include "core/diag/log.h"
#include "core/net/api_health.h"
#include "core/net/api_options.h"
#include "core/net/service_tunnel.h"
#include "core/net/url.h"

namespace vesk::net {

struct ApiOrigins::State {
  struct Choice {
    std::string host;
    int64_t untilMs = 0;
  };

  std::shared_ptr<HttpClient> probe;
  std::vector<std::string> hosts;
  // Borrowed, so it must outlive the handler and the races still running.
  Scheduler* scheduler = nullptr;
  Limits limits;
  // Keyed by the provider-check flag: provider checks race with direct probes only.
  std::map<bool, Completer<std::string>> inFlight;
  // An expired entry stays until a new win overwrites it or a failure erases it, so readers must
  // compare untilMs with the clock.
  std::map<bool, Choice> cache;

  int64_t now() const { return scheduler->nowMs(); }
};

namespace {

using State = ApiOrigins::State;

HttpError cancelledError() { return HttpError(HttpErrorKind::cancelled, "Request cancelled"); }

// Takes its arguments by value because it is spawned and may run on after the race that started it
// has returned.
Task<void> probeOne(std::shared_ptr<State> s, std::string host, size_t index, bool providerCheck,
                    CancelToken cancel, Completer<std::string> result,
                    std::shared_ptr<size_t> pending) {
  if (index > 0) {
    // With the default stagger the third host waits 2 * 200 = 400 ms, which gives the earlier
    // hosts a head start.
    co_await sleep(*s->scheduler, static_cast<int64_t>(index) * s->limits.probeStaggerMs, cancel);
  }
  if (!cancel.cancelled()) {
    HttpRequest request;
    request.url = "https://" + host + "/v1/version";
    request.options.set(kVeskApiDirect, providerCheck);
    // Accepts any status, so that an answer such as 503 is judged by the health check and not by
    // the client.
    request.acceptStatus = [](int) { return true; };
    // A redirect must not let another host answer for the one being probed.
    request.followRedirects = false;
    request.cancel = cancel;
    try {
      HttpResponse response = co_await s->probe->send(std::move(request));
      if (!result.isCompleted() && isHealthAnswer(response.status, response.body))
        result.complete(host);
    } catch (...) {
      vesk::diag::caught("probing an API host");
      // A failed probe only loses the race.
    }
  }
  // The last probe to finish without a winner fails the race at once, so the waiter need not sit
  // out the timeout.
  if (--*pending == 0 && !result.isCompleted()) {
    result.fail(std::make_exception_ptr(std::runtime_error("API unavailable")));
  }
}

Task<std::string> race(std::shared_ptr<State> s, bool providerCheck,
                       std::optional<std::string> exclude) {
  std::vector<std::string> candidates;
  for (const auto& host : s->hosts) {
    // An empty optional equals no string, so without an exclusion every host stays in.
    if (host != exclude) candidates.push_back(host);
  }
  if (candidates.empty()) throw std::runtime_error("No available API");

  CancelSource raceCancel;
  Completer<std::string> result;
  auto pending = std::make_shared<size_t>(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    spawn(probeOne(s, candidates[i], i, providerCheck, raceCancel.token(), result, pending),
          "probing an API host");
  }

  std::optional<std::string> winner;
  // The error is held until the remaining probes are cancelled, then rethrown.
  std::exception_ptr error;
  try {
    winner =
        co_await withTimeout(*s->scheduler, s->limits.requestBudgetMs * 66 / 100, result.wait());
  } catch (...) {
    error = std::current_exception();
  }
  // Repeat races store their winner here too, so later requests go straight to the host that
  // replaced a failed one.
  if (winner) s->cache[providerCheck] = {*winner, s->now() + s->limits.choiceLifetimeMs};
  // Cuts the probes still running.
  raceCancel.cancel();
  if (error) std::rethrow_exception(error);
  if (!winner) throw std::runtime_error("No API answered in time");
  co_return *winner;
}

// Runs apart from its waiters, so one that gives up does not end the race for the rest.
Task<void> raceShared(std::shared_ptr<State> s, bool providerCheck, Completer<std::string> done) {
  std::optional<std::string> host;
  std::exception_ptr error;
  try {
    Task<std::string> shared = race(s, providerCheck, std::nullopt);
    host = co_await std::move(shared);
  } catch (...) {
    error = std::current_exception();
  }
  // Unregistered before the waiters resume, so a waiter that finds the race over starts anew.
  if (auto it = s->inFlight.find(providerCheck);
      it != s->inFlight.end() && it->second.sameAs(done)) {
    // Removes this race's own entry only, never a newer one under the same flag.
    s->inFlight.erase(it);
  }
  if (error) {
    done.fail(error);
  } else {
    done.complete(*host);
  }
}

Task<std::string> choose(std::shared_ptr<State> s, bool providerCheck) {
  if (auto it = s->cache.find(providerCheck);
      it != s->cache.end() && it->second.untilMs > s->now()) {
    co_return it->second.host;
  }
  if (auto it = s->inFlight.find(providerCheck); it != s->inFlight.end()) {
    // Copied because the race erases the map entry before it completes the waiters.
    Completer<std::string> joined = it->second;
    co_return co_await joined;
  }
  Completer<std::string> mine;
  // Registered before the spawn: if the race ended inside it, a later insert would leave a
  // finished entry for others to join.
  s->inFlight.insert_or_assign(providerCheck, mine);
  spawn(raceShared(s, providerCheck, mine), "choosing an API host");
  co_return co_await mine;
}

// The choice, or the request's cancellation as soon as it fires (the race goes on for others).
Task<std::string> unlessCancelled(Task<std::string> work, CancelToken cancel) {
  Completer<std::string> result = launch(std::move(work));
  if (!result.isCompleted() && cancel.canCancel()) {
    Signal first;
    auto registration = cancel.onCancel([first]() mutable { first.complete({}); });
    // The completer and signal are parameters, not captures, because the lambda object is gone
    // while its coroutine still runs.
    spawn(
        [](Completer<std::string> r, Signal f) -> Task<void> {
          // The error is dropped here only to wake the waiter; awaiting the result below delivers
          // it.
          try {
            co_await r;
          } catch (...) {
            vesk::diag::caught("choosing an API host");
          }
          f.complete({});
        }(result, first),
        "choosing an API host");
    co_await first;
  }
  // Cancellation wins even when a host has been found.
  if (cancel.cancelled()) throw cancelledError();
  co_return co_await result;
}

void target(const State& s, HttpRequest& request, const std::string& source,
            const std::string& host, int64_t deadline) {
  // Both checks come before the first change, so a throw leaves the request as it was.
  const int64_t left = deadline - s.now();
  if (left <= 0) throw std::runtime_error("API deadline");
  auto url = Url::parse(source);
  if (!url) throw std::runtime_error("Invalid API URL");
  url->host = host;
  request.url = url->toString();
  request.followRedirects = false;
  // With 2'500 ms left, connecting gets 2'500; with 9'000 left, it gets 4'000.
  request.limits.connect = milliseconds(std::min<int64_t>(4'000, left));
  request.limits.send = milliseconds(left);
  request.limits.receive = milliseconds(left);
  request.limits.body.reset();
  request.options.set(kVeskApiDeadline, deadline);
  request.options.set(kVeskApiOriginal, source);
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

ApiOrigins::ApiOrigins(std::shared_ptr<HttpClient> probeClient, std::vector<std::string> hosts,
                       Scheduler& scheduler, Limits limits)
    : state_(std::make_shared<State>()) {
  state_->probe = std::move(probeClient);
  state_->hosts = std::move(hosts);
  state_->scheduler = &scheduler;
  state_->limits = limits;
}

ApiOrigins::~ApiOrigins() = default;

std::optional<std::string> ApiOrigins::cachedHost(bool providerCheck) const {
  auto it = state_->cache.find(providerCheck);
  if (it == state_->cache.end() || it->second.untilMs <= state_->now()) return std::nullopt;
  return it->second.host;
}

Task<RequestStep> ApiOrigins::onRequest(HttpClient&, HttpRequest request) {
  // A copy of the pointer keeps the state alive across suspensions.
  auto s = state_;
  // The repeat sent by onError already has its host, and a single host leaves nothing to choose.
  if (request.options.getOr(kVeskApiRetry, false) || s->hosts.size() < 2) co_return request;
  auto url = Url::parse(request.url);
  if (!url || url->host != s->hosts.front() || url->scheme != "https" || url->port != 443 ||
      !url->path.starts_with("/v1/") || url->hasUserInfo) {
    co_return request;
  }

  std::optional<HttpError> failure;
  try {
    // Taken before the race, so time spent choosing counts against the request.
    const int64_t deadline = s->now() + s->limits.requestBudgetMs;
    const bool providerCheck = ServiceTunnel::isProviderCheck(*url);
    Task<std::string> choice = unlessCancelled(choose(s, providerCheck), request.cancel);
    std::string host = co_await std::move(choice);
    if (request.cancel.cancelled()) throw cancelledError();
    const std::string source = request.url;
    target(*s, request, source, host, deadline);
  } catch (const HttpError& e) {
    failure.emplace(e);
  } catch (...) {
    vesk::diag::caught("choosing an API host");
    // A failed race looks like a connection error to the caller, while an HttpError such as a
    // cancellation keeps its kind.
    failure.emplace(HttpErrorKind::connectionError, kNoVerifiedOrigin);
  }
  if (failure) co_return std::move(*failure);
  co_return request;
}

Task<ResultStep> ApiOrigins::onError(HttpClient& client, const HttpRequest& request,
                                     HttpError error) {
  auto s = state_;
  auto original = request.options.get(kVeskApiOriginal);
  auto deadline = request.options.get(kVeskApiDeadline);
  // Requests that passed through untargeted carry neither option and keep their error, as does a
  // failure that came with a response.
  if (!original || !deadline || request.options.getOr(kVeskApiRetry, false) ||
      error.kind() == HttpErrorKind::cancelled || error.response()) {
    co_return error;
  }

  auto source = Url::parse(*original);
  const bool providerCheck = source && ServiceTunnel::isProviderCheck(*source);
  auto failed = Url::parse(request.url);
  const std::string failedHost = failed ? failed->host : std::string();
  if (auto it = s->cache.find(providerCheck);
      it != s->cache.end() && it->second.host == failedHost) {
    // Erased only while it still names the failed host; a newer choice stays.
    s->cache.erase(it);
  }

  // A request that may have reached the server is repeated only when repeating is harmless.
  const bool neverSent = error.kind() == HttpErrorKind::connectionError ||
                         error.kind() == HttpErrorKind::connectTimeout || error.tlsHandshake();
  const std::string method = upper(request.method);
  // A POST that timed out while receiving ends here, but one that could not connect goes on.
  if (!neverSent && method != "GET" && method != "HEAD") co_return error;
  const int64_t left = *deadline - s->now();
  if (left <= 0) co_return error;

  std::optional<std::string> host;
  try {
    std::optional<std::string> exclude = failedHost;
    // Races directly instead of joining a shared race, which could choose the failed host again.
    Task<std::string> repeatRace = race(s, providerCheck, std::move(exclude));
    host = co_await withTimeout(*s->scheduler, left, std::move(repeatRace));
  } catch (...) {
    vesk::diag::caught("repeating a request on another API host");
  }
  if (!host) co_return error;
  // The race does not watch the request's cancellation, so it is checked before sending.
  if (request.cancel.cancelled()) co_return cancelledError();

  HttpRequest copy = request;
  // Makes both handlers let the copy through, which limits the repeats to one.
  copy.options.set(kVeskApiRetry, true);
  bool targeted = true;
  try {
    // Starts from the source URL with the old deadline: if 6'000 of 15'000 ms are spent, the
    // repeat has 9'000.
    target(*s, copy, *original, *host, *deadline);
  } catch (...) {
    vesk::diag::caught("repeating a request on another API host");
    targeted = false;
  }
  if (!targeted) co_return error;

  std::optional<HttpResponse> response;
  std::optional<HttpError> repeatFailure;
  // Holds the client alive while the repeat is awaited.
  auto keep = client.shared_from_this();
  try {
    response.emplace(co_await keep->send(std::move(copy)));
  } catch (const HttpError& e) {
    repeatFailure.emplace(e);
  } catch (...) {
    vesk::diag::caught("repeating a request on another API host");
  }
  if (response) co_return std::move(*response);
  // The repeat's own HttpError replaces the first one; any other exception falls back to the
  // first.
  if (repeatFailure) co_return std::move(*repeatFailure);
  co_return error;
}

}  // namespace vesk::net
