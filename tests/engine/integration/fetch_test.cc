// The profile fetch against the fake service over real HTTPS on loopback: the three API hosts
// share one server and are told apart by their SNI names and certificates.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "engine/api_origins.h"
#include "engine/fetch.h"
#include "support/fake_service.h"
#include "support/test_pki.h"

namespace vesk::engine {
namespace {

using vesk::testing::FakeService;
using vesk::testing::LoggedRequest;
using vesk::testing::Reply;

// These names need no DNS: the connectTo entries made in client() send each of them to the fake
// service on loopback.
const std::string kApi = "api.engine.test";
const std::string kFrontA = "front-a.engine.test";
const std::string kFrontB = "front-b.engine.test";
const std::string kToken = "aaa.bbb.ccc";
// Accepted as a preferred route when the request is adaptive and refused as an invalid credential
// when it is not.
const std::string kRoute = "abcdefabcdefabcdefabcdef";
// A health answer the fetch accepts: both keys are present as non-empty strings.
// UnhealthyVersionAnswersRuleAHostOut varies this shape.
const std::string kVersionBody = R"({"api_version":"1","min_supported_app_version":"1.0.0"})";

std::string profileBody() {
  return R"({"outbounds":[{"tag":"proxy","protocol":"vless","settings":{}}],)"
         R"("routing":{"rules":[{"type":"field","outboundTag":"proxy"}]},"inbounds":[],)"
         R"("dns":{"servers":["1.1.1.1"]},)"
         R"("meta":{"veskRuntime":"0123456789abcdef01234567"}})";
}

// With only a token this is the plain GET. A non-empty ticket turns the fetch into the container
// profile POST.
ProfileRequest req(std::string token, bool adaptive = false, std::string preferred = {},
                   std::string ticket = {}) {
  ProfileRequest r;
  r.token = std::move(token);
  r.adaptive = adaptive;
  r.preferredRoute = std::move(preferred);
  r.containerTicket = std::move(ticket);
  return r;
}

// Each test starts with all three hosts unhealthy and names the ones that may answer with
// healthy(). Profile routes are set by the test itself, while the version route is shared and
// looks up the host by its SNI name.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.addHost(kApi);
    // Front A names its origin; front B is a valid front that does not.
    service_.addHost(kFrontA,
                     {.commonName = kFrontA, .dnsNames = {kFrontA, "origin-a.engine.test"}});
    // Without origin-b among its names, this certificate fails the pairing that client() sets up
    // by default, though it is valid for front B itself.
    service_.addHost(kFrontB, {.commonName = kFrontB, .dnsNames = {kFrontB}});
    // The reply is looked up at request time, so a test can change a host's health while the
    // service runs. A host without an entry gets 503, which takes it out of the choice.
    service_.route("GET", "/v1/version", [this](const LoggedRequest& r) {
      std::lock_guard lock(mutex_);
      auto it = health_.find(r.sni);
      return it != health_.end() ? it->second : Reply{.status = 503};
    });
    service_.start();
    // The process id and the test name keep the CA file of one test apart from those of others,
    // also when several test processes share the temporary directory.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("fetch-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    ca_.writeBundle(dir_ / "ca.pem");
  }
  // The version handler uses mutex_ and health_, which are declared after service_ and so
  // destroyed before it. Stopping here ends the service while both still exist.
  void TearDown() override { service_.stop(); }

  // Replaces any earlier reply for the host. The default is a good health answer, but a test may
  // also pass a slow or a bad one.
  void healthy(const std::string& sni, Reply reply = {.status = 200, .body = kVersionBody}) {
    std::lock_guard lock(mutex_);
    health_[sni] = reply;
  }

