/*
 * Asks the service for probe hints, one request per direction, and guards those requests with a
 * cache, a cooldown and an hourly log. A read either joins the round in flight for the same key or
 * cancels it and starts a new one, which reads the link before it consults the limits. The
 * coroutines share one State, and a round's cancel token both stops it and identifies it. Failures
 * end as an empty list.
 */
#include "features/android_auto/adaptive/load_probe_hints.h"

#include <algorithm>
#include <deque>
#include <optional>

#include "common/json_read.h"
#include "core/async/cancel.h"
#include "core/async/completer.h"
#include "core/async/time.h"
#include "core/diag/log.h"
#include "core/net/api_options.h"
#include "core/net/http_client.h"
#include "core/net/retry_after.h"
#include "features/android_auto/adaptive/load_probe_answer.h"

namespace vesk {

namespace {

using Hints = std::vector<nlohmann::ordered_json>;

constexpr int64_t kLinkLimitMs = 950;
constexpr int64_t kCacheMs = 900'000;
constexpr int64_t kCooldownMs = 240'000;
constexpr int64_t kHourMs = 3'600'000;
constexpr size_t kMaxLogInHour = 28;
constexpr int64_t kMaxRetryAfterSeconds = 2147483647;
constexpr size_t kMaxAnswerBytes = 262144;

bool knownTransport(const std::string& t) {
  return t == "wifi" || t == "cellular" || t == "ethernet" || t == "other";
}

}  // namespace

// The cached hints hold for one readKey, one cacheNetwork and until cacheUntil. The cooldown and
// the log belong to the reader as a whole and outlive a change of key. Running coroutines hold
// this state by shared pointer, so it can outlive the reader.
struct LoadProbeHints::State {
  Ports ports;
  std::optional<std::string> readKey;
  std::optional<int64_t> cacheUntil;
  std::optional<int64_t> cooldownUntil;
  Hints cached;
  std::deque<int64_t> log;
  std::shared_ptr<CancelSource> token;
  std::optional<Completer<Hints>> inFlight;
  std::optional<std::string> cacheNetwork;

