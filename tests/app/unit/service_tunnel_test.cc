// The service tunnel's state machine on virtual time: a fake engine, health answers that the
// test gives, and a scripted adapter for the fallback handler.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/stored_names.h"
#include "core/async/completer.h"
#include "core/net/api_options.h"
#include "core/net/service_tunnel.h"
#include "core/platform/memory_prefs.h"
#include "vesk/deployment.h"

namespace stored = vesk::test::stored;

namespace vesk {
namespace {

using net::HttpError;
using net::HttpErrorKind;
using net::HttpRequest;
using net::HttpResponse;
using net::Url;

constexpr int64_t kMinute = 60'000;

// A core that starts as the test says: at once with a given answer, or when the test
// completes the pending start.
class FakeEngine final : public TunnelEngine {
 public:
  std::deque<bool> answers;  // empty: true
  bool holdStarts = false;
  // Created anew by each held start. A test completes it to let that start return.
  std::optional<Completer<bool>> pending;
  int starts = 0;
  int stops = 0;
  bool alive = false;
  // In entry order, so the position of a port is the index of its entry.
  std::vector<int> lastPorts;

  // The core counts as alive while its start is still pending. If stop() runs during the wait,
  // alive becomes false and the final "alive && answer" keeps it false, even when the held answer
  // is true.
  Task<bool> start(std::string, std::vector<int> ports) override {
    ++starts;
    lastPorts = ports;
    alive = true;
    bool answer = true;
    if (holdStarts) {
      pending.emplace();
      answer = co_await *pending;
    } else if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    alive = alive && answer;
    co_return answer;
  }
  // A pending start is not completed here, so a test can let it answer after the stop.
  Task<void> stop() override {
    ++stops;
    alive = false;
    co_return;
  }
  bool running() const override { return alive; }
};

// Health answers per port: at once (a fixed answer per entry index), or held until the test
// answers them.
struct FakeHealth {
  std::map<int, bool> byIndex;  // absent: healthy
  bool hold = false;
  std::vector<int> asked;  // entry indices, in the order asked
  std::map<int, Completer<bool>> held;
  // Not owned. Set by make() when there is an engine; indexOf() reads its ports and needs it.
  FakeEngine* engine = nullptr;

  // Ports are chosen by the tunnel, so tests speak of entry indices and this maps a port back
  // through the last start. An unknown port gives -1.
  int indexOf(int port) const {
    for (size_t i = 0; i < engine->lastPorts.size(); ++i)
      if (engine->lastPorts[i] == port) return int(i);
    return -1;
  }
  // The returned function keeps a pointer to this object, which must therefore outlive the tunnel
  // that holds it.
  ServiceTunnel::HealthTest fn() {
    return [this](int port) -> Task<bool> {
      int i = indexOf(port);
      // Recorded before any wait, so a question that is never answered still shows up in asked.
      asked.push_back(i);
      if (hold) {
        Completer<bool> c;
        // The copy in the map shares its state with the one awaited below, and is stored before
        // the wait so that the test can reach it. A second question for the same index replaces
        // the first.
        held[i] = c;
        co_return co_await c;
      }
      auto it = byIndex.find(i);
      co_return it == byIndex.end() || it->second;
    };
  }
};

class ServiceTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A stored list that is still fresh: no test here fetches a new one.
    nlohmann::json doc = {{"v", 1}, {"ttl", 604800}, {"entries", nlohmann::json::array()}};
    // The stored list repeats the built-in entries in their order, which is why name(i) and the
    // index of a port refer to the same entry.
    for (const auto& e : builtinTunnelEntries())
      doc["entries"].push_back(nlohmann::json::parse(e.toJson().dump()));
    nlohmann::json stored = {{"fetched", clock_.wallMs()}, {"doc", doc}};
    prefs_.setString(stored::kServiceTunnel, stored.dump());
  }