  // Call this only after the service has started, since the port goes into the settings. The
  // result owns its settings, so each fetch can have a client of its own.
  DoviApiClient client(bool pairFrontB = true) const {
    ApiSettings s;
    s.primaryHost = kApi;
    s.hosts = {kApi, kFrontA, kFrontB};
    s.tls.frontOrigins = {{kFrontA, "origin-a.engine.test"}};
    // With the pair, front B must prove an origin name that its certificate lacks. Without it, the
    // ordinary certificate check is enough.
    if (pairFrontB) s.tls.frontOrigins.emplace_back(kFrontB, "origin-b.engine.test");
    s.tls.caFile = (dir_ / "ca.pem").string();
    for (const auto& h : s.hosts)
      s.tls.connectTo.push_back(h + ":443:127.0.0.1:" + std::to_string(service_.port()));
    return DoviApiClient(std::move(s));
  }

  // Health checks are left out because their number depends on how many hosts joined the race,
  // while the number of profile requests is fixed by the test.
  std::vector<LoggedRequest> profileRequests() const {
    std::vector<LoggedRequest> out;
    for (auto& r : service_.requests())
      if (r.path != "/v1/version") out.push_back(r);
    return out;
  }

  // Declared before service_, which is constructed from it.
  vesk::testing::TestCa ca_;
  FakeService service_{ca_};
  std::filesystem::path dir_;
  // Guards health_, which the test writes and the version handler reads.
  std::mutex mutex_;
  std::map<std::string, Reply> health_;
};

TEST_F(FetchTest, StatusesMapToTheirErrors) {
  healthy(kApi);
  struct Case {
    const char* name;
    bool ticket;
    Reply reply;
    std::string error;
  };
  // An empty error stands for success. The two 409 rows differ only in the ticket, which shows
  // that the meaning of that status depends on the kind of profile asked for.
  const Case cases[] = {
      {"ok without expiry", false, {.status = 200, .body = profileBody()}, ""},
      {"401", false, {.status = 401}, "access denied"},
      {"403", false, {.status = 403}, "access denied"},
      {"409 on the plain profile", false, {.status = 409}, "access denied"},
      {"409 on the container profile", true, {.status = 409}, "route selection changed"},
      {"302 is not followed",
       false,
       {.status = 302, .headers = {{"Location", "https://api.engine.test/v1/version"}}},
       "service unavailable"},
      {"500", false, {.status = 500}, "service unavailable"},
      {"dropped connection", false, {.action = Reply::Action::drop}, "service unavailable"},
      {"bad lease",
       false,
       {.status = 200,
        .headers = {{"Subscription-Userinfo", "expire=soon"}},
        .body = profileBody()},
       "invalid lease"},
      {"no expire part",
       false,
       {.status = 200, .headers = {{"Subscription-Userinfo", "upload=1"}}, .body = profileBody()},
       "missing expiry"},
  };
  for (const auto& c : cases) {
    // Both paths give the same reply, so the ticket alone decides which one a case exercises.
    service_.route("*", "/v1/subscription/auto", c.reply);
    service_.route("*", "/v1/subscription/auto/container/profile", c.reply);
    ProfileRequest request = req(kToken, true, "", c.ticket ? "t1.t2.t3" : "");
    FetchResult r = fetch(client(), Cancellation(), request);
    EXPECT_EQ(r.error, c.error) << c.name;
    // A configuration comes back exactly when there is no error, so a failed fetch leaves nothing
    // that could be started by mistake.
    EXPECT_EQ(r.configuration.empty(), !c.error.empty()) << c.name;
  }
  // A 302 really was answered and not followed: one profile request per case and no more.
  EXPECT_EQ(profileRequests().size(), std::size(cases));
}

TEST_F(FetchTest, LeaseEndComesFromTheHeader) {
  healthy(kApi);
  // The header name is in lower case here and in mixed case in the table above, and the expiry
  // follows another part. The value is above 2147483647, so a 32-bit signed lease end would fail.
  service_.route("GET", "/v1/subscription/auto",
                 Reply{.status = 200,
                       .headers = {{"subscription-userinfo", "upload=0; expire=4102444800"}},
                       .body = profileBody()});
  FetchResult r = fetch(client(), Cancellation(), req(kToken));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.leaseEnd, 4102444800);
}

