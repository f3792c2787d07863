// The API client over real TLS on loopback: the fake service presents a certificate per SNI
// name, and the client reaches it through the transport's connect-to seam, so the origin
// check runs inside real handshakes.
#include <gtest/gtest.h>

#include "app/api_fakes.h"
#include "app/fake_service_fixture.h"
#include "app/memory_prefs.h"
#include "core/async/block_on.h"
#include "core/net/api_options.h"
#include "core/net/app_api_adapter.h"
#include "core/net/app_api_client.h"
#include "core/net/front_client.h"
#include "core/net/service_tunnel.h"
#include "support/fake_service.h"
#include "support/test_pki.h"
#include "vesk/deployment.h"

namespace vesk::net {
namespace {

using test::closedPort;
using test::Outcome;
using testing::LeafSpec;
using testing::Reply;

// Checks which host the API client picks, which origins the front client accepts and how the
// adapter treats connections, deadlines and redirects. Each test calls start() first: it gives
// every host a certificate, starts the service and then fills the transport settings and the
// tunnel that client() and the adapter use. Names resolve to loopback through those settings, and
// the service's request log, with SNI and connection number, is the evidence for what was really
// sent.
const std::string P(deployment::kApiHost);
const std::string A(deployment::kFrontAHost);
const std::string B(deployment::kFrontBHost);
const std::string kHealthBody = test::kHealthy;

class ApiClientNetTest : public test::FakeServiceTest {
 protected:
  // The tag ends up in the folder name, as in /tmp/vesk-apiclient-XXXXXX.
  ApiClientNetTest() : FakeServiceTest("apiclient") {}
  void TearDown() override {
    // Cleared so that an auth port set by one test does not carry over into the next.
    setApiAuthPort(nullptr);
    FakeServiceTest::TearDown();
  }

  // Front B always carries its origin marker; front A only when asked.
  void start(bool frontAMarked, bool primaryUp = true) {
    service_.addHost(P, LeafSpec{.dnsNames = {P}});
    std::vector<std::string> aNames{A};
    if (frontAMarked) aNames.push_back(std::string(deployment::kFrontAOrigin));
    service_.addHost(A, LeafSpec{.dnsNames = aNames});
    service_.addHost(B, LeafSpec{.dnsNames = {B, std::string(deployment::kFrontBOrigin)}});
    service_.route("GET", "/v1/version", Reply{.body = kHealthBody});
    service_.start();
    config_.caFile = caFile_.string();
    // Filled after service_.start(), when the service's port can be read. A primary that is down
    // points at a loopback port without a listener, so connecting is refused at once and the test
    // need not wait for a timeout.
    config_.connectTo = {{P, 0, "127.0.0.1", primaryUp ? service_.port() : closedPort()},
                         {A, 0, "127.0.0.1", service_.port()},
                         {B, 0, "127.0.0.1", service_.port()}};
    ServiceTunnel::Deps deps;
    deps.prefs = &prefs_;
    deps.scheduler = &MainLoopScheduler::instance();
    deps.transport = config_;
    tunnel_ = std::make_unique<ServiceTunnel>(std::move(deps));
  }

  // Call start() first, as the settings and the tunnel come from there. A given probe adapter
  // takes over the version probes alone; ordinary requests still go over real TLS to the service.
  std::unique_ptr<AppApiClient> client(std::shared_ptr<HttpAdapter> probeAdapter = nullptr) {
    ApiClientConfig config;
    config.transport = config_;
    config.tunnel = tunnel_.get();
    config.probeAdapter = std::move(probeAdapter);
    return std::make_unique<AppApiClient>(std::move(config));
  }

  // Names in order of arrival, repeats included, so comparing the whole list also checks how many
  // requests came. An attempt that ended in the handshake leaves no entry.
  std::vector<std::string> snisOf(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : service_.requests()) {
      if (r.path == path) out.push_back(r.sni);
    }
    return out;
  }

  TransportConfig config_;
  test::MemoryPrefs prefs_;
  // Declared after `prefs_`, which it points to, so it is destroyed before it.
  std::unique_ptr<ServiceTunnel> tunnel_;
};

TEST_F(ApiClientNetTest, WithThePrimaryDownFrontAWinsAndCarriesTheRequest) {
  start(/*frontAMarked=*/true, /*primaryUp=*/false);
  service_.route("GET", "/v1/account", Reply{.body = "account"});
  auto api = client();

  HttpResponse response = blockOn(api->client()->send(HttpRequest{.url = "/account"}));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "account");
  // The primary's probe met the closed port, so only front A's reached the service, and front B
  // was not asked.
  EXPECT_EQ(snisOf("/v1/version"), std::vector<std::string>{A});
  EXPECT_EQ(snisOf("/v1/account"), std::vector<std::string>{A});
}

