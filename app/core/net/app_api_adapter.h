// The transport of the API client and its probe client: it picks, per attempt, the service
// tunnel's proxy rule, a plain direct connection, or a front connection with the origin
// certificate check, and ends a targeted request at its deadline.
#pragma once

#include <memory>

#include "core/async/scheduler.h"
#include "core/net/http_transport.h"
#include "core/net/http_adapter.h"
#include "core/net/http_client.h"

namespace vesk {
class ServiceTunnel;
}

namespace vesk::net {

class AppApiAdapter final : public HttpAdapter {
 public:
  // `base` gives every direct and front connection its trust store and connect-to map
  // (tests); the tunnel-aware client is the tunnel's own.
  AppApiAdapter(ServiceTunnel& tunnel, Scheduler& scheduler, const TransportConfig& base = {});
  ~AppApiAdapter() override;
  AppApiAdapter(const AppApiAdapter&) = delete;
  AppApiAdapter& operator=(const AppApiAdapter&) = delete;

  Task<HttpResponse> fetch(HttpRequest request) override;
  // Closes the three inner transports, then the tunnel-aware one: open requests are cut.
  void close() override;

 private:
  Task<HttpResponse> send(HttpRequest request);

  Scheduler& scheduler_;
  std::shared_ptr<HttpClient> tunnelAware_;
  std::shared_ptr<HttpClient> front_;
  // Direct requests never share a pool with the others.
  std::shared_ptr<HttpClient> directFront_;
  std::shared_ptr<HttpClient> direct_;
};

}  // namespace vesk::net
