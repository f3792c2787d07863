// One window of the home-at-rest bench, in its own program: the home screen signed in against
// the bench's fake service, or nothing but the app's code when the parent only warms up. It
// links the app's code and nothing of the bench's peers (the fake service, its TLS library, the
// engine), so its memory is the app's as the launcher would hold it.
//
//   bench_home_child --child=<shape> --ca=<bundle> --port=<fake service's port>
#include <glib.h>
#include <gtkmm.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "bench_support.h"
#include "core/auth/secure_token_store.h"
#include "core/net/app_api_client.h"
#include "core/net/service_tunnel.h"
#include "core/platform/app_prefs.h"
#include "core/platform/lifecycle.h"
#include "core/platform/lifecycle_binding.h"
#include "core/platform/memory_secure_store.h"
#include "features/android_auto/connection/auto_vpn.h"
#include "features/android_auto/home/auto_home.h"
#include "features/auth/auth_notifier.h"
#include "features/chat/chat_bubble.h"
#include "features/common/auto_scaffold.h"
#include "features/update/update_notice.h"
#include "home_hosts.h"
#include "support/svg_only_theme.h"

namespace {

// Only a well-formed token reaches the service; the fake checks nothing else.
constexpr const char* kAccessToken = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiI3In0.YmVuY2g";

// --- the child: one window in one shape ---

// The VPN controller's stand-in: always the status the shape asks for.
class StillVpn : public vesk::AutoVpn {
 public:
  explicit StillVpn(vesk::AutoStatus status) : status_(status) {}
  vesk::Task<void> start(vesk::AutoProfile, bool) override { co_return; }
  vesk::Task<void> stop() override { co_return; }
  vesk::Task<vesk::AutoStatus> status() override { co_return status_; }
  vesk::Task<std::optional<nlohmann::json>> connectionStats() override { co_return std::nullopt; }
  vesk::Task<void> connectionHaptic(vesk::ConnectionHaptic) override { co_return; }

 private:
  vesk::AutoStatus status_;
};

// A saved session, as the keyring gives it at start.
class SavedSession : public vesk::SecureTokenStore {
 public:
  SavedSession()
      : SecureTokenStore(std::make_shared<vesk::MemorySecureStore>(), vesk::appPrefs()) {}
  vesk::Task<std::optional<vesk::StoredTokens>> read() override {
    co_return vesk::StoredTokens{kAccessToken, "bench-refresh"};
  }
  vesk::Task<void> write(std::string, std::string) override { co_return; }
};

// Speaks a line protocol on stdin and stdout: prints "ready <rss kB> <heap kB> <svg 0|1>" once
// the shape has settled; on "start" counts the window's frames from zero, on "stop" prints
// "draws N MS" (the frames and the CPU milliseconds spent drawing them) and ends.
int child(const std::string& shape, const std::string& caFile, int port) {
  // Standard output carries the protocol: every log line goes to standard error.
  g_log_writer_default_set_use_stderr(TRUE);
  int argc = 0;
  if (!gtk_init_check(&argc, nullptr)) {
    std::printf("no display\n");
    return 1;
  }
  if (shape == "warm") return 0;
  Gtk::Main::init_gtkmm_internals();
  Gtk::Settings::get_default()->property_gtk_enable_animations() = true;

  Gtk::Window window;
  window.set_title("Vesk Dovi");
  window.set_default_size(450, 720);
  std::unique_ptr<vesk::LifecycleBinding> binding;
  std::unique_ptr<vesk::ServiceTunnel> tunnel;
  std::unique_ptr<vesk::net::AppApiClient> client;
  std::unique_ptr<StillVpn> vpn;

  if (shape == "bare") {
    // The launch bench's baseline window, still.
    window.add(*Gtk::make_managed<Gtk::Label>("Bare window"));
  } else {
    vesk::net::TransportConfig transport;
    transport.caFile = caFile;
    for (const std::string& host : vesk::bench::homeServiceHosts()) {
      transport.connectTo.push_back({host, 0, "127.0.0.1", port});
    }
    // Every client the app makes reaches the fake service: the tunnel's (off here) too.
    vesk::ServiceTunnel::Deps deps;
    deps.transport = transport;
    tunnel = std::make_unique<vesk::ServiceTunnel>(std::move(deps));
    vesk::ServiceTunnel::overrideInstance(tunnel.get());
    vesk::net::ApiClientConfig config;
    config.transport = transport;
    config.tunnel = tunnel.get();
    client = std::make_unique<vesk::net::AppApiClient>(config);
    vesk::net::overrideAppApiClient(client.get());
    vpn = std::make_unique<StillVpn>(shape == "connected" ? vesk::AutoStatus::connected
                                                          : vesk::AutoStatus::disconnected);
    vesk::overrideAutoVpn(vpn.get());

    vesk::Prefs& prefs = vesk::appPrefs();
    prefs.setInt(vesk::kAccountIdKey, 7);
    prefs.setBool(vesk::kAccountHasTelegramKey, true);
    prefs.setBool("dovi_granny_mode", shape == "simple");
    vesk::setAuthNotifierPorts([] {
      auto ports = vesk::appAuthPorts(vesk::net::appApiClientProvider());
      ports.tokens = std::make_shared<SavedSession>();
      return ports;
    });
    vesk::AuthNotifier& auth = vesk::authNotifierProvider();
    auth.build();
    for (int i = 0; i < 200 && !auth.signedIn(); ++i)
      vesk::bench::runFor(std::chrono::milliseconds(10));
    if (!auth.signedIn()) {
      std::printf("not signed in\n");
      return 1;
    }

    // The app's page frame slots and window binding, as the launcher sets them.
    vesk::AutoScaffold::setUpdateNotice(
        [] { return Gtk::make_managed<vesk::update::UpdateNotice>(); });
    vesk::ScaffoldSlots slots;
    slots.update_notice = [] { return Gtk::make_managed<vesk::update::UpdateNotice>(); };
    slots.chat_bubble = vesk::ChatBubble::make;
    vesk::AutoScaffold::setSlots(std::move(slots));
    binding = std::make_unique<vesk::LifecycleBinding>(vesk::appLifecycle(), window);
    window.add(*vesk::makeAutoHome(7));
  }

  vesk::bench::DrawMeter drawn(window);
  window.show_all();
  // Settle: first frames, the first requests and their answers, the entrances.
  vesk::bench::runFor(std::chrono::milliseconds(4000));
  if (shape == "hidden") {
    window.iconify();
    window.hide();
  }
  vesk::bench::runFor(std::chrono::milliseconds(500));

  const struct mallinfo2 heap = mallinfo2();
  std::printf("ready 0 %zu %d\n", heap.uordblks / 1024, vesk::testing::svgLoaderMapped() ? 1 : 0);
  std::fflush(stdout);
  vesk::bench::serveStartAndStop(
      [&] { drawn.reset(); },
      [&] { std::printf("draws %d %.3f\n", drawn.frames, drawn.cpuSeconds * 1000); });
  // Straight out: the measured part is over, and the app's exit path is no part of it.
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string shape, caFile;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--child=", 0) == 0) shape = arg.substr(8);
    if (arg.rfind("--ca=", 0) == 0) caFile = arg.substr(5);
    if (arg.rfind("--port=", 0) == 0) port = std::stoi(arg.substr(7));
  }
  if (shape.empty()) {
    std::fprintf(stderr, "usage: bench_home_child --child=<shape> --ca=<bundle> --port=<port>\n");
    return 2;
  }
  return child(shape, caFile, port);
}