  std::unique_ptr<ServiceTunnel> make(bool withEngine = true) {
    ServiceTunnel::Deps deps;
    if (withEngine) {
      auto engine = std::make_unique<FakeEngine>();
      // The pointer is taken before ownership moves into the tunnel and is valid only as long as
      // that tunnel lives.
      engine_ = engine.get();
      health_.engine = engine_;
      deps.engine = std::move(engine);
    }
    // The tunnel gets plain pointers to the preferences and the clock, so it has to be destroyed
    // before the fixture.
    deps.prefs = &prefs_;
    deps.scheduler = &clock_;
    deps.health = health_.fn();
    // Nothing here may leave the machine, even by mistake: direct requests go to a port
    // nobody listens on.
    deps.transport.connectTo = {{std::string(deployment::kApiHost), 0, "127.0.0.1", 1},
                                {std::string(deployment::kDownloadHost), 0, "127.0.0.1", 1}};
    return std::make_unique<ServiceTunnel>(std::move(deps));
  }

  // Runs ensureStarted to its end on virtual time.
  void start(ServiceTunnel& tunnel) {
    auto done = launch(tunnel.ensureStarted());
    clock_.runPending();
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(done.isCompleted());
  }

  const std::string& name(int i) const { return builtinTunnelEntries()[i].name; }

  VirtualScheduler clock_;
  MemoryPrefs prefs_;
  FakeHealth health_;
  FakeEngine* engine_ = nullptr;
};

// The parse result is used unchecked, so the text must be a valid URL.
Url url(const std::string& text) { return *Url::parse(text); }

TEST_F(ServiceTunnelTest, ProxyRuleSendsOnlyHttpsToTheTwoTunnelHostsThroughTheActivePort) {
  auto tunnel = make();
  const std::string api = std::string(deployment::kApiHost);
  const std::string download = std::string(deployment::kDownloadHost);
  // Nothing is active before the first start, so even the API host goes directly.
  EXPECT_EQ(tunnel->findProxy(url("https://" + api + "/v1/account")), "DIRECT");

  health_.byIndex[0] = false;  // the second entry becomes the active one
  start(*tunnel);
  ASSERT_EQ(tunnel->activeName(), name(1));
  const int port = engine_->lastPorts[1];
  EXPECT_EQ(tunnel->activePort(), port);
  const std::string proxied = "PROXY 127.0.0.1:" + std::to_string(port) + "; DIRECT";
  // Scheme and host decide, while path and port do not: port 8443 on the download host is proxied,
  // but plain http to the same host is not. The two fronts stay direct although they serve the
  // same kind of path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://" + api + "/v1/account", proxied},
      {"https://" + download + "/linux/manifest.json", proxied},
      {"https://" + download + ":8443/x", proxied},
      {"http://" + download + "/linux/manifest.json", "DIRECT"},
      {"https://" + std::string(deployment::kFrontAHost) + "/v1/version", "DIRECT"},
      {"https://" + std::string(deployment::kFrontBHost) + "/v1/version", "DIRECT"},
      {"https://example.org/", "DIRECT"},
  };
  for (const auto& [u, rule] : cases) EXPECT_EQ(tunnel->findProxy(url(u)), rule) << u;
}

TEST_F(ServiceTunnelTest, WithoutEngineNothingStartsAndEverythingGoesDirectly) {
  auto tunnel = make(false);
  EXPECT_FALSE(tunnel->hasEngine());
  start(*tunnel);
  // Without an engine the wait answers false at once instead of using up its time limit, and
  // failed() neither throws nor schedules a retry.
  auto ready = launch(tunnel->waitReady());
  ASSERT_TRUE(ready.isCompleted());
  EXPECT_FALSE(*ready.peek());
  tunnel->failed(name(0));
  EXPECT_EQ(tunnel->activePort(), 0);
  EXPECT_EQ(tunnel->findProxy(url("https://" + std::string(deployment::kApiHost) + "/")), "DIRECT");
  EXPECT_EQ(clock_.pendingCount(), 0u);
  EXPECT_TRUE(health_.asked.empty());
}