TEST_F(FetchTest, BodyOfExactlyEightMebibytesIsTheLimit) {
  healthy(kApi);
  std::string body = profileBody();
  // The padded body has 8388608 bytes and passes. One more space makes 8388609, which is refused
  // although the JSON is still valid.
  body.resize(8 * 1024 * 1024, ' ');  // trailing white space keeps it one JSON value
  service_.route("GET", "/v1/subscription/auto", Reply{.status = 200, .body = body});
  EXPECT_EQ(fetch(client(), Cancellation(), req(kToken)).error, "");
  body.push_back(' ');
  service_.route("GET", "/v1/subscription/auto", Reply{.status = 200, .body = body});
  EXPECT_EQ(fetch(client(), Cancellation(), req(kToken)).error, "invalid response");
}

TEST_F(FetchTest, RequestsCarryExactlyTheirHeadersMethodAndBody) {
  healthy(kApi);
  service_.route("*", "/v1/subscription/auto", Reply{.status = 200, .body = profileBody()});
  service_.route("*", "/v1/subscription/auto/container/profile",
                 Reply{.status = 200, .body = profileBody()});
  // The two fetches run one after the other, so the plain request is logged first and the
  // container request second.
  ASSERT_EQ(fetch(client(), Cancellation(), req(kToken, true, kRoute)).error, "");
  ASSERT_EQ(fetch(client(), Cancellation(), req(kToken, false, "", "t1.t2.t3")).error, "");
  auto requests = profileRequests();
  // Fatal on a mismatch, because the lines below index both entries.
  ASSERT_EQ(requests.size(), 2u);

  const LoggedRequest& plain = requests[0];
  EXPECT_EQ(plain.method, "GET");
  EXPECT_EQ(plain.sni, kApi);
  EXPECT_EQ(plain.header("Host"), kApi);
  EXPECT_EQ(plain.header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(plain.header("X-VESK-Auto-Capabilities"), "awg31-v1, ss-v1, route-info-v1, load-v1");
  EXPECT_EQ(plain.header("X-VESK-Preferred-Route"), kRoute);
  EXPECT_EQ(plain.header("Accept"), "application/json");
  // A GET has no body, so the header must be absent, not merely empty.
  EXPECT_EQ(plain.header("Content-Type"), std::nullopt);
  EXPECT_EQ(plain.body, "");

  const LoggedRequest& container = requests[1];
  EXPECT_EQ(container.method, "POST");
  // The container profile announces a different list from the plain one, so the two must not be
  // merged.
  EXPECT_EQ(container.header("X-VESK-Auto-Capabilities"),
            "containers-v1, route-info-v1, ss-v1, sticky-auto-v1");
  EXPECT_EQ(container.header("X-VESK-Preferred-Route"), std::nullopt);
  EXPECT_EQ(container.header("Content-Type"), "application/json");
  EXPECT_EQ(container.body, R"({"ticket":"t1.t2.t3"})");
}

TEST_F(FetchTest, InvalidCredentialsNeverReachTheService) {
  healthy(kApi);
  EXPECT_EQ(fetch(client(), Cancellation(), req("not-a-token")).error, "invalid credential");
  // The token is good here. The route is refused because the request is not adaptive.
  EXPECT_EQ(fetch(client(), Cancellation(), req(kToken, false, kRoute)).error,
            "invalid credential");
  EXPECT_EQ(fetch(client(), Cancellation(), req(kToken, false, "", "x")).error,
            "invalid route ticket");
  // Health checks count too, so zero shows that the input is checked before any host is contacted.
  EXPECT_EQ(service_.requestCount(), 0u);
}

TEST_F(FetchTest, AFasterLaterHostWinsTheRace) {
  // The primary answers its health check after 600 ms, front A 250 ms after its own start.
  healthy(kApi, {.status = 200, .body = kVersionBody, .delay = std::chrono::milliseconds(600)});
  // Front A wins as long as its check starts less than 350 ms after the primary's, since 600 - 250
  // = 350. Front B has no entry and answers 503, so it cannot win.
  healthy(kFrontA, {.status = 200, .body = kVersionBody, .delay = std::chrono::milliseconds(250)});
  service_.route("GET", "/v1/subscription/auto", Reply{.status = 200, .body = profileBody()});
  ASSERT_EQ(fetch(client(), Cancellation(), req(kToken)).error, "");
  auto requests = profileRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].sni, kFrontA);
  // The profile request goes to the winner under the winner's own name, not under the primary's.
  EXPECT_EQ(requests[0].header("Host"), kFrontA);
}

