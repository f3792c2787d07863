// The fake service as the update's two sites: the download host and its mirror are two names
// of one server over real TLS on loopback, and every client a test makes reaches both through
// the connect-to seam.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/fake_service_fixture.h"
#include "core/net/http_transport.h"
#include "core/net/http_client.h"
#include "features/update/update_check.h"

namespace vesk::test {

inline constexpr const char* kDownloadHost = "download.vesk.test";
inline constexpr const char* kMirrorHost = "mirror.vesk.test";
inline const update::UpdateSites kSites{"https://download.vesk.test/dovi/",
                                        "https://mirror.vesk.test/releases"};

class UpdateServiceTest : public FakeServiceTest {
 protected:
  using FakeServiceTest::FakeServiceTest;

  void SetUp() override {
    FakeServiceTest::SetUp();
    service_.addHost(kDownloadHost);
    service_.addHost(kMirrorHost);
    service_.start();
  }

  void TearDown() override {
    for (auto& c : clients_) c->close();
    FakeServiceTest::TearDown();
  }

  // A client of its own that trusts the test's CA alone; closed when the test ends.
  std::shared_ptr<net::HttpClient> client() {
    net::TransportConfig config;
    config.caFile = caFile_.string();
    config.connectTo.push_back({kDownloadHost, 0, "127.0.0.1", service_.port()});
    config.connectTo.push_back({kMirrorHost, 0, "127.0.0.1", service_.port()});
    auto c = net::HttpClient::create(std::make_shared<net::HttpTransport>(config));
    clients_.push_back(c);
    return c;
  }

  // A check of the app at 2.4.0 (build 40) on Linux against both sites, through clients of
  // this service.
  update::UpdateCheckPorts checkPorts() {
    update::UpdateCheckPorts p;
    p.platform = "linux";
    p.version = "2.4.0";
    p.build = "40";
    p.sites = kSites;
    p.makeClient = [this] { return client(); };
    return p;
  }

  // Each request the service saw, as "METHOD host/path".
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const testing::LoggedRequest& r : service_.requests()) {
      out.push_back(r.method + " " + r.sni + r.path);
    }
    return out;
  }

 private:
  std::vector<std::shared_ptr<net::HttpClient>> clients_;
};

}  // namespace vesk::test