TEST_F(ServiceTunnelTest, FirstHealthyAnswerWinsAndLaterUnhealthyAnswersStillSetAside) {
  auto tunnel = make();
  health_.hold = true;
  auto done = launch(tunnel->ensureStarted());
  // Joins the start in flight instead of starting a second core.
  auto joined = launch(tunnel->ensureStarted());
  EXPECT_EQ(engine_->starts, 1);
  ASSERT_EQ(health_.asked, (std::vector<int>{0, 1, 2}));  // side by side, in order

  // One healthy answer is enough: both callers finish while entries 0 and 1 are still open.
  health_.held[2].complete(true);
  EXPECT_TRUE(done.isCompleted());
  EXPECT_TRUE(joined.isCompleted());
  EXPECT_EQ(tunnel->activeName(), name(2));
  // The late false puts entry 0 aside, and the late true for entry 1 does not displace the active
  // entry 2.
  health_.held[0].complete(false);  // after the pick: still set aside
  health_.held[1].complete(true);
  EXPECT_EQ(tunnel->activeName(), name(2));

  // The active entry fails: only the entry not set aside is tested again.
  health_.asked.clear();
  health_.held.clear();
  // Entry 0 is aside from its late answer and entry 2 from this failure, so entry 1 is the single
  // candidate. It is tested within the call, and until it answers the active port is 0.
  tunnel->failed(name(2));
  EXPECT_EQ(tunnel->activePort(), 0);
  EXPECT_EQ(health_.asked, (std::vector<int>{1}));
  health_.held[1].complete(true);
  EXPECT_EQ(tunnel->activeName(), name(1));
  EXPECT_EQ(engine_->starts, 1);  // the core was never restarted
}

TEST_F(ServiceTunnelTest, FailedNamesOnlyTheActiveEntry) {
  auto tunnel = make();
  start(*tunnel);
  ASSERT_EQ(tunnel->activeName(), name(0));
  health_.asked.clear();
  // A report about an entry that is not active, or about an unknown name, changes nothing, so a
  // late failure cannot bring down the entry now in use.
  tunnel->failed(name(1));
  tunnel->failed("nobody");
  EXPECT_EQ(tunnel->activeName(), name(0));
  EXPECT_TRUE(health_.asked.empty());
}

TEST_F(ServiceTunnelTest, SetAsideEntriesRestFor180SecondsAndAPickWithoutCandidatesTestsNothing) {
  auto tunnel = make();
  // The answers come at time 0, so the entries rest until 180 s. The retry at 60 s finds no
  // candidate and tests nothing, which still counts as a failed attempt: the next delay is 2
  // minutes. That retry falls exactly on 180 s, when the rest is already over.
  health_.byIndex = {{0, false}, {1, false}, {2, false}};
  start(*tunnel);
  EXPECT_EQ(health_.asked.size(), 3u);
  health_.asked.clear();
  clock_.advance(kMinute);  // first retry: all still set aside
  EXPECT_TRUE(health_.asked.empty());
  EXPECT_EQ(clock_.nextDueMs(), 3 * kMinute);  // second retry after 2 minutes
  clock_.advance(2 * kMinute);                 // 180 s after the answers: tested again
  EXPECT_EQ(health_.asked.size(), 3u);
}

TEST_F(ServiceTunnelTest, RetryPlanDoublesToFifteenMinutesAndASuccessfulPickResetsIt) {
  auto tunnel = make();
  health_.byIndex = {{0, false}, {1, false}, {2, false}};
  start(*tunnel);
  std::vector<int64_t> delays;
  int64_t last = clock_.nowMs();
  // The retries fall at minutes 1, 3, 7, 15, 30 and 45. The fifth delay would be 16 minutes by
  // doubling and is cut to 15.
  for (int i = 0; i < 6; ++i) {
    int64_t due = clock_.nextDueMs();
    ASSERT_GE(due, 0);
    delays.push_back((due - last) / kMinute);
    last = due;
    clock_.advance(due - clock_.nowMs());
  }
  EXPECT_EQ(delays, (std::vector<int64_t>{1, 2, 4, 8, 15, 15}));
  EXPECT_EQ(engine_->starts, 1);  // retries only pick again while the core runs

  // An empty map makes each entry healthy. The retry at minute 60 then succeeds, and no further
  // retry stays scheduled.
  health_.byIndex.clear();
  clock_.advance(clock_.nextDueMs() - clock_.nowMs());
  ASSERT_EQ(tunnel->activeName(), name(0));
  EXPECT_EQ(clock_.pendingCount(), 0u);

  // The count starts again from one minute.
  health_.byIndex = {{1, false}, {2, false}};
  // Entry 0 is aside from this failure and the other two answer unhealthy, so no entry is left.
  // The delay is one minute again, not the 15 reached before.
  tunnel->failed(name(0));
  EXPECT_EQ(tunnel->activePort(), 0);
  EXPECT_EQ(clock_.nextDueMs() - clock_.nowMs(), kMinute);
}