TEST_F(FetchTest, AFrontWithoutItsOriginMarkerGetsNoRequestByte) {
  healthy(kFrontB);  // it would answer, but its certificate does not name origin-b
  service_.route("GET", "/v1/subscription/auto", Reply{.status = 200, .body = profileBody()});
  // The primary and front A answer 503, so with front B refused no host is left.
  EXPECT_EQ(fetch(client(), Cancellation(), req(kToken)).error, "service unavailable");
  // This covers health checks as well: the certificate is rejected during the handshake, before
  // any HTTP is sent.
  for (const auto& r : service_.requests()) EXPECT_NE(r.sni, kFrontB) << r.path;
  // The same host is used once the rule does not apply to it.
  EXPECT_EQ(fetch(client(/*pairFrontB=*/false), Cancellation(), req(kToken)).error, "");
  EXPECT_EQ(profileRequests().back().sni, kFrontB);
}

TEST_F(FetchTest, UnhealthyVersionAnswersRuleAHostOut) {
  service_.route("GET", "/v1/subscription/auto", Reply{.status = 200, .body = profileBody()});
  // In order: an empty version, a missing key, a number in place of a string, an array in place of
  // an object, and a body that is well formed but over 20000 bytes long.
  const std::string bodies[] = {
      R"({"api_version":"","min_supported_app_version":"1"})",
      R"({"api_version":"1"})",
      R"({"api_version":1,"min_supported_app_version":"1"})",
      R"([])",
      std::string(R"({"api_version":"1","min_supported_app_version":"1","pad":")") +
          std::string(20000, 'x') + "\"}",
  };
  for (const auto& body : bodies) {
    healthy(kApi, {.status = 200, .body = body});
    EXPECT_EQ(fetch(client(), Cancellation(), req(kToken)).error, "service unavailable")
        << body.substr(0, 60);
  }
  // Another version string and an unknown key are no reason to reject a host.
  healthy(kApi,
          {.status = 200, .body = R"({"api_version":"2","min_supported_app_version":"1","x":3})"});
  EXPECT_EQ(fetch(client(), Cancellation(), req(kToken)).error, "");
}

TEST_F(FetchTest, OnlyThePrimaryHostIsADestination) {
  healthy(kApi);
  DoviApiClient c = client();
  // Each URL departs from the allowed origin in one way: host, port, user part or scheme.
  for (const std::string url :
       {"https://other.engine.test/v1/subscription/auto", "https://api.engine.test:8443/v1/x",
        "https://user@api.engine.test/v1/x", "http://api.engine.test/v1/x"}) {
    HttpsCall call;
    call.url = url;
    HttpsAnswer a = c.roundTrip(call, Cancellation());
    EXPECT_FALSE(a.responded) << url;
    EXPECT_EQ(a.error, kUnexpectedDestination) << url;
  }
  EXPECT_EQ(service_.requestCount(), 0u);
}

TEST_F(FetchTest, CancellationEndsAFetchInFlight) {
  healthy(kApi);
  service_.route("GET", "/v1/subscription/auto", Reply{.action = Reply::Action::hang});
  Cancellation run;
  FetchResult result;
  std::thread fetching([&] { result = fetch(client(), run, req(kToken)); });
  // Two requests are the health check and the profile request that hangs. Waiting for them makes
  // the cancellation hit a fetch that is already in flight.
  ASSERT_TRUE(service_.waitForRequests(2));
  run.cancel();
  // The thread writes result without a lock, so it may be read only after the join.
  fetching.join();
  EXPECT_EQ(result.error, "service unavailable");
  service_.releaseHangs();
}

}  // namespace
}  // namespace vesk::engine
