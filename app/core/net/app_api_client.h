// The app's one API client: the interface language on every request, the origin selection,
// the service-tunnel fallback and the 401 refresh, over a transport that picks the tunnel, a
// direct connection or a checked front connection per request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/async/scheduler.h"
#include "core/net/http_transport.h"
#include "core/net/http_client.h"

namespace vesk {
class ServiceTunnel;
}

namespace vesk::net {

class ApiOrigins;

struct ApiClientConfig {
  // Trust store and connect-to map for every direct and front connection (tests).
  TransportConfig transport;
  // Null: the main loop.
  Scheduler* scheduler = nullptr;
  // Null: ServiceTunnel::instance().
  ServiceTunnel* tunnel = nullptr;
  // Empty: apiHosts(). With fewer than two hosts no origin selection is installed.
  std::vector<std::string> hosts;
  // Test seams: carry the requests of the shared client and of the probe client.
  std::shared_ptr<HttpAdapter> adapter;
  std::shared_ptr<HttpAdapter> probeAdapter;
};

class AppApiClient {
 public:
  explicit AppApiClient(ApiClientConfig config = {});
  // Closes the probe client (open probes are cut); the shared client stays open.
  ~AppApiClient();
  AppApiClient(const AppApiClient&) = delete;
  AppApiClient& operator=(const AppApiClient&) = delete;

  const std::shared_ptr<HttpClient>& client() const { return client_; }
  // Null when no origin selection is installed.
  const std::shared_ptr<HttpClient>& probeClient() const { return probe_; }
  ApiOrigins* origins() const { return origins_.get(); }

 private:
  std::shared_ptr<HttpClient> client_;
  std::shared_ptr<HttpClient> probe_;
  std::shared_ptr<ApiOrigins> origins_;
};

// The shared client, built on first read and kept for the run. Main loop only.
std::shared_ptr<HttpClient> appApiClientProvider();

// Makes `client` the app's (not owned; it must outlive its use); nullptr goes back to the
// built one.
void overrideAppApiClient(AppApiClient* client);

}  // namespace vesk::net
