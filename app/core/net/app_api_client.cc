/*
 * Assembles the API client from a transport, default limits and a chain of handlers, and hands out
 * one shared instance. The constructor fills gaps in the config, then adds language, origin
 * selection, tunnel fallback and JWT handling in that order. Origin selection brings a second
 * client with shorter limits for its probes.
 */
#include "core/net/app_api_client.h"

#include "core/i18n/app_lang.h"
#include "core/net/api_hosts.h"
#include "core/net/api_origins.h"
#include "core/net/app_api_adapter.h"
#include "core/net/jwt_auth_interceptor.h"
#include "core/net/service_tunnel.h"
#include "vesk/deployment.h"

namespace vesk::net {

namespace {

AppApiClient* gOverride = nullptr;

// Read on every request, so a language change applies from the next one.
class LanguageHandler final : public HttpHandler {
 public:
  Task<RequestStep> onRequest(HttpClient&, HttpRequest request) override {
    request.headers.set("Accept-Language", std::string(AppLang::current().code()));
    co_return std::move(request);
  }
};

}  // namespace

AppApiClient::AppApiClient(ApiClientConfig config) {
  Scheduler& scheduler = config.scheduler ? *config.scheduler : MainLoopScheduler::instance();
  ServiceTunnel& tunnel = config.tunnel ? *config.tunnel : ServiceTunnel::instance();
  std::vector<std::string> hosts = config.hosts.empty() ? apiHosts() : config.hosts;

  auto transport = config.adapter
                       ? config.adapter
                       : std::make_shared<AppApiAdapter>(tunnel, scheduler, config.transport);
  ClientDefaults defaults;
  defaults.baseUrl = "https://" + std::string(deployment::kApiHost) + "/v1";
  defaults.headers = {{"User-Agent", "Vesk Dovi"}, {"Accept", "application/json"}};
  defaults.limits.connect = milliseconds(15'000);
  defaults.limits.send = milliseconds(15'000);
  defaults.limits.receive = milliseconds(15'000);
  client_ = HttpClient::create(std::move(transport), std::move(defaults));

  client_->addHandler(std::make_shared<LanguageHandler>());
  // With one host there is nothing to choose between, so probe_ and origins_ stay null.
  if (hosts.size() >= 2) {
    auto probeTransport =
        config.probeAdapter ? config.probeAdapter
                            : std::make_shared<AppApiAdapter>(tunnel, scheduler, config.transport);
    ClientDefaults probeDefaults;
    probeDefaults.limits.connect = milliseconds(5'000);
    probeDefaults.limits.receive = milliseconds(5'000);
    probe_ = HttpClient::create(std::move(probeTransport), std::move(probeDefaults));
    // Probes get the tunnel fallback but neither the language nor the JWT handler.
    probe_->addHandler(std::make_shared<TunnelFallbackInterceptor>(tunnel));
    origins_ = std::make_shared<ApiOrigins>(probe_, std::move(hosts), scheduler);
    client_->addHandler(origins_);
  }
  client_->addHandler(std::make_shared<TunnelFallbackInterceptor>(tunnel));
  client_->addHandler(std::make_shared<JwtAuthInterceptor>());
}

AppApiClient::~AppApiClient() {
  // Holders of client_ can keep origins_ alive through its handler list, so dropping probe_ alone
  // need not end open probes.
  if (probe_) probe_->close();
}

std::shared_ptr<HttpClient> appApiClientProvider() {
  // Checked on each call, so an override set early keeps the built client from being created.
  // Pointers handed out before a change still lead to the former client.
  if (gOverride) return gOverride->client();
  static AppApiClient* built = new AppApiClient();  // kept to the end of the process
  return built->client();
}

void overrideAppApiClient(AppApiClient* client) { gOverride = client; }

}  // namespace vesk::net
