// The quality catalog, the sample upload and the test-host survey against the fake service
// over real TLS on loopback; the stored state in a memory store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/fake_service_fixture.h"
#include "app/memory_prefs.h"
#include "app/stored_names.h"
#include "common/hash.h"
#include "core/async/block_on.h"
#include "core/net/api_options.h"
#include "core/net/http_client.h"
#include "features/android_auto/adaptive/quality_io.h"
#include "support/fake_service.h"

namespace stored = vesk::test::stored;

namespace vesk {
namespace {

using testing::Reply;

const std::string kApi = "api.quality.test";
// The name lies under the test domain that io() sets, test.vesk.example.
const std::string kNode = "edge-1.test.vesk.example";
const std::string kTicket = "AbCdEfGhIjKlMnOpQrStUvWxYz012_-9";
const std::string kNetwork = "0123456789abcdef0123456789abcdef";

// Byte i is (i * 131 + seed) modulo 256: with 'a', which is 97, the object starts 97, 228, 103.
// Another seed shifts every byte and keeps the length, so 'a' and 'b' can be told apart by content
// but not by size.
std::string testObject(char seed) {
  std::string body(32768, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return body;
}

// Records the per-request options that the client saw, then passes the request on.
class OptionsSpy final : public net::HttpHandler {
 public:
  // Overwrites the value on every request, so accountId always speaks of the latest one and a
  // signed-out request sets it back to nullopt.
  Task<net::RequestStep> onRequest(net::HttpClient&, net::HttpRequest request) override {
    accountId = request.options.get(net::kAccountId);
    co_return request;
  }
  std::optional<int64_t> accountId;
};

class QualityIoNetTest : public test::FakeServiceTest {
 protected:
  QualityIoNetTest() : FakeServiceTest("quality") {}

  // Leaves the service stopped. A test that uses the network adds its routes, calls start() and
  // only then io(), which reads the port.
  void SetUp() override {
    FakeServiceTest::SetUp();
    service_.addHost(kApi);
    service_.addHost(kNode);
  }
  // The proxy variables are cleared here and not in the test that sets them, so they are gone even
  // if that test ends early.
  void TearDown() override {
    unsetenv("https_proxy");
    unsetenv("HTTPS_PROXY");
    unsetenv("all_proxy");
    FakeServiceTest::TearDown();
  }

  // The catalog and the samples go through the HTTP client to kApi, while the survey gets a
  // transport configuration of its own for kNode. The limit is a parameter so that the stall test
  // need not wait the usual eight seconds.
  std::unique_ptr<QualityIo> io(int64_t surveyLimitMs = 8000) {
    net::TransportConfig api = transportTo(kApi, service_.port());
    net::ClientDefaults defaults;
    defaults.baseUrl = "https://" + kApi + "/v1";
    auto client = net::HttpClient::create(std::make_shared<net::HttpTransport>(api), defaults);
    client->addHandler(spy_);
    QualityIo::Deps deps;
    deps.api = client;
    // Only a pointer is handed over; prefs_ belongs to the fixture and outlives the object that a
    // test holds.
    deps.prefs = &prefs_;
    deps.surveyTransport = transportTo(kNode, service_.port());
    // The expected digest is computed from the test's own object, so the survey tests do not
    // depend on the deployment's real one.
    deps.surveyDigest = sha256Hex(testObject('a'));
    deps.testDomains = {"test.vesk.example"};
    deps.surveyLimitMs = surveyLimitMs;
    return std::make_unique<QualityIo>(std::move(deps));
  }

  // The ticket and network are the constants that the test compares with, and the one hint must
  // come out joined as "edge-1/vless".
  std::string catalogBody() const {
    return R"({"ticket":")" + kTicket + R"(","network":")" + kNetwork +
           R"(","nodes":[{"id":"edge-1","host":")" + kNode +
           R"(","routes":["aaaaaaaaaaaaaaaaaaaaaaaa"]}],"hints":[{"node":"edge-1","tech":"vless"}]})";
  }

  std::shared_ptr<OptionsSpy> spy_ = std::make_shared<OptionsSpy>();
  test::MemoryPrefs prefs_;
};

// The second field is what the catalog request carries as transport=wifi.
QualityLink wifi() {
  return QualityLink{"wlan0", "wifi", "0123456789abcdef01234567", "wlan0", true};
}

