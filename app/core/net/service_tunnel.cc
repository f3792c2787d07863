/*
 * Starts a local proxy core, tests its entries side by side and sends https for the API and
 * download hosts through the first one found healthy. A start runs from ensureStarted through
 * drive and start to pick; once an entry is active, a refresh of the stored list is spawned for
 * the next core start. The coroutines share one Impl, and a start compares its generation with the
 * current one after its waits, since stop() may have run meanwhile. `active` indexes both
 * `entries` and `ports`, with -1 for direct traffic. The interceptor tags requests with the entry
 * in use, reports that entry on failure and repeats the request once.
 */
#include "core/net/service_tunnel.h"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "common/json_read.h"
#include "core/async/completer.h"
#include "core/async/time.h"
#include "core/diag/log.h"
#include "core/net/api_options.h"
#include "core/net/tcp_probe.h"
#include "core/platform/app_prefs.h"
#include "core/platform/prefs.h"
#include "vesk/deployment.h"

namespace vesk {

namespace {

// How long an entry is passed over after a failed test or request: 3 minutes.
constexpr int64_t kCooldownMs = 180'000;
constexpr int64_t kReadyWaitMs = 8'000;
constexpr int64_t kResumeCheckMs = 1'000;
constexpr size_t kMaxListChars = 16384;
// Bounds in seconds for the `ttl` of a stored list: one hour to seven days, and one day when the
// list gives no integer.
constexpr int64_t kTtlMin = 3600, kTtlMax = 604800, kTtlDefault = 86400;

// Not owned: whoever sets it must reset it before that tunnel is destroyed.
ServiceTunnel* g_override = nullptr;

std::string apiUrl(const char* path) {
  return "https://" + std::string(deployment::kApiHost) + path;
}

// One free loopback port per entry. All sockets stay bound until every port is chosen, so two
// entries never get the same port; the core binds them right after they are closed.
std::vector<int> freePorts(size_t count) {
  std::vector<int> fds, ports;
  for (size_t i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    fds.push_back(fd);
    // Zeroed, so sin_port is 0 and bind() lets the kernel choose a free port, which getsockname()
    // then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      break;
    }
    ports.push_back(ntohs(addr.sin_port));
  }
  for (int fd : fds) ::close(fd);
  // All or nothing: two ports for three entries would leave index 2 without one, so the caller
  // gets an empty list and schedules a retry. A count of zero gives an empty list too.
  if (ports.size() != count) ports.clear();
  return ports;
}

// The stored {"fetched", "doc"} object, or null when absent or unreadable.
nlohmann::json readStored(Prefs& prefs) {
  try {
    auto text = prefs.getString(ServiceTunnel::kPrefKey);
    if (!text) return nullptr;
    auto stored = vesk::json::parse(*text);
    if (!stored || !stored->is_object()) return nullptr;
    return *stored;
  } catch (...) {
    vesk::diag::caught("reading the stored tunnel entries");
    return nullptr;
  }
}

// An integer of the JSON value clamped into int64 range, or nothing.
std::optional<int64_t> integerOf(const nlohmann::json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  // Unsigned values are handled apart because one above INT64_MAX does not fit int64_t; it becomes
  // INT64_MAX instead of wrapping to a negative number.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  return v.get<int64_t>();
}

// Decides whether another route could help. Timeouts and connection errors count by their kind,
// `other` only with an I/O failure behind it, and the remaining kinds only when the TLS handshake
// failed.
bool isNetworkFailure(const net::HttpError& e) {
  switch (e.kind()) {
    case net::HttpErrorKind::connectionError:
    case net::HttpErrorKind::connectTimeout:
    case net::HttpErrorKind::sendTimeout:
    case net::HttpErrorKind::receiveTimeout:
      return true;
    case net::HttpErrorKind::other:
      return e.ioFailure();
    default:
      return e.tlsHandshake();
  }
}

// Failed before the request could have reached the server: safe to repeat for any method.
bool failedToConnect(const net::HttpError& e) {
  return e.kind() == net::HttpErrorKind::connectionError ||
         e.kind() == net::HttpErrorKind::connectTimeout || e.tlsHandshake();
}

// ASCII letters only, so the result does not depend on the locale.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The query's value for `name` (the last one when repeated), percent- and '+'-decoded.
std::optional<std::string> queryValue(const std::string& query, std::string_view name) {
  auto decode = [](std::string_view part) {
    std::string plus(part);
    // Plus signs are replaced before the percent-decoding, so an encoded plus survives: "a%2Bb+c"
    // gives "a+b c". A malformed escape gives nullopt.
    std::replace(plus.begin(), plus.end(), '+', ' ');
    char* raw = g_uri_unescape_string(plus.c_str(), nullptr);
    std::string out = raw ? raw : "";
    g_free(raw);
    return raw ? std::optional<std::string>(out) : std::nullopt;
  };
  std::optional<std::string> found;
  size_t start = 0;
  // `start` may equal the size, which reads an empty query or a trailing '&' as one empty pair.
  // The last pair sets `start` to size + 1 and ends the loop.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string_view pair(query.data() + start, end - start);
    size_t eq = pair.find('=');
    auto key = decode(pair.substr(0, eq));
    // A later match replaces an earlier one even when its own value cannot be decoded; the result
    // is then nullopt. A name without '=' counts as an empty value.
    if (key && *key == name) {
      found = eq == std::string_view::npos ? std::optional<std::string>("")
                                           : decode(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return found;
}

}  // namespace

struct ServiceTunnel::Impl : std::enable_shared_from_this<Impl> {
  std::unique_ptr<TunnelEngine> engine;
  Prefs* prefsOrNull = nullptr;
  Scheduler* scheduler = nullptr;
  HealthTest health;
  net::TransportConfig transport;

  // entries[i] is served on ports[i]. Both are replaced only in start() while `started` is false
  // and `active` is -1, so an index never points into a newer list.
  std::vector<TunnelEntry> entries = builtinTunnelEntries();
  std::vector<int> ports;
  bool started = false;
  int active = -1;
  // Entry name -> monotonic time until which the entry is not picked.
  std::map<std::string, int64_t> setAside;
  // Present while a start runs: callers arriving meanwhile wait on this signal instead of starting
  // a second core.
  std::optional<Signal> startInFlight;
  std::optional<TimerId> retryTimer;
  // Retries scheduled since the last successful pick; later() derives its delay from it.
  int retryCount = 0;
  // Raised by stop(): a start begun before it drops its late results.
  uint64_t generation = 0;
  // Counts core starts, so a start outdated by stop() only stops a core that is still its own.
  uint64_t coreStarts = 0;

  Prefs& prefs() { return prefsOrNull ? *prefsOrNull : appPrefs(); }

  // The trailing DIRECT lets the transport go on without the proxy when the local port does not
  // answer. Plain http is not tunnelled, which matches the core's rules: they forward port 443
  // only.
  std::string findProxy(const net::Url& url) const {
    if (active < 0 || url.scheme != "https" || !isTunnelHost(url.host)) return "DIRECT";
    return "PROXY 127.0.0.1:" + std::to_string(ports[active]) + "; DIRECT";
  }

  // The one place that changes `active`, so the engine hears of each change once. Port 0 tells it
  // that no entry is active.
  void setActive(int index) {
    if (index == active) return;
    active = index;
    if (engine) engine->activePortChanged(index >= 0 ? ports[index] : 0);
  }

  void cancelRetry() {
    if (retryTimer) scheduler->cancel(*retryTimer);
    retryTimer.reset();
  }

  // The saved list when it is usable, else the built-in one.
  std::vector<TunnelEntry> savedEntries() {
    nlohmann::json stored = readStored(prefs());
    if (stored.is_object()) {
      auto doc = stored.find("doc");
      if (doc != stored.end()) {
        if (auto list = tunnelEntriesFrom(*doc)) return *list;
      }
    }
    return builtinTunnelEntries();
  }

  // Returns at once while an entry is active, without checking that the core still runs. A caller
  // that doubts the entry must clear `active` first, as failed() and stop() do.
  static Task<void> ensureStarted(std::shared_ptr<Impl> self) {
    if (!self->engine || self->active >= 0) co_return;
    Signal done;
    if (self->startInFlight) {
      done = *self->startInFlight;
    } else {
      // Recorded before the spawn, so drive() finds its own signal to clear even if it finishes
      // without suspending.
      self->startInFlight = done;
      spawn(drive(self, done), "starting the service tunnel");
    }
    co_await done;
  }

  static Task<void> drive(std::shared_ptr<Impl> self, Signal done) {
    try {
      co_await start(self, self->generation);
    } catch (...) {
      vesk::diag::caught("starting the service tunnel");
    }
    // After stop() a newer start may have put its own signal here, so only the signal of this run
    // is cleared. Clearing comes before completing: a waiter that resumes and calls ensureStarted
    // again gets a new start, not a finished one.
    if (self->startInFlight && self->startInFlight->sameAs(done)) self->startInFlight.reset();
    done.complete({});
  }

  static Task<void> start(std::shared_ptr<Impl> self, uint64_t gen) {
    if (!self->engine) co_return;
    // A core that ended on its own is no longer running: start it again rather than pick
    // among ports nobody listens on.
    if (self->started && !self->engine->running()) {
      self->started = false;
      // Cleared before the wait below, so requests made during it go directly.
      self->setActive(-1);
      co_await self->engine->stop();
      if (gen != self->generation) co_return;
    }
    if (!self->started) {
      self->entries = self->savedEntries();
      self->ports = freePorts(self->entries.size());
      if (self->ports.empty()) {
        self->later();
        co_return;
      }
      // Suppose start 1 is waiting when stop() runs and start 2 begins. When start 1 resumes, its
      // number 1 differs from coreStarts, now 2, so it leaves the engine alone; stopping it would
      // end the core of start 2.
      const uint64_t mine = ++self->coreStarts;
      Task<bool> coreStart =
          self->engine->start(serviceTunnelConfig(self->entries, self->ports), self->ports);
      bool ok = co_await std::move(coreStart);
      if (gen != self->generation) {
        if (ok && mine == self->coreStarts) co_await self->engine->stop();
        co_return;
      }
      if (!ok) {
        self->later();
        co_return;
      }
      self->started = true;
    }
    co_await pick(self, gen);
    if (gen != self->generation) co_return;
    // Spawned rather than awaited, so those waiting for the start are not held up by the fetch.
    if (self->active >= 0) spawn(refresh(self), "refreshing the tunnel entries");
  }

  // State shared by the tests of one pick. It is held by shared_ptr because slower tests go on
  // after the first healthy one has let pick() continue.
  struct PickRound {
    int picked = -1;
    size_t remaining = 0;
    Signal decided;
  };

  // Tests the entries that are not set aside all at once and takes the first healthy one, which
  // favours the quickest to answer over list order. With three entries and one set aside,
  // `remaining` starts at 2.
  static Task<void> pick(std::shared_ptr<Impl> self, uint64_t gen) {
    const int64_t now = self->scheduler->nowMs();
    std::vector<int> candidates;
    for (size_t i = 0; i < self->entries.size(); ++i) {
      auto it = self->setAside.find(self->entries[i].name);
      if (it == self->setAside.end() || now >= it->second) candidates.push_back(int(i));
    }
    // Reached when each entry is still cooling down. After a round in which all fail, the retry 1
    // minute later ends here, and the next one, 2 minutes after that, finds the 180 s over.
    if (candidates.empty()) {
      self->setActive(-1);
      self->later();
      co_return;
    }
    auto round = std::make_shared<PickRound>();
    round->remaining = candidates.size();
    // Entries and ports stay as they are while the core runs, so the indices hold.
    for (int i : candidates) spawn(testOne(self, round, gen, i), "testing a tunnel entry");
    co_await round->decided;
    if (gen != self->generation) co_return;
    if (round->picked >= 0) {
      self->cancelRetry();
      self->retryCount = 0;
      self->setActive(round->picked);
    } else {
      self->setActive(-1);
      self->later();
    }
  }

  static Task<void> testOne(std::shared_ptr<Impl> self, std::shared_ptr<PickRound> round,
                            uint64_t gen, int index) {
    // Name and port are copied before the wait, because a stop and a new start may replace the
    // lists while the test runs.
    const std::string name = self->entries[index].name;
    const int port = self->ports[index];
    bool healthy = false;
    try {
      Task<bool> test = self->health ? self->health(port) : realHealth(self, port);
      healthy = co_await std::move(test);
    } catch (...) {
      vesk::diag::caught("testing a tunnel entry");
      healthy = false;
    }
    // An outdated test says nothing about the current core, so it sets nobody aside. It still
    // completes the signal, or the pick() waiting on it would never end.
    if (gen != self->generation) {
      round->decided.complete({});
      co_return;
    }
    if (!healthy) {
      // Keyed by name rather than index, so the cooldown still fits the entry when a later start
      // loads another list.
      self->setAside[name] = self->scheduler->nowMs() + kCooldownMs;
    } else if (round->picked < 0) {
      round->picked = index;
      round->decided.complete({});
    }
    // The last test ends the round even if none was healthy. After a winner this completes the
    // signal a second time, so a repeated completion has to be harmless.
    if (--round->remaining == 0) round->decided.complete({});
  }

  static Task<bool> realHealth(std::shared_ptr<Impl> self, int port) {
    net::TransportConfig config = self->transport;
    // No DIRECT fallback here, unlike findProxy(): otherwise a dead entry would pass the test
    // whenever the host is reachable directly.
    const std::string rule = "PROXY 127.0.0.1:" + std::to_string(port);
    config.findProxy = [rule](const net::Url&) { return rule; };
    auto client = net::HttpClient::create(std::make_shared<net::HttpTransport>(config));
    net::HttpRequest request;
    request.url = apiUrl("/v1/health");
    request.limits.connect = std::chrono::seconds(8);
    request.limits.receive = std::chrono::seconds(8);
    request.limits.body = std::chrono::seconds(4);
    bool healthy = false;
    try {
      auto response = co_await client->send(std::move(request));
      healthy = response.status == 200;
    } catch (...) {
      vesk::diag::caught("testing a tunnel entry");
    }
    client->close();
    co_return healthy;
  }

  // Schedules the next start after 1, 2, 4, 8 and then 15 minutes: the shift stops at 4, and the
  // resulting 16 is cut to 15. A pending timer is replaced, so there is at most one.
  void later() {
    cancelRetry();
    const int64_t minutes = std::min<int64_t>(int64_t{1} << std::min(retryCount, 4), 15);
    ++retryCount;
    // Weak, so a waiting timer does not keep the Impl alive.
    std::weak_ptr<Impl> weak = weak_from_this();
    retryTimer = scheduler->after(minutes * 60'000, [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->retryTimer.reset();
      spawn(ensureStarted(self), "starting the service tunnel");
    });
  }

  // Clears `active` before waiting for the engine, so new requests go directly while the core
  // shuts down. Raising the generation makes a start that is still waiting drop its result.
  static Task<void> stop(std::shared_ptr<Impl> self) {
    if (!self->engine) co_return;
    self->cancelRetry();
    self->setActive(-1);
    ++self->generation;
    // Read before the two fields are reset below. A start in flight counts as well, since its core
    // may already be running.
    const bool hadCore = self->started || self->startInFlight.has_value();
    self->started = false;
    // The start in flight ends on its own without effect; a later ensureStarted begins anew.
    self->startInFlight.reset();
    if (hadCore) co_await self->engine->stop();
  }

  // Checks that the core still listens, since `started` and `active` can outlive it. With no
  // active entry the first port stands in, as one core serves them all. The probe says nothing
  // about an entry's health.
  static Task<void> resume(std::shared_ptr<Impl> self) {
    if (!self->engine) co_return;
    if (self->started && !self->ports.empty()) {
      const int port = self->active >= 0 ? self->ports[self->active] : self->ports.front();
      if (!co_await net::loopbackAccepts(*self->scheduler, port, kResumeCheckMs)) {
        co_await stop(self);
      }
    }
    co_await ensureStarted(self);
  }

  std::shared_ptr<net::HttpClient> createHttpClient() {
    net::TransportConfig config = transport;
    // Clients may outlive the tunnel: they hold only a weak reference and go directly once it is
    // gone.
    std::weak_ptr<Impl> weak = weak_from_this();
    config.findProxy = [weak](const net::Url& url) {
      auto self = weak.lock();
      return self ? self->findProxy(url) : std::string("DIRECT");
    };
    return net::HttpClient::create(std::make_shared<net::HttpTransport>(std::move(config)));
  }

  // True when the stored list is still fresh.
  bool storedIsFresh() {
    nlohmann::json stored = readStored(prefs());
    if (!stored.is_object()) return false;
    // A missing or non-integer time stays 0, which makes the age the whole time since 1970, far
    // beyond the longest ttl, so the list is fetched again.
    int64_t fetched = 0;
    if (auto it = stored.find("fetched"); it != stored.end()) fetched = integerOf(*it).value_or(0);
    int64_t ttl = kTtlDefault;
    if (auto doc = stored.find("doc"); doc != stored.end() && doc->is_object()) {
      if (auto t = doc->find("ttl"); t != doc->end()) {
        // A ttl of 60 becomes 3600 and a huge one 604800, which also keeps the multiplication by
        // 1000 below in range.
        if (auto v = integerOf(*t)) ttl = std::clamp(*v, kTtlMin, kTtlMax);
      }
    }
    const int64_t now = scheduler->wallMs();
    if (fetched < 0 && now > INT64_MAX + fetched) return false;  // the age would overflow
    const int64_t age = now - fetched;
    // A negative age means the clock was set back after the fetch; the list then counts as stale
    // rather than fresh until the clock catches up.
    return age >= 0 && age < ttl * 1000;
  }

  // Leaves the running core and its entries alone: the new list goes to the preferences only,
  // where savedEntries() finds it at the next start. Each failure gives false and keeps the stored
  // list.
  static Task<bool> refresh(std::shared_ptr<Impl> self) {
    if (self->storedIsFresh()) co_return false;
    auto client = self->createHttpClient();
    net::HttpRequest request;
    request.url = apiUrl("/v1/app/tunnel");
    request.limits.connect = std::chrono::seconds(10);
    request.limits.receive = std::chrono::seconds(10);
    request.limits.body = std::chrono::seconds(10);
    std::optional<net::HttpResponse> response;
    try {
      response = co_await client->send(std::move(request));
    } catch (...) {
      vesk::diag::caught("fetching the tunnel entries");
    }
    client->close();
    if (!response || response->status != 200) co_return false;
    const std::string& body = response->body;
    const char* end = nullptr;
    // Validation comes first because g_utf8_strlen() expects valid UTF-8. The limit counts
    // characters, so a body with multi-byte text may hold more than 16384 bytes.
    if (!g_utf8_validate(body.data(), static_cast<gssize>(body.size()), &end)) co_return false;
    if (g_utf8_strlen(body.data(), static_cast<gssize>(body.size())) >
        static_cast<glong>(kMaxListChars)) {
      co_return false;
    }
    auto doc = vesk::json::parse(body);
    // Checked with the same function that reads it back, so an unusable document cannot replace a
    // good one.
    if (!doc || !tunnelEntriesFrom(*doc)) co_return false;
    // The document is kept as received, its key order included.
    nlohmann::ordered_json stored;
    stored["fetched"] = self->scheduler->wallMs();
    stored["doc"] = *vesk::json::parseOrdered(body);
    try {
      co_return self->prefs().setString(kPrefKey, stored.dump());
    } catch (...) {
      vesk::diag::caught("storing the tunnel entries");
      co_return false;
    }
  }
};

ServiceTunnel::ServiceTunnel(Deps deps) : impl_(std::make_shared<Impl>()) {
  impl_->engine = std::move(deps.engine);
  impl_->prefsOrNull = deps.prefs;
  impl_->scheduler = deps.scheduler ? deps.scheduler : &MainLoopScheduler::instance();
  impl_->health = std::move(deps.health);
  impl_->transport = std::move(deps.transport);
}

ServiceTunnel::~ServiceTunnel() {
  // Work still in flight ends without effect; a core this tunnel started does not outlive it.
  impl_->cancelRetry();
  // Makes starts and tests still waiting drop their results when they resume.
  ++impl_->generation;
  if (impl_->engine && (impl_->started || impl_->startInFlight)) {
    impl_->started = false;
    impl_->startInFlight.reset();
    // A destructor cannot wait, so the stop is spawned. The Impl is passed as an argument, not
    // captured: the coroutine keeps its parameters, while the lambda object is gone after this
    // statement.
    spawn([](std::shared_ptr<Impl> self) -> Task<void> { co_await self->engine->stop(); }(impl_),
          "stopping the service tunnel");
  }
}

// The environment and the installed core are looked up once, on the first call that finds no
// override. Without an engine `active` stays -1, so findProxy() answers DIRECT.
ServiceTunnel& ServiceTunnel::instance() {
  if (g_override) return *g_override;
  // Never destroyed: the exit hook stops the core, and nothing runs after the main loop.
  static ServiceTunnel* built = [] {
    Deps deps;
    if (!std::getenv("VESK_TEST_MODE")) {
      if (auto path = DesktopTunnelEngine::installed()) {
        deps.engine = std::make_unique<DesktopTunnelEngine>(*path);
      }
    }
    return new ServiceTunnel(std::move(deps));
  }();
  return *built;
}

void ServiceTunnel::overrideInstance(ServiceTunnel* tunnel) { g_override = tunnel; }

bool ServiceTunnel::hasEngine() const { return impl_->engine != nullptr; }

Task<void> ServiceTunnel::ensureStarted() { return Impl::ensureStarted(impl_); }

// The start runs in its own spawned task, so giving up the wait does not stop it; an entry picked
// later still becomes active.
Task<bool> ServiceTunnel::waitReady() {
  auto self = impl_;
  if (self->active >= 0) co_return true;
  if (!self->engine) co_return false;
  // Passing the 8 s is no failure: the answer is whether an entry is active by then.
  co_await withTimeout(*self->scheduler, kReadyWaitMs, Impl::ensureStarted(self));
  co_return self->active >= 0;
}

// Several requests may fail on one entry. Only the first report acts: afterwards `active` is -1 or
// another entry, so a late report cannot set aside the one picked since. The core keeps running
// and only a new pick follows.
void ServiceTunnel::failed(const std::string& name) {
  auto& self = *impl_;
  if (self.active < 0 || self.entries[self.active].name != name) return;
  self.setAside[name] = self.scheduler->nowMs() + kCooldownMs;
  self.setActive(-1);
  spawn(Impl::ensureStarted(impl_), "starting the service tunnel");
}

Task<void> ServiceTunnel::stop() { return Impl::stop(impl_); }

Task<void> ServiceTunnel::resume() { return Impl::resume(impl_); }

Task<bool> ServiceTunnel::refreshEntries() { return Impl::refresh(impl_); }

int ServiceTunnel::activePort() const {
  return impl_->active >= 0 ? impl_->ports[impl_->active] : 0;
}

std::optional<std::string> ServiceTunnel::activeName() const {
  if (impl_->active < 0) return std::nullopt;
  return impl_->entries[impl_->active].name;
}

std::string ServiceTunnel::findProxy(const net::Url& url) const { return impl_->findProxy(url); }

std::shared_ptr<net::HttpClient> ServiceTunnel::createHttpClient() {
  return impl_->createHttpClient();
}

const net::TransportConfig& ServiceTunnel::transportConfig() const { return impl_->transport; }

bool ServiceTunnel::isProviderCheck(const net::Url& url) {
  if (queryValue(url.query, "directProviderCheck") != "1") return false;
  return url.path.ends_with("/subscription/auto/container") ||
         url.path.ends_with("/subscription/auto/container/connect");
}

bool ServiceTunnel::isTunnelHost(const std::string& host) {
  return host == deployment::kApiHost || host == deployment::kDownloadHost;
}

Task<net::RequestStep> TunnelFallbackInterceptor::onRequest(net::HttpClient&,
                                                            net::HttpRequest request) {
  auto url = net::Url::parse(request.url);
  auto name = tunnel_.activeName();
  if (url && name && ServiceTunnel::isTunnelHost(url->host)) {
    request.options.set(net::kVeskTunnel, *name);
  } else {
    // A repeated request carries the options of its first attempt, so an old tag has to go, or a
    // later failure would be blamed on an entry that was not used.
    request.options.erase(net::kVeskTunnel.name);
  }
  co_return std::move(request);
}

Task<net::ResultStep> TunnelFallbackInterceptor::onError(net::HttpClient& client,
                                                         const net::HttpRequest& request,
                                                         net::HttpError error) {
  const auto& options = request.options;
  auto url = net::Url::parse(request.url);
  // The repeat flag limits this to one extra attempt. A request that may have reached the server
  // is repeated only for GET: a POST that hit the receive timeout is passed on, while one that hit
  // the connect timeout is sent again.
  const bool passOn = options.getOr(net::kVeskApiDirect, false) ||
                      options.has(net::kVeskApiDeadline.name) || !url ||
                      ServiceTunnel::isProviderCheck(*url) ||
                      options.getOr(net::kVeskTunnelRepeated, false) || !isNetworkFailure(error) ||
                      !ServiceTunnel::isTunnelHost(url->host) ||
                      (!failedToConnect(error) && upper(request.method) != "GET");
  if (passOn) co_return std::move(error);

  if (auto name = options.get(net::kVeskTunnel)) {
    // Through an entry: set it aside, so the repeat goes directly (or through the entry that
    // is active by now).
    tunnel_.failed(*name);
  } else if (!co_await tunnel_.waitReady()) {
    co_return std::move(error);
  }

  net::HttpRequest repeat = request;
  repeat.options.set(net::kVeskTunnelRepeated, true);
  // Keeps the client alive until the repeat has finished.
  auto keep = client.shared_from_this();
  try {
    co_return co_await keep->send(std::move(repeat));
  } catch (const net::HttpError& e) {
    // The caller gets the error of the repeat, not the first one, as a returned value rather than
    // an exception.
    co_return e;
  } catch (const std::exception& e) {
    co_return net::HttpError(net::HttpErrorKind::other, e.what());
  }
}

}  // namespace vesk
