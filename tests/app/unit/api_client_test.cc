// The API client's handler chain in virtual time: origin races, targeting, the one repeat on
// another host, and the 401 refresh and repeat. Transports are scripted per host.
#include <gtest/gtest.h>

#include <map>

#include "app/api_fakes.h"
#include "app/memory_prefs.h"
#include "app/tunnel_without_engine.h"
#include "core/async/completer.h"
#include "core/i18n/app_lang.h"
#include "core/net/api_hosts.h"
#include "core/net/api_options.h"
#include "core/net/api_origins.h"
#include "core/net/app_api_client.h"
#include "core/net/jwt_auth_interceptor.h"
#include "core/net/service_tunnel.h"
#include "vesk/deployment.h"

namespace vesk {

// The setter is static, so the language outlives a fixture and a test that changes it has to set
// it back itself.
struct AppLangTestAccess {
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

namespace net {
namespace {

using test::Outcome;
using test::ScriptedAdapter;

// Primary, front A and front B, in the order a race probes them when the host list is the default
// one.
const std::string P(deployment::kApiHost);
const std::string A(deployment::kFrontAHost);
const std::string B(deployment::kFrontBHost);

// Holds a real AppApiClient between fakes that share one virtual clock. Probes and API requests go
// through separate adapters, so a test can count races and sent requests independently.
class ApiClientTest : public ::testing::Test {
 protected:
  // Both handlers look up `probes_` and `api_` when a request arrives, not when the client is
  // built. A test can therefore change the script between requests without calling build() again.
  void SetUp() override {
    probeAdapter_ = std::make_shared<ScriptedAdapter>(clock_, [this](const HttpRequest& r) {
      auto url = Url::parse(r.url);
      // A host without a script refuses the connection at once, so a test lists just the hosts
      // that should answer.
      auto it = probes_.find(url->host);
      if (it == probes_.end()) return Outcome::fail(HttpErrorKind::connectionError);
      return it->second(r);
    });
    apiAdapter_ =
        std::make_shared<ScriptedAdapter>(clock_, [this](const HttpRequest& r) { return api_(r); });
    setApiAuthPort(&auth_);
    build();
  }
  // The port is a pointer to a member of this fixture, so it is cleared before `auth_` is
  // destroyed.
  void TearDown() override { setApiAuthPort(nullptr); }

  // Replaces the client by a new one with no cached host. Looping tests call it so that each case
  // starts with a race; the adapters and their logs survive, so those tests clear the logs they
  // count from zero.
  void build(std::vector<std::string> hosts = apiHosts()) {
    ApiClientConfig config;
    config.scheduler = &clock_;
    config.tunnel = &tunnel_;
    config.hosts = std::move(hosts);
    config.adapter = apiAdapter_;
    config.probeAdapter = probeAdapter_;
    // make_unique alone would construct the new client before the old one is destroyed. The reset
    // keeps two clients from existing at once on the same tunnel and scheduler.
    client_.reset();
    client_ = std::make_unique<AppApiClient>(std::move(config));
  }

  void healthy(const std::string& host, int64_t delayMs = 0) {
    // The delay is captured by value because the script runs long after this call has returned.
    probes_[host] = [delayMs](const HttpRequest&) { return Outcome::ok(test::kHealthy, delayMs); };
  }

  // Starts the request and runs the work that is due now. With undelayed scripts the result is
  // complete on return; anything delayed needs clock_.advance(). A caller may drop the returned
  // completer, and the request still runs on.
  Completer<HttpResponse> send(HttpRequest request) {
    auto done = launch(client_->client()->send(std::move(request)));
    clock_.runPending();
    return done;
  }

  static HttpRequest request(const std::string& method, const std::string& path) {
    HttpRequest r;
    r.method = method;
    r.url = path;
    if (method != "GET" && method != "HEAD") r.body = "{}";
    return r;
  }

  // Reads the stored failure by letting peek() rethrow it. It uses EXPECT and ADD_FAILURE because
  // gtest's ASSERT macros need a void function; a request that succeeded marks the test failed and
  // yields a placeholder error. Exceptions other than HttpError pass through to the test.
  static HttpError failureOf(const Completer<HttpResponse>& done) {
    EXPECT_TRUE(done.isCompleted());
    try {
      done.peek();
    } catch (const HttpError& e) {
      return e;
    }
    ADD_FAILURE() << "the request did not fail";
    return HttpError(HttpErrorKind::other, "no failure");
  }