TEST_F(QualityIoNetTest, CatalogSignedOutAndSignedIn) {
  service_.route("GET", "/v1/auto/quality/catalog", Reply{.body = catalogBody()});
  // A separate path serves signed-in callers; both give the same body, so the requests alone show
  // which one was taken.
  service_.route("GET", "/v1/auto/quality/catalog/session", Reply{.body = catalogBody()});
  service_.start();
  auto quality = io();

  auto guest = blockOn(quality->catalog(wifi(), std::nullopt, {}));
  ASSERT_TRUE(guest);
  EXPECT_EQ(guest->ticket, kTicket);
  EXPECT_EQ(guest->network, kNetwork);
  EXPECT_EQ(guest->hints, std::vector<std::string>{"edge-1/vless"});
  // The spy starts out empty too, so this check gains its weight from the 42 below, which shows
  // that the spy does see requests.
  EXPECT_EQ(spy_->accountId, std::nullopt);

  auto mine = blockOn(quality->catalog(wifi(), QualitySession{42, "tok-1"}, {}));
  ASSERT_TRUE(mine);
  EXPECT_EQ(spy_->accountId, 42);

  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/auto/quality/catalog");
  EXPECT_EQ(requests[0].query, "transport=wifi");
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[1].path, "/v1/auto/quality/catalog/session");
  EXPECT_EQ(requests[1].query, "transport=wifi");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok-1");
}

TEST_F(QualityIoNetTest, CatalogOtherStatusOrBadBodyIsNone) {
  // The counter lives in the closure and picks the answer by request: a redirect, a server error,
  // then a 200 whose body is no valid catalog. All three must give nullopt rather than throw.
  service_.route("GET", "/v1/auto/quality/catalog", [n = 0](const auto&) mutable {
    switch (n++) {
      case 0:
        return Reply{.status = 302, .headers = {{"Location", "/v1/elsewhere"}}};
      case 1:
        return Reply{.status = 500, .body = "{}"};
      default:
        return Reply{.body = R"({"ticket":"short"})"};
    }
  });
  service_.start();
  auto quality = io();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(blockOn(quality->catalog(wifi(), std::nullopt, {})), std::nullopt);
  EXPECT_EQ(service_.requestCount(), 3u);  // the redirect was not followed
}

TEST_F(QualityIoNetTest, CatalogTransportFailureThrows) {
  service_.start();
  auto quality = io();
  CancelSource cancel;
  // Cancelled before the call is made, so it ends without an answer. That is thrown as HttpError,
  // whereas an unwanted status gives nullopt.
  cancel.cancel();
  EXPECT_THROW(blockOn(quality->catalog(wifi(), std::nullopt, cancel.token())), net::HttpError);
}

TEST_F(QualityIoNetTest, SubmitIsTrueOnlyFor204) {
  int status = 204;
  // Captures status by reference, so the assignment further down changes the answer of the running
  // service.
  service_.route("POST", "/v1/auto/quality/samples",
                 [&status](const auto&) { return Reply{.status = status}; });
  service_.start();
  auto quality = io();
  // array() keeps the outer list an array, while the inner list of key and value pairs becomes an
  // object. The ordered type keeps the keys as written, which the comparison of the body below
  // depends on.
  nlohmann::ordered_json samples = nlohmann::ordered_json::array({{{"node", "edge-1"},
                                                                   {"tech", "https"},
                                                                   {"ok", true},
                                                                   {"ms", 40},
                                                                   {"bytes", 32768},
                                                                   {"transfer_ms", 9}}});
  EXPECT_TRUE(blockOn(quality->submit(kTicket, samples, {})));
  // Success in HTTP terms, yet submit() takes only 204 as accepted.
  status = 200;
  EXPECT_FALSE(blockOn(quality->submit(kTicket, samples, {})));

  auto sent = service_.requests().front();
  EXPECT_EQ(sent.header("Authorization"), std::nullopt);
  EXPECT_EQ(
      sent.body,
      R"({"ticket":")" + kTicket +
          R"(","samples":[{"node":"edge-1","tech":"https","ok":true,"ms":40,"bytes":32768,"transfer_ms":9}]})");
}

