// The app's profile API as its provider builds it: over the app's API client, the app's
// measurements and the app's load learning, each put in place as the app reads it. The
// measurements run on a stand-in for the system and the service; the API client's transport
// answers what the test scripts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/api_fakes.h"
#include "app/memory_prefs.h"
#include "app/tunnel_without_engine.h"
#include "common/hash.h"
#include "core/async/completer.h"
#include "core/async/scheduler.h"
#include "core/net/app_api_client.h"
#include "core/net/service_tunnel.h"
#include "features/android_auto/adaptive/adaptive_measurements.h"
#include "features/android_auto/adaptive/load_learning.h"
#include "features/android_auto/connection/auto_profile_api.h"
#include "support/main_loop.h"
#include "vesk/deployment.h"

namespace vesk {
namespace {

using Json = nlohmann::ordered_json;

const QualityLink kWifi{"wlan0", "wifi", "0123456789abcdef01234567", "wlan0", true};
const std::string kNet = "0123456789abcdef0123456789abcdef";
const std::string kBest = std::string(24, 'a');
// One route, a vless outbound that the catalog's node measures.
const std::string kProfile =
    R"({"outbounds":[{"tag":"va","protocol":"vless","settings":{"vnext":[{"address":"va.example","port":443}]}}]})";

// The system and the service as the measurements see them.
class StandInIo : public QualityIo {
 public:
  Json stored = Json::object();
  std::vector<std::vector<std::string>> probed;
  std::vector<Json> submitted;

  Task<QualityLink> link() override { co_return kWifi; }
  Task<std::optional<QualityCatalog>> catalog(QualityLink, std::optional<QualitySession>,
                                              CancelToken) override {
    co_return QualityCatalog{"AbCdEfGhIjKlMnOpQrStUvWxYz012_-9",
                             kNet,
                             {{"a", "a.test.vesk.example", {qualityId("va.example")}}},
                             {}};
  }
  Task<SurveyResult> survey(std::string, CancelToken) override {
    co_return SurveyResult{true, 40, 32768, 10};
  }
  Task<bool> submit(std::string, Json samples, CancelToken) override {
    submitted.push_back(std::move(samples));
    co_return true;
  }
  Task<Json> load() override { co_return stored; }
  Task<void> save(Json state) override {
    stored = std::move(state);
    co_return;
  }
  Task<std::vector<ProbeRow>> probes(std::string, std::vector<std::string> tags) override {
    probed.push_back(std::move(tags));
    co_return std::vector<ProbeRow>{};
  }
  Task<void> cancelProbes() override { co_return; }
};

class AutoProfileWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    setApiAuthPort(&auth_);
    net::ApiClientConfig config;
    config.scheduler = &clock_;
    config.tunnel = &tunnel_;
    config.hosts = {std::string(deployment::kApiHost)};
    config.adapter = adapter_;
    client_ = std::make_unique<net::AppApiClient>(std::move(config));
    net::overrideAppApiClient(client_.get());

    // A measured history on this network in which one route has two good results.
    const std::string network = qualityId("7/wifi/" + kWifi.linkId + "/" + kNet);
    io_->stored = {
        {"networks",
         {{network,
           {{"history",
             {{kBest,
               {{"at", clock_.wallMs()}, {"tech", "vless"}, {"hits", 2}, {"score", 90}}}}}}}}}};
    measurements_ = AdaptiveMeasurements::create(io_, &clock_);
    measurements_->session(QualitySession{7, "aaa.bbb.ccc"});
    measurements_->foreground(true);
    overrideAdaptiveProvider(measurements_);

    LoadLearning::Ports learning;
    learning.api = client_->client();
    learning.prefs = &prefs_;
    learning.scheduler = &clock_;
    overrideLoadLearningProvider(std::make_shared<LoadLearning>(std::move(learning)));
  }

  void TearDown() override {
    overrideLoadLearningProvider(nullptr);
    overrideAdaptiveProvider(nullptr);
    net::overrideAppApiClient(nullptr);
    client_.reset();
    setApiAuthPort(nullptr);
  }

  // The profile as the app fetches it, run to its end.
  void fetch() {
    AuthAuthenticated user;
    user.account.accountId = 7;
    user.accessToken = "aaa.bbb.ccc";
    auto done = launch(autoProfileApiProvider()->get(user));
    // The provider's own waits run on the main loop, the client's on the virtual clock.
    test::runUntil([&] {
      clock_.runPending();
      return done.isCompleted();
    });
    ASSERT_TRUE(done.isCompleted());
    done.peek();
  }

  VirtualScheduler clock_;
  test::MemoryPrefs prefs_;
  ServiceTunnel tunnel_{test::tunnelWithoutEngine(&prefs_, &clock_)};
  test::FakeAuth auth_;
  std::shared_ptr<test::ScriptedAdapter> adapter_ = std::make_shared<test::ScriptedAdapter>(
      clock_, [](const net::HttpRequest&) { return test::Outcome::ok(kProfile); });
  std::unique_ptr<net::AppApiClient> client_;
  std::shared_ptr<StandInIo> io_ = std::make_shared<StandInIo>();
  std::shared_ptr<AdaptiveMeasurements> measurements_;
};

// The request carries the measurements' preferred route.
TEST_F(AutoProfileWiring, TheRequestNamesTheMeasuredPreferredRoute) {
  fetch();
  ASSERT_EQ(adapter_->log.size(), 1u);
  const net::HttpRequest& sent = adapter_->log[0].request;
  EXPECT_EQ(sent.headers.get("X-VESK-Preferred-Route"), kBest);
}

// Each new profile reaches the measurements, whose next round measures its route and charges
// the day's allowance for it.
TEST_F(AutoProfileWiring, TheNewProfileGivesTheMeasurementsItsRoutes) {
  fetch();
  auto round = launch(measurements_->tick());
  clock_.runPending();
  ASSERT_TRUE(round.isCompleted());
  EXPECT_EQ(io_->probed, (std::vector<std::vector<std::string>>{{"va"}}));
  // One route and one survey of the single node.
  EXPECT_EQ(io_->stored["fixed"], 2);
}

}  // namespace
}  // namespace vesk