TEST_F(ServiceTunnelTest, FailedCoreStartIsRetriedWithANewCore) {
  auto tunnel = make();
  // The first two starts fail and the third finds the queue empty, which means success. It comes
  // at minute 3, after delays of 1 and 2 minutes, the same plan as for a failed pick.
  engine_->answers = {false, false};
  start(*tunnel);
  EXPECT_EQ(engine_->starts, 1);
  EXPECT_TRUE(health_.asked.empty());
  clock_.advance(kMinute);
  EXPECT_EQ(engine_->starts, 2);
  clock_.advance(2 * kMinute);
  EXPECT_EQ(engine_->starts, 3);
  EXPECT_EQ(tunnel->activeName(), name(0));
}

TEST_F(ServiceTunnelTest, CoreThatEndedOnItsOwnIsStartedAgainOnTheNextStart) {
  auto tunnel = make();
  health_.byIndex = {{0, false}, {1, false}, {2, false}};
  start(*tunnel);
  EXPECT_EQ(engine_->starts, 1);
  engine_->alive = false;  // the core died while no entry was active
  health_.byIndex.clear();
  // Two retries are needed: at minute 1 the entries are still set aside, at minute 3 they may be
  // tested again. Across both, the dead core is started once more, for a total of 2.
  clock_.advance(clock_.nextDueMs() - clock_.nowMs());
  clock_.advance(clock_.nextDueMs() - clock_.nowMs());
  EXPECT_EQ(engine_->starts, 2);
  EXPECT_EQ(tunnel->activeName(), name(0));
}

TEST_F(ServiceTunnelTest, StopDuringAStartLeavesNoCoreAndNoRetry) {
  auto tunnel = make();
  engine_->holdStarts = true;
  auto done = launch(tunnel->ensureStarted());
  ASSERT_EQ(engine_->starts, 1);
  // The stop does not wait for the pending start; it reaches the engine and finishes while that
  // start is still open.
  auto stopped = launch(tunnel->stop());
  ASSERT_TRUE(stopped.isCompleted());
  EXPECT_EQ(engine_->stops, 1);

  // The start comes back after the stop and must not carry on. It stops the core a second time,
  // tests no entry, schedules no retry, and still lets its caller finish.
  engine_->pending->complete(true);  // the core came up after all
  EXPECT_TRUE(done.isCompleted());
  EXPECT_FALSE(engine_->alive);
  EXPECT_EQ(engine_->stops, 2);
  EXPECT_EQ(tunnel->activePort(), 0);
  EXPECT_TRUE(health_.asked.empty());
  EXPECT_EQ(clock_.pendingCount(), 0u);

  // A start after the stop begins anew.
  engine_->holdStarts = false;
  start(*tunnel);
  EXPECT_EQ(engine_->starts, 2);
  EXPECT_EQ(tunnel->activeName(), name(0));
}

TEST_F(ServiceTunnelTest, StopCancelsTheRetryAndKeepsWhatWasSetAside) {
  auto tunnel = make();
  health_.byIndex = {{0, false}};
  start(*tunnel);
  ASSERT_EQ(tunnel->activeName(), name(1));
  // Entry 0 was unhealthy and entry 1 is now set aside, so entry 2 is the one left.
  tunnel->failed(name(1));  // picks the third entry
  ASSERT_EQ(tunnel->activeName(), name(2));
  auto stopped = launch(tunnel->stop());
  ASSERT_TRUE(stopped.isCompleted());
  EXPECT_EQ(tunnel->activePort(), 0);
  EXPECT_EQ(engine_->stops, 1);
  EXPECT_EQ(clock_.pendingCount(), 0u);

  health_.asked.clear();
  start(*tunnel);
  EXPECT_EQ(engine_->starts, 2);
  // No time has passed, so entries 0 and 1 are still set aside. The stop did not clear that, and
  // the new core tests entry 2 alone.
  EXPECT_EQ(health_.asked, (std::vector<int>{2}));
}