TEST_F(QualityIoNetTest, StoredStateRoundTripAndUnreadable) {
  auto quality = io();
  // With nothing stored yet, load() gives an empty object. The service is not started in this
  // test, as only the store is used.
  EXPECT_EQ(blockOn(quality->load()), nlohmann::ordered_json::object());
  nlohmann::ordered_json state = {
      {"networks", nlohmann::ordered_json::object()}, {"day", "2026-12-17"}, {"fixed", 2}};
  blockOn(quality->save(state));
  EXPECT_EQ(prefs_.getString("vesk_auto_quality_v1"),
            R"({"networks":{},"day":"2026-12-17","fixed":2})");
  EXPECT_EQ(blockOn(quality->load()), state);

  // Valid JSON that is not an object must throw just as broken text does, so that unreadable state
  // is not mistaken for the empty state of a first run.
  prefs_.setString("vesk_auto_quality_v1", "[1,2]");
  EXPECT_ANY_THROW(blockOn(quality->load()));
  prefs_.setString("vesk_auto_quality_v1", "{not json");
  EXPECT_ANY_THROW(blockOn(quality->load()));
  // A failed write has to reach the caller of save() instead of being swallowed.
  prefs_.fail_writes = true;
  EXPECT_ANY_THROW(blockOn(quality->save(state)));
}

// --- The survey.

struct SurveyCase {
  std::string name;
  Reply reply;
  bool ok;
};

class SurveyTest : public QualityIoNetTest, public ::testing::WithParamInterface<SurveyCase> {};

TEST_P(SurveyTest, AcceptsOnlyTheExactTestObject) {
  service_.route("GET", "/.well-known/vesk-quality-v1", GetParam().reply);
  service_.start();
  auto quality = io();
  SurveyResult r = blockOn(quality->survey(kNode, {}));
  EXPECT_EQ(r.ok, GetParam().ok);
  // A failed survey reports no bytes and no transfer time even if the body came through:
  // WrongDigest delivers all 32768 bytes and still counts 0. Its ms may be 0, while a good result
  // has at least 1.
  if (r.ok) {
    EXPECT_EQ(r.bytes, 32768);
    EXPECT_GE(r.ms, 1);
    EXPECT_LE(r.ms, 15000);
    EXPECT_GE(r.transferMs, 1);
  } else {
    EXPECT_EQ(r.bytes, 0);
    EXPECT_EQ(r.transferMs, 0);
    EXPECT_GE(r.ms, 0);
  }
  // ASSERT, because front() on an empty list would be undefined.
  ASSERT_EQ(service_.requestCount(), 1u);  // never a second request (redirects included)
  auto request = service_.requests().front();
  // The connection goes to loopback, but the TLS handshake must still name the node.
  EXPECT_EQ(request.sni, kNode);
  // Asks for the object uncompressed, as its size and digest are checked byte for byte.
  EXPECT_EQ(request.header("accept-encoding"), "identity");
  EXPECT_EQ(request.header("cache-control"), "no-cache");
}

// Each bad reply breaks one condition. Declared32769 is one byte too long; Chunked40000 adds 7232
// bytes without announcing a length, so the excess shows only while reading; ShortChunked has
// 32767 bytes. WrongDigest has the right size, and Status404 even the right body. The redirect
// points to its own path, so following it would show up as a second request.
INSTANTIATE_TEST_SUITE_P(
    Replies, SurveyTest,
    ::testing::Values(
        SurveyCase{"GoodObject", Reply{.body = testObject('a')}, true},
        SurveyCase{"GoodObjectChunked", Reply{.body = testObject('a'), .chunked = true}, true},
        SurveyCase{"Declared32769", Reply{.body = testObject('a') + "x"}, false},
        SurveyCase{
            "Chunked40000",
            Reply{.body = testObject('a') + std::string(40000 - 32768, 'x'), .chunked = true},
            false},
        SurveyCase{"ShortChunked", Reply{.body = testObject('a').substr(1), .chunked = true},
                   false},
        SurveyCase{"WrongDigest", Reply{.body = testObject('b')}, false},
        SurveyCase{"Status404", Reply{.status = 404, .body = testObject('a')}, false},
        SurveyCase{"RedirectNotFollowed",
                   Reply{.status = 302, .headers = {{"Location", "/.well-known/vesk-quality-v1"}}},
                   false}),
    [](const auto& info) { return info.param.name; });