  // Declaration order matters here: the tunnel takes the addresses of the clock and the prefs, so
  // both come first. `client_` comes last and is destroyed first, while the adapters, tunnel and
  // clock it was given still exist.
  VirtualScheduler clock_;
  test::MemoryPrefs prefs_;
  ServiceTunnel tunnel_{test::tunnelWithoutEngine(&prefs_, &clock_)};
  test::FakeAuth auth_;
  std::map<std::string, std::function<Outcome(const HttpRequest&)>> probes_;
  std::function<Outcome(const HttpRequest&)> api_ = [](const HttpRequest&) {
    return Outcome::ok();
  };
  std::shared_ptr<ScriptedAdapter> probeAdapter_;
  std::shared_ptr<ScriptedAdapter> apiAdapter_;
  std::unique_ptr<AppApiClient> client_;
};

TEST(ApiHosts, PrimaryThenKnownFrontsTrimmedWithoutDuplicates) {
  EXPECT_EQ(apiHosts(), (std::vector<std::string>{P, A, B}));
  // The primary is put in front, then the list keeps its own order. Here " B " is trimmed and
  // kept, the unknown host is dropped, A is kept, and the second B and the empty entries
  // disappear, which leaves P, B, A.
  EXPECT_EQ(apiHostsFrom(P, " " + B + " ,unknown.example," + A + "," + B + ",,"),
            (std::vector<std::string>{P, B, A}));
}

TEST_F(ApiClientTest, PrimaryAnsweringWithin200MsIsChosenAndNoFrontIsProbed) {
  healthy(P, 150);
  healthy(A);
  healthy(B);
  auto done = send(request("GET", "/account"));
  // Runs far past the 200 ms at which the next probe would start, so a front probed late would
  // show up in the log.
  clock_.advance(2'000);

  ASSERT_TRUE(done.isCompleted());
  EXPECT_EQ(done.peek()->status, 200);
  EXPECT_EQ(probeAdapter_->hosts(), std::vector<std::string>{P});
  EXPECT_EQ(probeAdapter_->log[0].request.url, "https://" + P + "/v1/version");
  EXPECT_EQ(probeAdapter_->log[0].request.options.get(kVeskApiDirect), false);
  // The probe client's own limits: connect 5 s, receive 5 s.
  EXPECT_EQ(probeAdapter_->log[0].request.limits.connect, milliseconds(5'000));
  EXPECT_EQ(probeAdapter_->log[0].request.limits.receive, milliseconds(5'000));
  ASSERT_EQ(apiAdapter_->log.size(), 1u);
  const auto& sent = apiAdapter_->log[0];
  EXPECT_EQ(sent.request.url, "https://" + P + "/v1/account");
  // The request waits for the race and leaves at the moment the primary's probe answers.
  EXPECT_EQ(sent.atMs, 150);
  // The deadline is an absolute time on the virtual clock. It counts from the call at 0 ms, not
  // from the send at 150 ms, so time spent on the race is taken from the request's 15 s.
  EXPECT_EQ(sent.request.options.get(kVeskApiDeadline), 15'000);
  EXPECT_EQ(sent.request.options.get(kVeskApiOriginal), "https://" + P + "/v1/account");
  EXPECT_EQ(sent.request.headers.get("User-Agent"), "Vesk Dovi");
  EXPECT_EQ(sent.request.headers.get("Accept"), "application/json");
}

TEST_F(ApiClientTest, WithThePrimaryDownFrontAWinsAndFrontBIsNeverProbed) {
  healthy(A, 50);
  healthy(B);
  auto done = send(request("GET", "/account?x=1"));
  clock_.advance(2'000);

  ASSERT_TRUE(done.isCompleted());
  ASSERT_EQ(probeAdapter_->log.size(), 2u);
  EXPECT_EQ(probeAdapter_->log[1].host(), A);
  // The primary refuses at 0 ms, yet front A is still probed at 200 ms: a failed probe does not
  // bring the next one forward. A answers 50 ms later, so the request leaves at 250 ms and the
  // race is over before front B's turn.
  EXPECT_EQ(probeAdapter_->log[1].atMs, 200);
  ASSERT_EQ(apiAdapter_->log.size(), 1u);
  EXPECT_EQ(apiAdapter_->log[0].request.url, "https://" + A + "/v1/account?x=1");
  EXPECT_EQ(apiAdapter_->log[0].atMs, 250);
  EXPECT_FALSE(apiAdapter_->log[0].request.followRedirects);
}

TEST_F(ApiClientTest, HealthAnswerWithoutMinimumVersionDoesNotWin) {
  // The answer is a successful one with valid JSON, so this fails if a probe is judged by its
  // status alone.
  probes_[P] = [](const HttpRequest&) { return Outcome::ok(R"({"api_version":"1"})"); };
  healthy(A);
  send(request("GET", "/account"));
  clock_.advance(1'000);
  ASSERT_EQ(apiAdapter_->log.size(), 1u);
  EXPECT_EQ(apiAdapter_->log[0].host(), A);
}

TEST_F(ApiClientTest, CachedHostServesLaterRequestsAndIsDroppedAfterAConnectionFailure) {
  healthy(A);
  send(request("GET", "/one"));
  clock_.advance(1'000);
  ASSERT_EQ(probeAdapter_->log.size(), 2u);

  // The choice is now about 21 s old, still within its 30 s lifetime, so the second request must
  // go to A without a new probe.
  clock_.advance(20'000);
  auto second = send(request("GET", "/two"));
  clock_.runPending();
  ASSERT_TRUE(second.isCompleted());
  EXPECT_EQ(probeAdapter_->log.size(), 2u);
  EXPECT_EQ(apiAdapter_->log.back().host(), A);

  // A fails to connect, and no other host answers the repeat's race.
  probes_.clear();
  api_ = [](const HttpRequest&) { return Outcome::fail(HttpErrorKind::connectionError); };
  // A POST that failed to connect may be repeated, so this starts a race for another host. With no
  // probe script left that race has no winner, and the caller gets a connection error.
  auto third = send(request("POST", "/three"));
  clock_.advance(10'000);
  EXPECT_EQ(failureOf(third).kind(), HttpErrorKind::connectionError);
  EXPECT_EQ(client_->origins()->cachedHost(false), std::nullopt);

  // With the cached host gone, the next request has to probe again and can settle on the primary,
  // which is healthy now.
  const size_t probesBefore = probeAdapter_->log.size();
  healthy(P);
  api_ = [](const HttpRequest&) { return Outcome::ok(); };
  auto fourth = send(request("GET", "/four"));
  clock_.advance(1'000);
  EXPECT_GT(probeAdapter_->log.size(), probesBefore);
  EXPECT_EQ(apiAdapter_->log.back().host(), P);
}

TEST_F(ApiClientTest, CachedChoiceExpiresAfter30Seconds) {
  healthy(P);
  send(request("GET", "/one"));
  // The first choice is made at 0 ms, so the second request comes at an age of exactly 30'000 ms.
  // That already counts as expired: one probe per request makes two.
  clock_.advance(30'000);
  send(request("GET", "/two"));
  clock_.advance(1'000);
  EXPECT_EQ(probeAdapter_->log.size(), 2u);
}

TEST_F(ApiClientTest, ConcurrentRequestsShareOneRacePerFlag) {
  healthy(P, 100);
  // Neither of the first two requests has a host yet, as the primary needs 100 ms to answer. The
  // second joins the running race instead of starting its own.
  send(request("GET", "/one"));
  send(request("GET", "/two"));
  auto check = send(request("POST", "/subscription/auto/container/connect?directProviderCheck=1"));
  clock_.advance(1'000);

  ASSERT_EQ(probeAdapter_->log.size(), 2u);
  EXPECT_EQ(probeAdapter_->log[0].request.options.get(kVeskApiDirect), false);
  // The direct check races separately with the flag set, although it asks the same host at the
  // same time. Winners are kept per flag too, hence cachedHost(true) below.
  EXPECT_EQ(probeAdapter_->log[1].request.options.get(kVeskApiDirect), true);
  EXPECT_EQ(apiAdapter_->log.size(), 3u);
  EXPECT_EQ(client_->origins()->cachedHost(true), P);
}

TEST_F(ApiClientTest, NoWinnerWithin9900MsFailsWithoutVerifiedOriginAndCutsTheProbes) {
  // Hung probes never answer or fail, so just the race's own time limit can end it.
  probes_[P] = probes_[A] = probes_[B] = [](const HttpRequest&) { return Outcome::hung(); };
  auto done = send(request("GET", "/account"));
  // Stops 1 ms short of the limit, so the pair of advances pins it to exactly 9'900 ms.
  clock_.advance(9'899);
  EXPECT_FALSE(done.isCompleted());
  clock_.advance(1);
  HttpError error = failureOf(done);
  EXPECT_EQ(error.kind(), HttpErrorKind::connectionError);
  EXPECT_STREQ(error.what(), kNoVerifiedOrigin);
  // The probes must be cancelled when the race gives up; otherwise they would stay open with
  // nobody waiting for them.
  EXPECT_EQ(probeAdapter_->hanging, 0);
  EXPECT_TRUE(apiAdapter_->log.empty());
}

TEST_F(ApiClientTest, EveryProbeFailingFailsWithoutVerifiedOrigin) {
  auto done = send(request("GET", "/account"));
  // One second is enough: once the last probe has failed the race ends, without waiting for the
  // 9.9 s limit.
  clock_.advance(1'000);
  EXPECT_STREQ(failureOf(done).what(), kNoVerifiedOrigin);
  EXPECT_EQ(probeAdapter_->hosts(), (std::vector<std::string>{P, A, B}));
}

TEST_F(ApiClientTest, CancellingDuringTheChoiceFailsWithTheCancellation) {
  // The fronts refuse within the race, but the primary's answer stays due at 5 s, so the choice is
  // still open when the cancellation comes.
  healthy(P, 5'000);
  CancelSource cancel;
  auto r = request("GET", "/account");
  r.cancel = cancel.token();
  auto done = send(std::move(r));
  clock_.advance(100);
  cancel.cancel();
  // The clock does not move after cancel(), so the failure has to be delivered by the cancellation
  // itself.
  EXPECT_EQ(failureOf(done).kind(), HttpErrorKind::cancelled);
  EXPECT_TRUE(apiAdapter_->log.empty());
}

TEST_F(ApiClientTest, RequestsOutsideTheApiPathsAreNotTargeted) {
  // Each URL breaks one condition: another host, a path outside /v1, plain http, an explicit port,
  // and user info. Since no race runs, each request is complete as soon as send() returns.
  for (const std::string& url :
       {"https://" + std::string(deployment::kDownloadHost) + "/v1/x", "https://" + P + "/health",
        "http://" + P + "/v1/x", "https://" + P + ":8443/v1/x", "https://u:p@" + P + "/v1/x"}) {
    auto done = send(request("GET", url));
    ASSERT_TRUE(done.isCompleted()) << url;
    const HttpRequest& sent = apiAdapter_->log.back().request;
    EXPECT_FALSE(sent.options.has(kVeskApiDeadline.name)) << url;
    // Untargeted, a request keeps the client's own limits of 15 s per phase.
    EXPECT_EQ(sent.limits.connect, milliseconds(15'000)) << url;
    EXPECT_EQ(sent.limits.send, milliseconds(15'000)) << url;
    EXPECT_EQ(sent.limits.receive, milliseconds(15'000)) << url;
  }
  EXPECT_TRUE(probeAdapter_->log.empty());
}

// The limits expected on the last request sent; `receiveMs` is checked for the send phase as well.
struct LimitCase {
  const char* name;
  int64_t primaryProbeMs;     // when the primary answers the first race (then it fails)
  int64_t firstFailsAfterMs;  // 0: the first attempt succeeds
  int64_t connectMs;
  int64_t receiveMs;
};

// In the first case the race takes 5 s of the 15 s, leaving 10 s, while connecting is held to 4 s.
// In the second the primary fails at 12.5 s and front A wins 500 ms later, at 13 s. That leaves 2
// s for every phase, connecting included.
TEST_F(ApiClientTest, TargetingReplacesTheCallersLimitsByTheTimeLeft) {
  const LimitCase cases[] = {
      {"10 s left", 5'000, 0, 4'000, 10'000},
      {"2 s left after a repeat", 0, 12'500, 2'000, 2'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build();
    apiAdapter_->log.clear();
    const int64_t start = clock_.nowMs();
    healthy(P, c.primaryProbeMs);
    // Front A only answers the repeat's race.
    probes_.erase(A);
    if (c.firstFailsAfterMs) healthy(A, 500);
    api_ = [&c](const HttpRequest& r) {
      auto url = Url::parse(r.url);
      if (c.firstFailsAfterMs && url->host == P) {
        return Outcome::fail(HttpErrorKind::connectionError, c.firstFailsAfterMs);
      }
      return Outcome::ok();
    };
    auto r = request("GET", "/account");
    // Both limits exceed the whole 15 s budget, so they would show on the sent request if they
    // were kept.
    r.limits.connect = milliseconds(30'000);
    r.limits.receive = milliseconds(90'000);
    auto done = send(std::move(r));
    clock_.advance(20'000);
    ASSERT_TRUE(done.isCompleted());
    EXPECT_EQ(done.peek()->status, 200);
    const auto& last = apiAdapter_->log.back().request;
    EXPECT_EQ(last.limits.connect, milliseconds(c.connectMs));
    EXPECT_EQ(last.limits.send, milliseconds(c.receiveMs));
    EXPECT_EQ(last.limits.receive, milliseconds(c.receiveMs));
    // The clock runs on between cases, so the deadline is checked from this case's start. The
    // second case shows that a repeat on another host inherits the first deadline and gets no new
    // one.
    EXPECT_EQ(last.options.get(kVeskApiDeadline), start + 15'000);
  }
}

struct RepeatCase {
  const char* method;
  HttpErrorKind kind;
  bool tls;
  bool repeated;
};

// POST, PUT and DELETE are repeated just for failures to connect, whereas GET and HEAD are
// repeated for each kind listed with them. A POST whose answer timed out may already have taken
// effect on the server, and a second one could apply it twice.
TEST_F(ApiClientTest, RepeatOnAnotherHostFollowsTheMethodAndFailureRules) {
  const RepeatCase cases[] = {
      {"POST", HttpErrorKind::receiveTimeout, false, false},
      {"POST", HttpErrorKind::connectionError, false, true},
      {"POST", HttpErrorKind::connectTimeout, false, true},
      {"PUT", HttpErrorKind::connectionError, true, true},
      {"POST", HttpErrorKind::sendTimeout, false, false},
      {"POST", HttpErrorKind::badCertificate, false, false},
      {"DELETE", HttpErrorKind::other, false, false},
      {"GET", HttpErrorKind::receiveTimeout, false, true},
      {"GET", HttpErrorKind::badCertificate, false, true},
      {"HEAD", HttpErrorKind::other, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + toString(c.kind) + (c.tls ? " (TLS)" : ""));
    build();
    probeAdapter_->log.clear();
    apiAdapter_->log.clear();
    healthy(P);
    // Front A loses the repeat's race, so the repeat has to reach B, the last host in the list.
    probes_[A] = [](const HttpRequest&) { return Outcome::fail(HttpErrorKind::connectionError); };
    healthy(B);
    api_ = [&c](const HttpRequest& r) {
      if (Url::parse(r.url)->host == P) return Outcome::fail(c.kind, 1'000, c.tls);
      return Outcome::ok();
    };
    auto done = send(request(c.method, "/items"));
    // The undelayed probe lets the first attempt leave inside send(), without moving the clock, so
    // its scripted failure falls 1'000 ms from now.
    const int64_t failedAt = clock_.nowMs() + 1'000;
    clock_.advance(5'000);

    if (!c.repeated) {
      EXPECT_EQ(failureOf(done).kind(), c.kind);
      EXPECT_EQ(apiAdapter_->hosts(), std::vector<std::string>{P});
      // The single probe belongs to the first choice; a failure that may not be repeated must not
      // start another race.
      EXPECT_EQ(probeAdapter_->log.size(), 1u);
      continue;
    }
    ASSERT_TRUE(done.isCompleted());
    EXPECT_EQ(done.peek()->status, 200);
    // The repeat races the two other hosts, the first at once and the second 200 ms later.
    ASSERT_EQ(probeAdapter_->log.size(), 3u);
    EXPECT_EQ(probeAdapter_->log[1].host(), A);
    EXPECT_EQ(probeAdapter_->log[1].atMs, failedAt);
    EXPECT_EQ(probeAdapter_->log[2].host(), B);
    EXPECT_EQ(probeAdapter_->log[2].atMs, failedAt + 200);
    ASSERT_EQ(apiAdapter_->hosts(), (std::vector<std::string>{P, B}));
    EXPECT_EQ(apiAdapter_->log[1].request.options.get(kVeskApiRetry), true);
    EXPECT_EQ(apiAdapter_->log[1].request.method, c.method);
    // The winner of the repeat's race becomes the cached host, so later requests go straight to B.
    EXPECT_EQ(client_->origins()->cachedHost(false), B);
  }
}

TEST_F(ApiClientTest, CancellingDuringTheRepeatRaceSendsNoRepeat) {
  healthy(P);
  healthy(A, 100);
  healthy(B, 100);
  api_ = [](const HttpRequest& r) {
    if (Url::parse(r.url)->host == P) return Outcome::fail(HttpErrorKind::connectionError);
    return Outcome::ok();
  };
  CancelSource cancel;
  auto r = request("GET", "/items");
  r.cancel = cancel.token();
  auto done = send(std::move(r));
  // The primary failed at 0 ms and the fronts' probes need 100 ms, so the cancellation lands in
  // the middle of the second race.
  clock_.advance(50);
  cancel.cancel();
  // Runs past the time at which a front would have answered, to show that a late win sends
  // nothing.
  clock_.advance(5'000);
  EXPECT_EQ(failureOf(done).kind(), HttpErrorKind::cancelled);
  EXPECT_EQ(apiAdapter_->hosts(), std::vector<std::string>{P});
}

TEST_F(ApiClientTest, ARepeatIsNeverRepeatedAgain) {
  healthy(P);
  healthy(A);
  // Every API request fails, so after P and A the client must give up and hand the failure to the
  // caller.
  api_ = [](const HttpRequest&) { return Outcome::fail(HttpErrorKind::connectionError); };
  auto done = send(request("GET", "/items"));
  clock_.advance(15'000);
  EXPECT_EQ(failureOf(done).kind(), HttpErrorKind::connectionError);
  EXPECT_EQ(apiAdapter_->hosts(), (std::vector<std::string>{P, A}));
}

TEST_F(ApiClientTest, APassedDeadlineEndsTheRepeat) {
  struct Case {
    const char* name;
    int64_t failAfterMs;
  };
  // After the deadline no race starts; just before it, the race may not outlast it.
  for (const Case& c : {Case{"deadline passed", 15'500}, Case{"100 ms left", 14'900}}) {
    SCOPED_TRACE(c.name);
    build();
    probeAdapter_->log.clear();
    apiAdapter_->log.clear();
    healthy(P);
    // With 100 ms left, a front could win at 14'900 + 500 = 15'400 ms at the earliest, past the
    // deadline of 15'000 ms, so the repeat is not sent.
    healthy(A, 500);
    healthy(B, 500);
    api_ = [&c](const HttpRequest& r) {
      if (Url::parse(r.url)->host == P) {
        return Outcome::fail(HttpErrorKind::connectionError, c.failAfterMs);
      }
      return Outcome::ok();
    };
    auto done = send(request("GET", "/items"));
    clock_.advance(20'000);
    EXPECT_EQ(failureOf(done).kind(), HttpErrorKind::connectionError);
    EXPECT_EQ(apiAdapter_->hosts(), std::vector<std::string>{P});
  }
}

TEST_F(ApiClientTest, LanguageAndStatusRule) {
  for (AppLang lang : AppLang::all()) {
    AppLangTestAccess::set(lang);
    // The download host is not targeted, so the request needs no race and is logged before send()
    // returns. One client serves the whole loop, which shows that the language is read per request
    // and not fixed at construction.
    send(request("GET", "https://" + std::string(deployment::kDownloadHost) + "/x"));
    EXPECT_EQ(apiAdapter_->log.back().request.headers.get("Accept-Language"), lang.code());
  }
  // Puts the language back to a known value for the tests that run later in the same process.
  AppLangTestAccess::set(AppLang::ru);

  // An HTTP error status such as 503 is a normal response for the caller to inspect. Status 600 is
  // rejected as a bad response, but the error still carries the response.
  api_ = [](const HttpRequest&) { return Outcome::status(503); };
  auto unavailable = send(request("GET", "https://" + std::string(deployment::kDownloadHost)));
  EXPECT_EQ(unavailable.peek()->status, 503);
  api_ = [](const HttpRequest&) { return Outcome::status(600); };
  auto odd = send(request("GET", "https://" + std::string(deployment::kDownloadHost)));
  HttpError error = failureOf(odd);
  EXPECT_EQ(error.kind(), HttpErrorKind::badResponse);
  EXPECT_EQ(error.response()->status, 600);
}

// --- 401 refresh and repeat -------------------------------------------------------------

class AuthRepeatTest : public ApiClientTest {
 protected:
  // The base SetUp comes first because it registers the auth port and builds the client. The
  // undelayed primary then lets the first answer arrive inside send(), so a test can look at the
  // refresh right away.
  void SetUp() override {
    ApiClientTest::SetUp();
    healthy(P);
    auth_.account = SignedInAccount{7, "old"};
    // 401 unless the request carries the new token.
    api_ = [](const HttpRequest& r) {
      return Outcome::status(r.headers.get("Authorization") == "Bearer new" ? 200 : 401);
    };
  }

  // The default token equals the signed-in account's, so its 401 calls for a refresh. Any other
  // token stands for a request made with a token the account no longer has.
  static HttpRequest authed(const std::string& path, const std::string& token = "old") {
    HttpRequest r = request("GET", path);
    r.headers.set("Authorization", "Bearer " + token);
    return r;
  }
};

TEST_F(AuthRepeatTest, RefreshesOnceAndRepeatsWithTheNewToken) {
  auto done = send(authed("/account"));
  // The fake refresh stays open until finishRefresh() is called, and the request waits with it.
  ASSERT_TRUE(auth_.refreshing());
  auth_.finishRefresh(true, "new");
  clock_.runPending();
  ASSERT_TRUE(done.isCompleted());
  EXPECT_EQ(done.peek()->status, 200);
  ASSERT_EQ(apiAdapter_->log.size(), 2u);
  // This header marks the repeat. A request that already carries it is not repeated on a 401,
  // which prevents a loop when the new token is refused as well.
  EXPECT_EQ(apiAdapter_->log[1].request.headers.get("X-Vesksarn-Auth-Retried"), "1");
  EXPECT_EQ(auth_.refreshCalls, 1);
}

TEST_F(AuthRepeatTest, TwoConcurrent401sShareOneRefreshAndRepeatEach) {
  auto first = send(authed("/account"));
  // The second 401 arrives while the first one's refresh is still open and has to wait for it.
  auto second = send(authed("/subscription"));
  auth_.finishRefresh(true, "new");
  clock_.runPending();
  EXPECT_EQ(first.peek()->status, 200);
  EXPECT_EQ(second.peek()->status, 200);
  EXPECT_EQ(auth_.refreshCalls, 1);
  // Two first attempts plus one repeat for each.
  EXPECT_EQ(apiAdapter_->log.size(), 4u);
}

TEST_F(AuthRepeatTest, AnOlderTokenIsRepeatedWithTheCurrentOneWithoutRefresh) {
  // The account already has a newer token than the request. Refreshing again would be needless, so
  // the repeat takes the current token and finishes within send().
  auth_.account->accessToken = "new";
  auto done = send(authed("/account", "older"));
  EXPECT_EQ(done.peek()->status, 200);
  EXPECT_EQ(auth_.refreshCalls, 0);
}

// `request` is a function, so each case builds its own request when it runs; `refreshes` tells
// whether a refresh is expected before the 401 is delivered.
struct Unchanged {
  const char* name;
  std::function<HttpRequest()> request;
  std::optional<SignedInAccount> account;
  bool refreshes;
};

TEST_F(AuthRepeatTest, Cases401DeliveredUnchanged) {
  const Unchanged cases[] = {
      {"auth path", [] { return authed("/auth/refresh"); }, SignedInAccount{7, "old"}, false},
      // Sign-out carries a token and is exempt all the same.
      {"sign-out path", [] { return authed("/auth/logout"); }, SignedInAccount{7, "old"}, false},
      {"a repeat",
       [] {
         auto r = authed("/account");
         r.headers.set("X-Vesksarn-Auth-Retried", "1");
         return r;
       },
       SignedInAccount{7, "old"}, false},
      {"another account",
       [] {
         auto r = authed("/account");
         // The request belongs to account 5 while account 7 is signed in, so it must not be
         // repeated with the token of account 7.
         r.options.set(kAccountId, int64_t{5});
         return r;
       },
       SignedInAccount{7, "old"}, false},
      {"not signed in", [] { return authed("/account"); }, std::nullopt, false},
      {"no token", [] { return request("POST", "/quality/samples"); }, SignedInAccount{7, "new"},
       false},
      {"refresh refused", [] { return authed("/account"); }, SignedInAccount{7, "old"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auth_.account = c.account;
    const int before = auth_.refreshCalls;
    const size_t sent = apiAdapter_->log.size();
    auto done = send(c.request());
    // Just the last case gets here. The refused refresh brings no token, so the original 401 goes
    // to the caller.
    if (auth_.refreshing()) auth_.finishRefresh(false);
    clock_.runPending();
    ASSERT_TRUE(done.isCompleted());
    EXPECT_EQ(done.peek()->status, 401);
    // The counter and the log run on through all cases, so each one is compared with the values
    // taken before it.
    EXPECT_EQ(auth_.refreshCalls - before, c.refreshes ? 1 : 0);
    EXPECT_EQ(apiAdapter_->log.size(), sent + 1);
  }
}

TEST_F(AuthRepeatTest, AnAccountChangeDuringTheRefreshStopsTheRepeat) {
  // Account 8 replaces account 7 while the refresh finishes. A repeat now would send one account's
  // request with another's token, so the caller gets the 401 instead.
  auth_.onRefreshed = [this] { auth_.account = SignedInAccount{8, "other"}; };
  auto done = send(authed("/account"));
  auth_.finishRefresh(true, "new");
  clock_.runPending();
  EXPECT_EQ(done.peek()->status, 401);
  EXPECT_EQ(apiAdapter_->log.size(), 1u);
}

TEST_F(AuthRepeatTest, RepeatAfterALongRefreshGetsAFreshOriginSelectionAndDeadline) {
  api_ = [](const HttpRequest& r) {
    if (r.headers.get("Authorization") == "Bearer new") return Outcome::ok();
    Outcome o = Outcome::status(401);
    // The 401 comes at 12 s and the refresh takes until 18 s, past the first attempt's deadline of
    // 15 s. A repeat that kept that deadline would have no time left.
    o.delayMs = 12'000;
    return o;
  };
  auto done = send(authed("/account?page=2"));
  clock_.advance(12'000);
  ASSERT_TRUE(auth_.refreshing());
  clock_.advance(6'000);
  auth_.finishRefresh(true, "new");
  clock_.runPending();
  ASSERT_TRUE(done.isCompleted());
  EXPECT_EQ(done.peek()->status, 200);
  const auto& repeat = apiAdapter_->log.back().request;
  // The path is resolved afresh, with the /v1 prefix present once and the query intact.
  EXPECT_EQ(repeat.url, "https://" + P + "/v1/account?page=2");
  EXPECT_EQ(repeat.options.get(kVeskApiDeadline), 18'000 + 15'000);
  // Repeating after a refresh is separate from repeating on another host, so the request does not
  // carry that mark.
  EXPECT_FALSE(repeat.options.has(kVeskApiRetry.name));
}

TEST_F(AuthRepeatTest, RepeatKeepsTheAccountOption) {
  auto r = authed("/account");
  // The option names the signed-in account, so the refresh is allowed. It must also be on the
  // repeat, which would otherwise no longer be tied to account 7.
  r.options.set(kAccountId, int64_t{7});
  auto done = send(std::move(r));
  auth_.finishRefresh(true, "new");
  clock_.runPending();
  EXPECT_EQ(done.peek()->status, 200);
  EXPECT_EQ(apiAdapter_->log.back().request.options.get(kAccountId), 7);
}

}  // namespace
}  // namespace net
}  // namespace vesk