  int64_t now() const { return ports.scheduler->wallMs(); }
};

namespace {

using StatePtr = std::shared_ptr<LoadProbeHints::State>;

// One direction's request: its hint, or none. Throws when the request fails.
Task<std::optional<nlohmann::ordered_json>> ask(StatePtr s, QualitySession session,
                                                LoadDirectory directory, std::string ticket,
                                                std::string direction, std::string network,
                                                int64_t roundStart, CancelToken cancel) {
  net::HttpRequest request;
  request.url = "/auto/quality/load/hints?direction=" + direction + "&network=" + network;
  request.headers.set("Authorization", "Bearer " + session.accessToken);
  request.headers.set("X-VESK-Load-Ticket", ticket);
  request.options.set(net::kAccountId, session.accountId);
  request.followRedirects = false;
  request.cancel = cancel;
  request.maxBodyBytes = kMaxAnswerBytes;
  Task<net::HttpResponse> sending = s->ports.api->send(std::move(request));
  net::HttpResponse response = co_await std::move(sending);
  // A cancelled round must not touch the shared state, so even its 429 sets no cooldown.
  if (cancel.cancelled()) co_return std::nullopt;
  if (response.status == 429) {
    auto seconds = net::retryAfterSeconds(response.headers, s->now());
    if (seconds && *seconds > 0) {
      // The cap is applied before the multiplication, which keeps the product far inside 64 bits.
      const int64_t until = s->now() + std::min(*seconds, kMaxRetryAfterSeconds) * 1000;
      // The cooldown is only ever lengthened here: a Retry-After of 60 leaves the round's 240
      // seconds in place, while 600 extends them.
      if (!s->cooldownUntil || until > *s->cooldownUntil) s->cooldownUntil = until;
    }
    co_return std::nullopt;
  }
  if (response.status != 200) co_return std::nullopt;
  // Counted from the start of the round, so both directions expire together and in step with the
  // cache.
  co_return probeHintFromAnswer(response.body, direction, network, directory,
                                (roundStart + kCacheMs) / 1000);
}

Task<Hints> fetch(StatePtr s, QualitySession session, LoadDirectory directory, std::string ticket,
                  CancelToken cancel) {
  try {
    // A link that takes longer than 950 ms to read gives no hints, so a profile does not wait on
    // it for long.
    Task<std::optional<QualityLink>> reading =
        withTimeout(*s->ports.scheduler, kLinkLimitMs, s->ports.link());
    std::optional<QualityLink> link = co_await std::move(reading);
    if (cancel.cancelled() || !link || !link->usable || !knownTransport(link->transport)) {
      co_return Hints{};
    }
    const std::string network = link->transport;
    const int64_t now = s->now();
    // Checked before the cooldown, because the cache lasts 15 minutes and the cooldown 4. In the
    // other order a repeated read would come back empty during the cooldown. An empty result is
    // cached too.
    if (s->cacheUntil && *s->cacheUntil > now && s->cacheNetwork == network) co_return s->cached;
    if (s->cooldownUntil && *s->cooldownUntil > now) co_return Hints{};
    while (!s->log.empty() && s->log.front() < now - kHourMs) s->log.pop_front();
    // A round adds two entries, so one that finds 28 still runs and leaves 30, and the next is
    // refused until old entries pass the hour.
    if (s->log.size() > kMaxLogInHour) co_return Hints{};
    s->log.push_back(now);
    s->log.push_back(now);
    // Set before the requests go out, so a cancelled round holds back the next one too and a 429
    // can still extend the time.
    s->cooldownUntil = now + kCooldownMs;

    // Both requests are started before either is awaited, so they overlap. Awaiting "down" first
    // fixes the order of the result. If one throws, the other's hint is dropped as well and
    // nothing is cached.
    auto down = launch(ask(s, session, directory, ticket, "down", network, now, cancel));
    auto up = launch(ask(s, session, directory, ticket, "up", network, now, cancel));
    Task<std::optional<nlohmann::ordered_json>> waitDown = down.wait();
    auto downHint = co_await std::move(waitDown);
    Task<std::optional<nlohmann::ordered_json>> waitUp = up.wait();
    auto upHint = co_await std::move(waitUp);
    // By now the cache may belong to another key, so a cancelled round leaves it alone.
    if (cancel.cancelled()) co_return Hints{};
    Hints found;
    if (downHint) found.push_back(std::move(*downHint));
    if (upHint) found.push_back(std::move(*upHint));
    s->cacheNetwork = network;
    s->cacheUntil = now + kCacheMs;
    s->cached = found;
    co_return found;
  } catch (...) {
    vesk::diag::caught("reading the load probe hints");
    // Every failure gives no hints; the round still counts against the limits.
    co_return Hints{};
  }
}

Task<void> forgetWhenDone(StatePtr s, Completer<Hints> done, std::shared_ptr<CancelSource> token) {
  try {
    Task<Hints> waiting = done.wait();
    co_await std::move(waiting);
  } catch (...) {
    vesk::diag::caught("reading the load probe hints");
  }
  // A newer read or clear() may have replaced the token meanwhile. Without this check an old round
  // would drop the newer one's entry, and later reads could not join it.
  if (s->token == token) {
    s->token.reset();
    s->inFlight.reset();
  }
}

}  // namespace

LoadProbeHints::LoadProbeHints(Ports ports) : s_(std::make_shared<State>()) {
  if (!ports.scheduler) ports.scheduler = &MainLoopScheduler::instance();
  s_->ports = std::move(ports);
}

LoadProbeHints::~LoadProbeHints() { clear(); }

Task<Hints> LoadProbeHints::read(QualitySession session, LoadDirectory directory,
                                 std::string ticket) {
  auto s = s_;
  // The access token is not part of the key, so a refreshed token of the same account still joins
  // the round in flight.
  const std::string key =
      std::to_string(session.accountId) + "/" + directory.revision() + "/" + ticket;
  if (s->inFlight && s->readKey == key) {
    Completer<Hints> shared = *s->inFlight;
    Task<Hints> waiting = shared.wait();
    co_return co_await std::move(waiting);
  }
  if (s->token) s->token->cancel();
  auto token = std::make_shared<CancelSource>();
  s->token = token;
  // Another key drops the cached hints but keeps the cooldown and the log, so switching profiles
  // does not allow extra requests.
  if (s->readKey != key) {
    s->cached.clear();
    s->cacheUntil.reset();
  }
  s->readKey = key;
  Completer<Hints> done = launch(fetch(s, session, std::move(directory), ticket, token->token()));
  s->inFlight = done;
  spawn(forgetWhenDone(s, done, token), "reading the load probe hints");
  Task<Hints> waiting = done.wait();
  co_return co_await std::move(waiting);
}

// Unlike a change of key, this also drops the cooldown and the log, so the next read may ask at
// once.
void LoadProbeHints::clear() {
  auto& s = *s_;
  if (s.token) s.token->cancel();
  s.token.reset();
  s.inFlight.reset();
  s.readKey.reset();
  s.cacheUntil.reset();
  s.cooldownUntil.reset();
  s.cached.clear();
  s.log.clear();
}

}  // namespace vesk