TEST_F(QualityIoNetTest, SurveyStallEndsAtItsLimit) {
  service_.route("GET", "/.well-known/vesk-quality-v1", Reply{.action = Reply::Action::hang});
  service_.start();
  auto quality = io(/*surveyLimitMs=*/300);
  SurveyResult r = blockOn(quality->survey(kNode, {}));
  EXPECT_FALSE(r.ok);
  // The upper bound leaves room for a slow machine and is still far below the default of 8000,
  // which shows that the limit passed in was used.
  EXPECT_GE(r.ms, 300);
  EXPECT_LT(r.ms, 3000);
  service_.releaseHangs();
}

TEST_F(QualityIoNetTest, SurveyCancelEndsAtOnce) {
  service_.route("GET", "/.well-known/vesk-quality-v1", Reply{.action = Reply::Action::hang});
  service_.start();
  auto quality = io();
  CancelSource cancel;
  // Started with launch() and not blockOn(), since the test has to cancel while the survey is
  // still running.
  auto done = launch(quality->survey(kNode, cancel.token()));
  // The transport runs on the main loop, so the loop turns until the request is there.
  while (service_.requestCount() < 1) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  // The request has arrived by now, so this breaks off a transfer in progress rather than one that
  // never began.
  cancel.cancel();
  while (!done.isCompleted()) g_main_context_iteration(nullptr, TRUE);
  // A cancelled survey returns a result that is not ok, where a cancelled catalog throws. Less
  // than 8000 ms shows that it was the cancel that ended it and not the limit.
  EXPECT_FALSE(done.peek()->ok);
  EXPECT_LT(done.peek()->ms, 8000);
  service_.releaseHangs();
}

TEST_F(QualityIoNetTest, SurveyIgnoresProxyFromEnvironment) {
  service_.route("GET", "/.well-known/vesk-quality-v1", Reply{.body = testObject('a')});
  service_.start();
  // Nothing listens on this port, so a survey that went through the proxy would fail. The
  // variables are set before io() builds the object.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(test::closedPort());
  setenv("https_proxy", proxy.c_str(), 1);
  setenv("HTTPS_PROXY", proxy.c_str(), 1);
  setenv("all_proxy", proxy.c_str(), 1);
  auto quality = io();
  EXPECT_TRUE(blockOn(quality->survey(kNode, {})).ok);
}

TEST_F(QualityIoNetTest, SurveyVerifiesTheCertificate) {
  service_.route("GET", "/.well-known/vesk-quality-v1", Reply{.body = testObject('a')});
  service_.start();
  QualityIo::Deps deps;
  // Written by hand instead of through transportTo(), so the connection reaches the service
  // without the trust settings of the fixture.
  deps.surveyTransport.connectTo = {{kNode, 0, "127.0.0.1", service_.port()}};  // system trust only
  deps.surveyDigest = sha256Hex(testObject('a'));
  QualityIo quality(std::move(deps));
  EXPECT_FALSE(blockOn(quality.survey(kNode, {})).ok);
  // The route would serve the right object, but no HTTP request may reach the service.
  EXPECT_EQ(service_.requestCount(), 0u);
}

// Pins the defaults that other tests build on: the probe tests step the clock to exactly 20,000,
// and the cancel test compares with 8000.
TEST(QualityIoDefaults, LimitsAndDeploymentDigest) {
  QualityIo::Deps deps;
  EXPECT_EQ(deps.surveyLimitMs, 8000);
  EXPECT_EQ(deps.surveyConnectMs, 4000);
  EXPECT_EQ(deps.probeLimitMs, 20000);
  // Ties the shared test constant to the literal key that the stored-state test uses.
  EXPECT_STREQ(stored::kQualityState, "vesk_auto_quality_v1");
}

// The four result values are ok, ms, bytes and transfer time. The tech is not among them:
// surveySample() adds "https" itself.
TEST(SurveySample, KeysInOrder) {
  EXPECT_EQ(surveySample("edge-1", SurveyResult{true, 12, 32768, 3}).dump(),
            R"({"node":"edge-1","tech":"https","ok":true,"ms":12,"bytes":32768,"transfer_ms":3})");
}

}  // namespace
}  // namespace vesk
