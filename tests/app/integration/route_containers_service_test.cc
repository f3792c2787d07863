// The route containers against the fake service over real TLS on loopback: the snapshot fetch,
// a connection with its ticket, and the telemetry journal's upload.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/fake_service_fixture.h"
#include "app/memory_prefs.h"
#include "app/route_containers_fixture.h"
#include "core/async/block_on.h"
#include "core/net/http_transport.h"
#include "core/net/http_client.h"
#include "features/android_auto/connection/route_containers.h"

namespace vesk {
namespace {

using nlohmann::json;
using testing::Reply;

// A single test takes one signed-in account through a session: the network is set, the snapshot
// fetched, a connection made, and a telemetry frame observed against that connection. The fixture
// hands its own prefs to the object under test and then polls them, which is how the test learns
// that the background upload has finished. The requests recorded by the service are checked last,
// by position, so an extra request on the way would break the count.
const std::string kApi = "api.containers.test";

class ContainersServiceTest : public test::FakeServiceTest {
 protected:
  ContainersServiceTest() : FakeServiceTest("containers") {}

  void SetUp() override {
    FakeServiceTest::SetUp();
    service_.addHost(kApi);
  }

  std::shared_ptr<RouteContainers> containers() {
    net::ClientDefaults defaults;
    defaults.baseUrl = "https://" + kApi + "/v1";
    auto client = net::HttpClient::create(
        std::make_shared<net::HttpTransport>(transportTo(kApi, service_.port())), defaults);
    RouteContainers::Deps deps;
    deps.api = client;
    // This is a plain pointer, so prefs_ has to outlive the object; as a fixture member it does,
    // since the test holds the object in a local.
    deps.prefs = &prefs_;
    return RouteContainers::create(std::move(deps));
  }

  test::MemoryPrefs prefs_;
  // The 5 comes back in the journal's key prefix "dovi_engine_5_", so the two change together.
  AuthAuthenticated auth_ = test::signedIn(5);
};

TEST_F(ContainersServiceTest, FetchConnectAndTelemetry) {
  json snapshot = test::snapshotDoc();
  snapshot["networkCountry"] = "DE";
  service_.route("POST", "/v1/subscription/auto/container",
                 Reply{.headers = {{"Content-Type", "application/json"}}, .body = snapshot.dump()});
  // The outbound's tag and the key under veskRoutes must both be "t1": connect() is expected to
  // return tags that map "t1" to kR1.
  json profile = {
      {"outbounds", {{{"tag", "t1"}}}},
      {"meta",
       {{"veskRouteRevision", test::kRev}, {"veskRoutes", {{"t1", {{"routeId", test::kR1}}}}}}}};
  json connected = {{"profile", profile},
                    {"ticket", "tk-9"},
                    {"failureReceipt", "rc-9"},
                    {"attemptIssuedAt", 1700000000}};
  service_.route("POST", "/v1/subscription/auto/container/connect",
                 Reply{.body = connected.dump()});
  service_.route("POST", "/v1/subscription/auto/container/engine", Reply{.status = 204});
  service_.start();

  auto c = containers();
  blockOn(c->setNetwork(auth_, test::link("0123456789abcdef01234567")));
  EXPECT_EQ(blockOn(c->getSnapshot(auth_)), nullptr);
  ASSERT_NE(c->snapshot(), nullptr);
  EXPECT_EQ(c->snapshot()->containerId(), "c-1");
  EXPECT_EQ(c->networkCountry(), "DE");

  auto connection = blockOn(c->connect(auth_));
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->ticket, "tk-9");
  EXPECT_EQ(connection->tags.at("t1"), test::kR1);

  json frame = {{"epoch", "ep-9"}, {"routeRevision", test::kRev}, {"nativeTime", 1000}};
  blockOn(c->engineTelemetry().observe(auth_, *connection, frame, true));
  // The upload runs on its own, on this loop; run it until it has taken the entry.
  for (int i = 0; i < 2000 && !prefs_.keysWithPrefix("dovi_engine_5_").empty(); ++i) {
    g_main_context_iteration(nullptr, TRUE);
  }
  // An empty prefix would also be seen if nothing had been journalled; the count of three requests
  // below rules that out.
  EXPECT_TRUE(prefs_.keysWithPrefix("dovi_engine_5_").empty());

  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/v1/subscription/auto/container");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + auth_.accessToken);
  // "containers-v1," is 14 characters long, and value_or turns an absent header into a plain
  // mismatch.
  EXPECT_EQ(requests[0].header("X-VESK-Auto-Capabilities").value_or("").substr(0, 14),
            "containers-v1,");
  EXPECT_EQ(json::parse(requests[1].body)["mode"], "auto");
  const auto& upload = requests.back();
  EXPECT_EQ(upload.path, "/v1/subscription/auto/container/engine");
  auto body = json::parse(upload.body);
  // The frame's epoch arrives as "engine", and the receipt is the failureReceipt from the connect
  // reply.
  EXPECT_EQ(body["engine"], "ep-9");
  EXPECT_EQ(body["receipt"], "rc-9");
  EXPECT_TRUE(body["presence"].contains("at"));
}

}  // namespace
}  // namespace vesk
