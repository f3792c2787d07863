// The service tunnel: a private core whose entries sit behind local HTTP proxy ports, so the
// app still reaches its API host and download host where they are blocked. While no entry is
// active, everything goes directly; the tunnel never blocks the app.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/scheduler.h"
#include "core/async/task.h"
#include "core/net/http_transport.h"
#include "core/net/desktop_tunnel_engine.h"
#include "core/net/http_client.h"
#include "core/net/tunnel_entry.h"
#include "core/net/url.h"

namespace vesk {

class Prefs;

class ServiceTunnel {
 public:
  // Answers whether the entry behind this local port is healthy.
  using HealthTest = std::function<Task<bool>(int port)>;

  struct Deps {
    // None: the tunnel stays off for the whole run (test mode, or no core installed).
    std::unique_ptr<TunnelEngine> engine;
    // Null: the app's store.
    Prefs* prefs = nullptr;
    // Null: the main loop.
    Scheduler* scheduler = nullptr;
    // Unset: the real health request through the port.
    HealthTest health;
    // Extra transport settings for every client the tunnel makes (tests: CA file, connect-to).
    net::TransportConfig transport;
  };

  explicit ServiceTunnel(Deps deps);
  ~ServiceTunnel();
  ServiceTunnel(const ServiceTunnel&) = delete;
  ServiceTunnel& operator=(const ServiceTunnel&) = delete;

  // The app's one tunnel, built on first use: without an engine when VESK_TEST_MODE is set or
  // the core program is not installed.
  static ServiceTunnel& instance();
  // Tests replace the app's tunnel (null: back to the built one).
  static void overrideInstance(ServiceTunnel* tunnel);

  bool hasEngine() const;
  Task<void> ensureStarted();
  Task<bool> waitReady();
  void failed(const std::string& name);
  Task<void> stop();
  Task<void> resume();
  // Fetches the service's entry list through the active entry unless the stored one is still
  // fresh; true when a new list was stored. It takes effect at the next start of the core.
  Task<bool> refreshEntries();

  int activePort() const;
  std::optional<std::string> activeName() const;

  // "PROXY 127.0.0.1:<port>; DIRECT" for https to the two tunnel hosts while an entry is
  // active, else "DIRECT".
  std::string findProxy(const net::Url& url) const;
  // A client whose proxy rule is findProxy; nothing else set.
  std::shared_ptr<net::HttpClient> createHttpClient();
  const net::TransportConfig& transportConfig() const;

  // A container request that asks for a direct provider check; it never uses the tunnel.
  static bool isProviderCheck(const net::Url& url);
  // The primary API host or the download host.
  static bool isTunnelHost(const std::string& host);

  // The preference that keeps the service's entry list for the next start.
  static constexpr const char* kPrefKey = "service_tunnel_v1";

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Repeats a failed request once through or around the tunnel.
class TunnelFallbackInterceptor final : public net::HttpHandler {
 public:
  explicit TunnelFallbackInterceptor(ServiceTunnel& tunnel) : tunnel_(tunnel) {}

  Task<net::RequestStep> onRequest(net::HttpClient& client, net::HttpRequest request) override;
  Task<net::ResultStep> onError(net::HttpClient& client, const net::HttpRequest& request,
                                net::HttpError error) override;

 private:
  ServiceTunnel& tunnel_;
};

}  // namespace vesk