TEST_F(ServiceTunnelTest, WaitReadyWaitsAtMostEightSeconds) {
  auto tunnel = make();
  health_.hold = true;
  // No start was requested before, so the wait begins one itself.
  auto first = launch(tunnel->waitReady());
  clock_.advance(7'999);
  EXPECT_FALSE(first.isCompleted());
  clock_.advance(1);
  ASSERT_TRUE(first.isCompleted());
  EXPECT_FALSE(*first.peek());

  // The same start is still in flight; an answer within the wait makes it ready.
  auto second = launch(tunnel->waitReady());
  clock_.advance(3'000);
  health_.held[1].complete(true);
  ASSERT_TRUE(second.isCompleted());
  EXPECT_TRUE(*second.peek());
  // With an entry active there is nothing to wait for.
  auto third = launch(tunnel->waitReady());
  ASSERT_TRUE(third.isCompleted());
  EXPECT_TRUE(*third.peek());
}

TEST_F(ServiceTunnelTest, ProviderCheckRule) {
  const std::string base = "https://" + std::string(deployment::kApiHost) + "/v1";
  // The path must end exactly in container or container/connect, and the parameter must be 1 after
  // decoding, so %31 counts. Other parameters may stand beside it, but a 1 followed by a 0 for the
  // same name does not match.
  const std::vector<std::pair<std::string, bool>> cases = {
      {base + "/subscription/auto/container/connect?directProviderCheck=1", true},
      {base + "/subscription/auto/container?x=2&directProviderCheck=1", true},
      {base + "/subscription/auto/container?directProviderCheck=%31", true},
      {base + "/subscription/auto/container/connect?directProviderCheck=0", false},
      {base + "/subscription/auto/container/connect?directProviderCheck=1&directProviderCheck=0",
       false},
      {base + "/subscription/auto/container/connect", false},
      {base + "/subscription/auto/container/connect/x?directProviderCheck=1", false},
      {base + "/subscription/auto?directProviderCheck=1", false},
      {base + "/subscription/auto/containers?directProviderCheck=1", false},
  };
  for (const auto& [u, expected] : cases)
    EXPECT_EQ(ServiceTunnel::isProviderCheck(url(u)), expected) << u;
}

// Answers from a script and records each request with the proxy rule it would have used.
class ScriptedAdapter final : public net::HttpAdapter {
 public:
  explicit ScriptedAdapter(ServiceTunnel& tunnel) : tunnel_(tunnel) {}
  // One item is used per request. Once it is empty, requests get status 200, so a script with a
  // single error lets a repeat succeed.
  std::deque<std::variant<HttpResponse, HttpError>> script;
  std::vector<HttpRequest> seen;
  std::vector<std::string> rules;

  Task<HttpResponse> fetch(HttpRequest request) override {
    // The rule is read when the request arrives, so rules shows the route of each attempt even if
    // the active entry changes between them.
    rules.push_back(tunnel_.findProxy(*Url::parse(request.url)));
    seen.push_back(request);
    auto next = script.empty() ? std::variant<HttpResponse, HttpError>(HttpResponse{.status = 200})
                               : std::move(script.front());
    if (!script.empty()) script.pop_front();
    // Thrown inside the coroutine, so the failure reaches whoever awaits the fetch.
    if (auto* e = std::get_if<HttpError>(&next)) throw *e;
    co_return std::get<HttpResponse>(std::move(next));
  }
  void close() override {}

 private:
  ServiceTunnel& tunnel_;
};

class TunnelFallbackTest : public ServiceTunnelTest {
 protected:
  void SetUp() override {
    // The base fixture comes first because it stores the entry list that the tunnel made below
    // relies on. The tunnel is not started here; each test decides that.
    ServiceTunnelTest::SetUp();
    tunnel_ = make();
    adapter_ = std::make_shared<ScriptedAdapter>(*tunnel_);
    client_ = net::HttpClient::create(adapter_);
    client_->addHandler(std::make_shared<TunnelFallbackInterceptor>(*tunnel_));
  }

  // The outcome of one request: a status, or the failure's kind.
  std::variant<int, HttpErrorKind> send(HttpRequest request) {
    auto done = launch(client_->send(std::move(request)));
    clock_.runPending();
    EXPECT_TRUE(done.isCompleted());
    // peek() rethrows a failed send. An HttpError is turned into its kind, so success and failure
    // can be compared as one value.
    try {
      return done.peek()->status;
    } catch (const HttpError& e) {
      return e.kind();
    }
  }

  static HttpRequest request(std::string method, std::string path = "/v1/account") {
    HttpRequest r;
    r.method = std::move(method);
    r.url = "https://" + std::string(deployment::kApiHost) + path;
    return r;
  }

  // Declared first so that it is destroyed last: the adapter and the client's handler both hold a
  // reference to it.
  std::unique_ptr<ServiceTunnel> tunnel_;
  std::shared_ptr<ScriptedAdapter> adapter_;
  std::shared_ptr<net::HttpClient> client_;
};

TEST_F(TunnelFallbackTest, WhichFailuresAreRepeated) {
  start(*tunnel_);
  ASSERT_EQ(tunnel_->activeName(), name(0));
  // The kind other is not repeated by itself, as a case below shows; the I/O mark is what makes
  // this one repeatable.
  HttpError io = HttpError(HttpErrorKind::other, "reset");
  io.withIoFailure();
  HttpError tls = HttpError(HttpErrorKind::connectionError, "handshake");
  tls.withTlsHandshake();

  struct Case {
    const char* what;
    HttpRequest request;
    HttpError error;
    bool repeated;
  };
  auto with = [](HttpRequest r, auto&& edit) {
    edit(r);
    return r;
  };
  // Failures to connect are repeated for GET and POST alike, since the request was not delivered.
  // After a receive timeout a POST may already have taken effect, so only the GET is repeated.
  // From the direct probe on, each case has a connection error that would otherwise be repeated
  // and is held back by an option or the URL.
  const std::vector<Case> cases = {
      {"GET, receive timeout", request("GET"), {HttpErrorKind::receiveTimeout, "t"}, true},
      {"get in lower case", request("get"), {HttpErrorKind::sendTimeout, "t"}, true},
      {"GET, I/O failure", request("GET"), io, true},
      {"POST, receive timeout", request("POST"), {HttpErrorKind::receiveTimeout, "t"}, false},
      {"POST, connect failure", request("POST"), {HttpErrorKind::connectionError, "c"}, true},
      {"POST, connect timeout", request("POST"), {HttpErrorKind::connectTimeout, "c"}, true},
      {"POST, TLS handshake", request("POST"), tls, true},
      {"bad certificate", request("GET"), {HttpErrorKind::badCertificate, "b"}, false},
      {"cancelled", request("GET"), {HttpErrorKind::cancelled, "x"}, false},
      {"other failure", request("GET"), {HttpErrorKind::other, "x"}, false},
      {"bad response", request("GET"), {HttpErrorKind::badResponse, "x"}, false},
      {"direct probe",
       with(request("GET"), [](HttpRequest& r) { r.options.set(net::kVeskApiDirect, true); }),
       {HttpErrorKind::connectionError, "c"},
       false},
      {"targeted request",
       with(request("GET"),
            [](HttpRequest& r) { r.options.set(net::kVeskApiDeadline, int64_t{15'000}); }),
       {HttpErrorKind::connectionError, "c"},
       false},
      {"already repeated",
       with(request("GET"), [](HttpRequest& r) { r.options.set(net::kVeskTunnelRepeated, true); }),
       {HttpErrorKind::connectionError, "c"},
       false},
      {"provider check",
       request("POST", "/v1/subscription/auto/container/connect?directProviderCheck=1"),
       {HttpErrorKind::connectionError, "c"},
       false},
      {"a front",
       with(request("GET"),
            [](HttpRequest& r) {
              r.url = "https://" + std::string(deployment::kFrontAHost) + "/v1/account";
            }),
       {HttpErrorKind::connectionError, "c"},
       false},
  };
  for (const auto& c : cases) {
    // The failure comes through an entry that stays healthy, so each case starts active.
    adapter_->seen.clear();
    // One error, then the default 200. A repeated request therefore ends in 200 after two fetches,
    // and one that is not repeated returns the original kind after one.
    adapter_->script = {c.error};
    auto outcome = send(c.request);
    if (c.repeated) {
      EXPECT_EQ(outcome, (std::variant<int, HttpErrorKind>(200))) << c.what;
      ASSERT_EQ(adapter_->seen.size(), 2u) << c.what;
      // The repeat carries the mark that the "already repeated" case tests, which keeps a request
      // from being repeated more than once.
      EXPECT_TRUE(adapter_->seen[1].options.getOr(net::kVeskTunnelRepeated, false));
    } else {
      EXPECT_EQ(outcome, (std::variant<int, HttpErrorKind>(c.error.kind()))) << c.what;
      EXPECT_EQ(adapter_->seen.size(), 1u) << c.what;
    }
    // Whatever was set aside rests out its time before the next case.
    clock_.advance(180'000);
    if (!tunnel_->activeName()) start(*tunnel_);
    ASSERT_TRUE(tunnel_->activeName()) << c.what;
  }
}

TEST_F(TunnelFallbackTest, FailureThroughAnEntrySetsItAsideAndTheRepeatGoesDirectly) {
  start(*tunnel_);
  const std::string proxied =
      "PROXY 127.0.0.1:" + std::to_string(tunnel_->activePort()) + "; DIRECT";
  // Set after the start, so the first pick has answered and only the pick that follows the failure
  // stays open.
  health_.hold = true;  // the next pick has not answered when the repeat is sent
  adapter_->script = {HttpError(HttpErrorKind::connectionError, "refused")};
  HttpRequest r = request("GET");
  r.options.set(net::kAccountId, int64_t{7});
  EXPECT_EQ(send(r), (std::variant<int, HttpErrorKind>(200)));
  ASSERT_EQ(adapter_->seen.size(), 2u);
  // The first request carries the name of the entry it went through. The repeat must not keep that
  // name, because no entry is active when it goes out.
  EXPECT_EQ(adapter_->seen[0].options.get(net::kVeskTunnel), name(0));
  EXPECT_EQ(adapter_->rules, (std::vector<std::string>{proxied, "DIRECT"}));
  EXPECT_FALSE(adapter_->seen[1].options.get(net::kVeskTunnel));
  EXPECT_EQ(adapter_->seen[1].options.get(net::kAccountId), 7);  // options travel along
  // The start asked 0, 1 and 2; the pick after the failure asked 1 and 2, as entry 0 was set
  // aside.
  EXPECT_EQ(health_.asked, (std::vector<int>{0, 1, 2, 1, 2}));
}

TEST_F(TunnelFallbackTest, DirectFailureWaitsForAnEntryThenRepeatsThroughIt) {
  health_.hold = true;
  adapter_->script = {HttpError(HttpErrorKind::connectTimeout, "slow")};
  // The test does not start the tunnel, so the health questions answered below come from the
  // request itself.
  auto done = launch(client_->send(request("POST")));
  ASSERT_EQ(adapter_->seen.size(), 1u);
  EXPECT_FALSE(adapter_->seen[0].options.get(net::kVeskTunnel));
  clock_.advance(2'000);
  // Two seconds into the wait entry 0 becomes active, and the repeat goes out at once, now
  // carrying the entry's name.
  health_.held[0].complete(true);
  ASSERT_TRUE(done.isCompleted());
  EXPECT_EQ(done.peek()->status, 200);
  ASSERT_EQ(adapter_->rules.size(), 2u);
  EXPECT_EQ(adapter_->rules[0], "DIRECT");
  EXPECT_EQ(adapter_->rules[1],
            "PROXY 127.0.0.1:" + std::to_string(tunnel_->activePort()) + "; DIRECT");
  EXPECT_EQ(adapter_->seen[1].options.get(net::kVeskTunnel), name(0));
}

TEST_F(TunnelFallbackTest, DirectFailurePassesOnWhenNoEntryIsReadyWithinEightSeconds) {
  health_.hold = true;
  adapter_->script = {HttpError(HttpErrorKind::connectionError, "refused")};
  auto done = launch(client_->send(request("GET")));
  // The full limit of waitReady passes with no answer, so the caller gets the failure and no
  // second request is sent.
  clock_.advance(8'000);
  ASSERT_TRUE(done.isCompleted());
  EXPECT_THROW(done.peek(), HttpError);
  EXPECT_EQ(adapter_->seen.size(), 1u);
}

}  // namespace
}  // namespace vesk