TEST_F(ApiClientNetTest, FrontWithoutMarkerGetsNoRequestByteAndThePostGoesToTheOtherHost) {
  start(/*frontAMarked=*/false, /*primaryUp=*/false);
  service_.route("POST", "/v1/reports", Reply{.status = 201});
  // The probes say front A is up, so the POST is first sent there.
  auto probes = std::make_shared<test::ScriptedAdapter>(
      MainLoopScheduler::instance(), [](const HttpRequest& r) {
        auto host = Url::parse(r.url)->host;
        if (host == A || host == B) return Outcome::ok(test::kHealthy);
        // Reached for the primary, which therefore loses each round of probes.
        return Outcome::fail(HttpErrorKind::connectionError);
      });
  auto api = client(probes);

  HttpRequest post{.method = "POST", .url = "/reports", .body = "{}"};
  HttpResponse response = blockOn(api->client()->send(std::move(post)));
  EXPECT_EQ(response.status, 201);
  // Two rounds: the primary fails and front A wins, then A's certificate turns out to lack the
  // marker. The second round tries the primary again, leaves A out and settles on B, which takes
  // the POST.
  EXPECT_EQ(probes->hosts(), (std::vector<std::string>{P, A, P, B}));
  EXPECT_EQ(snisOf("/v1/reports"), std::vector<std::string>{B});
  // Probes are scripted and do not reach the service, so any entry under front A's name would be
  // the POST itself.
  for (const auto& r : service_.requests()) EXPECT_NE(r.sni, A) << r.path;
}

TEST_F(ApiClientNetTest, FrontClientRefusesWhatTheOriginRuleDoesNotAllow) {
  start(/*frontAMarked=*/false);
  struct Case {
    std::string url;
    const char* message;
  };
  // The first three break the origin rule by scheme, by host and by port. The last has an
  // acceptable address but front A was started without its marker, so only the certificate check
  // can refuse it.
  const Case cases[] = {
      {"http://" + A + "/v1/version", kUnrecognizedOrigin},
      {"https://" + P + "/v1/version", kUnrecognizedOrigin},
      {"https://" + B + ":8443/v1/version", kUnrecognizedOrigin},
      {"https://" + A + "/v1/version", kMissingMarker},
  };
  auto front = reserveApiHttpClient(config_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpError error = failureOf(front->adapter().fetch(HttpRequest{.url = c.url}));
    EXPECT_EQ(error.kind(), HttpErrorKind::connectionError);
    EXPECT_TRUE(error.tlsHandshake());
    EXPECT_STREQ(error.what(), c.message);
  }
  HttpRequest viaProxy{.url = "https://" + B + "/v1/version"};
  // Front B is marked and its address is allowed, so the proxy is the only thing left to refuse;
  // the DIRECT fallback in the list does not rescue the request.
  viaProxy.proxy = "PROXY 127.0.0.1:9; DIRECT";
  EXPECT_STREQ(failureOf(front->adapter().fetch(viaProxy)).what(), kUnrecognizedOrigin);
  // Checked before the accepted request below, while the log must still be empty after five
  // refusals.
  EXPECT_EQ(service_.requestCount(), 0u);

  // The same address without the proxy succeeds, which shows that the refusal above was due to the
  // proxy.
  HttpResponse marked =
      blockOn(front->adapter().fetch(HttpRequest{.url = "https://" + B + "/v1/version"}));
  EXPECT_EQ(marked.status, 200);
}

TEST_F(ApiClientNetTest, TransportChoices) {
  start(/*frontAMarked=*/true);
  service_.route("GET", "/v1/slow", Reply{.action = Reply::Action::hang});
  service_.route("GET", "/v1/moved",
                 Reply{.status = 302, .headers = {{"Location", "https://" + B + "/v1/version"}}});
  service_.route("*", "/v1/subscription/auto/container/connect", Reply{.body = "{}"});
  service_.route("GET", "/v1/account", Reply{.body = "{}"});
  // Used directly, without AppApiClient, so each request goes to the host written in its address
  // and no probe or change of host blurs the result.
  AppApiAdapter adapter(*tunnel_, MainLoopScheduler::instance(), config_);

  // The deadline cuts the attempt as a receive timeout.
  HttpRequest slow{.url = "https://" + P + "/v1/slow"};
  // The deadline is a point in time on the scheduler's clock, not a duration: 300 ms from now.
  slow.options.set(kVeskApiDeadline, MainLoopScheduler::instance().nowMs() + 300);
  HttpError cut = failureOf(adapter.fetch(slow));
  EXPECT_EQ(cut.kind(), HttpErrorKind::receiveTimeout);
  service_.releaseHangs();

  // A front never follows a redirect.
  HttpRequest moved{.url = "https://" + B + "/v1/moved", .followRedirects = true};
  // The request asks for redirects to be followed and the target would answer 200, so a 302 shows
  // that the front overrides the flag.
  EXPECT_EQ(blockOn(adapter.fetch(moved)).status, 302);

  // Provider checks go on fresh connections; ordinary requests reuse theirs.
  const std::string check =
      "https://" + P + "/v1/subscription/auto/container/connect?directProviderCheck=1";
  // The two kinds alternate on one host, so an idle connection is there for the second check to
  // pick up, and the ordinary one has to survive a check in between.
  for (int i = 0; i < 2; ++i) {
    blockOn(adapter.fetch(HttpRequest{.method = "POST", .url = check, .body = "{}"}));
    blockOn(adapter.fetch(HttpRequest{.url = "https://" + P + "/v1/account"}));
  }
  std::vector<int> checks, ordinary;
  for (const auto& r : service_.requests()) {
    if (r.path == "/v1/subscription/auto/container/connect") checks.push_back(r.connection);
    if (r.path == "/v1/account") ordinary.push_back(r.connection);
  }
  // These stop the test if a request is missing, before the lists are indexed below.
  ASSERT_EQ(checks.size(), 2u);
  ASSERT_EQ(ordinary.size(), 2u);
  EXPECT_NE(checks[0], checks[1]);
  EXPECT_EQ(ordinary[0], ordinary[1]);
}

}  // namespace
}  // namespace vesk::net
