// The connect road as a user walks it: the real launcher, signed in through the real sign-in
// screen, turns the VPN on and off with its button, and the tunnel really comes and goes.
//
// The test runs itself again in a private network and mount namespace (tests/support/
// connect_road.h): /usr/bin/pkexec is a fake that checks its one argument and runs it, the
// install root holds the engine of the test build and the stand-in core, and nothing leaves
// the loopback interface. There the build's own service names lead to the fake service and
// its trust store holds the test CA alone, so the launcher reaches the service exactly as it
// would a deployed one. The window lives on an X server of this test's own and is driven
// through the accessibility tree, the way a screen reader reaches it: controls are found by
// role and accessible name, never by widget hierarchy.

#include <atspi/atspi.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner/e2e/window_e2e.h"
#include "runner/ui/app_tree.h"
#include "runner/ui/launcher_rig.h"
#include "support/connect_road.h"
#include "support/fake_service.h"
#include "support/netns.h"
#include "vesk/deployment.h"

namespace {

using namespace vesk::launcher_test;
using nlohmann::json;
using vesk::testing::LoggedRequest;
using vesk::testing::Reply;
namespace fs = std::filesystem;

const std::string kInside = "VESK_WINDOW_E2E_INSIDE";
const std::string kScratch = "window-e2e-";
const std::string kTelegramId = "123456789";
const std::string kCode = "123456";
// Shaped as the service issues it: three base64url segments.
const std::string kAccessToken = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiI3In0.ZTJlLXNpZ25hdHVyZQ";
const std::string kTunnel = "vesksarn0";
// Routed through the tunnel (0.0.0.0/1), answered by the stand-in core.
const std::string kThroughTunnel = "198.51.100.7";

// The account's auto profile: one VLESS route in the Netherlands, and the stand-in core's
// script (a statistics line every 200 ms).
std::string profile() {
  json body = vesk::testing::standInProfile("0123456789abcdef01234567", 200);
  body["meta"]["veskRoutes"] = {
      {"nl-1", {{"country", "NL"}, {"countryName", "Netherlands"}, {"tech", "vless"}}}};
  return body.dump();
}

std::string subscriptionUserinfo() {
  const auto inYear = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() +
                      365 * 24 * 3600;
  return "upload=0; download=0; total=0; expire=" + std::to_string(inYear);
}

bool authorized(const LoggedRequest& r) {
  return r.header("Authorization") == std::optional<std::string>("Bearer " + kAccessToken);
}

const char kVersion[] = R"({"api_version":"1","min_supported_app_version":"1.0.0"})";

// The service as the launcher meets it: sign-in, the account and its auto profile.
void scriptAppService(vesk::testing::FakeService& service) {
  service.route("GET", "/v1/version", Reply{.body = kVersion});
  service.route("POST", "/v1/auth/telegram/otp/request", [](const LoggedRequest& r) {
    const json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || body.value("telegram_id", json()) != json(123456789)) {
      return Reply{.status = 400, .body = R"({"detail":{"code":"BAD_REQUEST","message":"no"}})"};
    }
    return Reply{.body = R"({"challenge_id":"challenge-1","resend_after_seconds":30,)"
                         R"("expires_in_seconds":600})"};
  });
  service.route("POST", "/v1/auth/telegram/otp/verify", [](const LoggedRequest& r) {
    const json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || body.value("challenge_id", json()) != "challenge-1" ||
        body.value("code", json()) != kCode) {
      return Reply{.status = 400,
                   .body = R"({"detail":{"code":"OTP_INVALID","message":"Wrong code"}})"};
    }
    return Reply{.body = R"({"access_token":")" + kAccessToken +
                         R"(","refresh_token":"refresh-e2e-1","expires_in":3600,)"
                         R"("account":{"id":7,"email":null,"email_verified":false,)"
                         R"("locale":"en","has_telegram":true},)"
                         R"("device":{"id":1,"platform":"linux","name":"e2e"}})"};
  });
  service.route("GET", "/v1/account", [](const LoggedRequest& r) {
    if (!authorized(r)) return Reply{.status = 401};
    return Reply{.body = R"({"id":7,"email":null,"email_verified":false,"locale":"en",)"
                         R"("has_telegram":true,"subscription":{"id":1,"status":"active",)"
                         R"("expires_at":"2099-01-02T03:04:05Z","max_devices":3}})"};
  });
  service.route("GET", "/v1/subscription/auto", [](const LoggedRequest& r) {
    if (!authorized(r)) return Reply{.status = 401};
    return Reply{.headers = {{"subscription-userinfo", subscriptionUserinfo()}}, .body = profile()};
  });
}

// The service as the engine meets it: the same account's profile, fetched with its token.
void scriptEngineService(vesk::testing::FakeService& service) {
  service.route("GET", "/v1/version", Reply{.body = kVersion});
  service.route("GET", "/v1/subscription/auto", [](const LoggedRequest& r) {
    if (!authorized(r)) return Reply{.status = 401};
    return Reply{.headers = {{"subscription-userinfo", subscriptionUserinfo()}}, .body = profile()};
  });
}

// Inside the namespaces: the launcher on the road's system side.
void runInside() {
  vesk::testing::ConnectRoad road(kScratch);
  ASSERT_EQ(road.install({kEngineBuild, kStandInCore, kFakePkexec, kBuiltCaFile}), "");
  namespace d = vesk::deployment;
  // The build's service names lead to this namespace's loopback, and the system's trust store
  // holds the test CA alone.
  std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
  for (std::string_view host : {d::kApiHost, d::kFrontAHost, d::kFrontBHost}) {
    hosts += "127.0.0.1 " + std::string(host) + "\n";
  }
  ASSERT_EQ(road.cover("/etc/hosts", hosts), "");
  ASSERT_EQ(road.cover("/etc/ssl/certs/ca-certificates.crt", road.ca().certPem()), "");

  vesk::testing::FakeService service(road.ca());
  service.addHost(std::string(d::kApiHost));
  service.addHost(std::string(d::kFrontAHost),
                  {.commonName = std::string(d::kFrontAHost),
                   .dnsNames = {std::string(d::kFrontAHost), std::string(d::kFrontAOrigin)}});
  service.addHost(std::string(d::kFrontBHost),
                  {.commonName = std::string(d::kFrontBHost),
                   .dnsNames = {std::string(d::kFrontBHost), std::string(d::kFrontBOrigin)}});
  scriptAppService(service);
  service.start(443);
  vesk::testing::FakeService engineService(road.ca());
  engineService.addHost("api.engine.test");
  scriptEngineService(engineService);
  engineService.start(kEnginePort);
  // On a failure, what the launcher and the engine asked of the service tells how far they got.
  struct RequestLog {
    vesk::testing::FakeService& app;
    vesk::testing::FakeService& engine;
    ~RequestLog() {
      if (!::testing::Test::HasFailure()) return;
      std::string log;
      for (const auto& r : app.requests()) log += "\n  " + r.method + " " + r.path;
      for (const auto& r : engine.requests()) log += "\n  engine: " + r.method + " " + r.path;
      std::fprintf(stderr, "the service was asked:%s\n", log.c_str());
    }
  } requestLog{service, engineService};

  // The desktop of this test alone: an X server, a session bus with a keyring that holds no
  // session, and an accessibility bus with its registry.
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "the test's own X server did not start";
  g_setenv("DISPLAY", display.name().c_str(), TRUE);
  const fs::path home = road.scratch() / "home";
  const fs::path runtime = road.scratch() / "runtime";
  fs::create_directories(home);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  Child bus(privateBusCommand(), {}, true);
  ASSERT_GT(bus.pid(), 0) << bus.error();
  const std::string busAddress = readBusAddress(bus);
  ASSERT_FALSE(busAddress.empty()) << "the session bus did not start";
  auto keyring = startEmptyKeyring(busAddress, home.string(), runtime.string());
  ASSERT_GT(keyring->pid(), 0) << keyring->error();
  AccessibilityBus a11yBus(busAddress);
  const std::string a11y = a11yBus.address();
  ASSERT_FALSE(a11y.empty()) << a11yBus.error();
  // The host's buses are out of reach from this network namespace.
  g_setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), TRUE);
  g_setenv("AT_SPI_BUS_ADDRESS", a11y.c_str(), TRUE);
  ASSERT_EQ(atspi_init(), 0);

  XWatch x;
  ASSERT_TRUE(x.ok()) << "cannot open the test's X display";
  auto app = std::make_unique<Child>(
      std::vector<std::string>{kLauncher},
      std::vector<std::string>{
          "DBUS_SESSION_BUS_ADDRESS=" + busAddress, "AT_SPI_BUS_ADDRESS=" + a11y, "-NO_AT_BRIDGE",
          "GDK_BACKEND=x11", "GSETTINGS_BACKEND=memory", "LANGUAGE=en", "VESK_TEST_MODE=1",
          "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
          "XDG_CACHE_HOME=" + (home / "cache").string(),
          "XDG_DATA_HOME=" + (home / "data").string(), "XDG_RUNTIME_DIR=" + runtime.string()});
  ASSERT_GT(app->pid(), 0) << app->error();
  const pid_t launcher = app->pid();
  AppTree tree(launcher);

  // First start: the privacy notice, then sign-in with a Telegram ID and the code.
  ASSERT_NO_FATAL_FAILURE(signInOnFirstStart(tree, kTelegramId, kCode));

  // The home screen: the VPN is off, and one press turns it on.
  EXPECT_TRUE(tree.has(button("Sign out"))) << "no way to sign out:" << tree.describe();
  ASSERT_TRUE(press(tree, "Turn Vesk Dovi on")) << tree.describe();
  EXPECT_TRUE(tree.waitFor([&] { return tree.has(named("VPN is on")); }))
      << "not connected:" << tree.describe();
  EXPECT_TRUE(tree.waitFor([&] { return vesk::testing::interfaceIsUp(kTunnel); }))
      << "the tunnel's interface is not up";

  // Traffic through the tunnel names the route that carries it.
  const bool routeShown = tree.waitFor([&] {
    vesk::testing::sendEchoRequest(kThroughTunnel);
    return tree.has([](const Seen& s) {
      return s.name.find("Netherlands") != std::string::npos &&
             s.name.find("VLESS") != std::string::npos;
    });
  });
  EXPECT_TRUE(routeShown) << "no route shown:" << tree.describe();

  // One more press turns it off, and the tunnel goes.
  ASSERT_TRUE(press(tree, "Turn Vesk Dovi off")) << tree.describe();
  EXPECT_TRUE(tree.waitFor([&] { return tree.has(named("VPN is off")); }))
      << "not disconnected:" << tree.describe();
  EXPECT_TRUE(tree.waitFor([&] { return !vesk::testing::interfaceIsUp(kTunnel); }))
      << "the tunnel's interface is still up";

  // Closing the window ends the launcher, and nothing it started is left.
  std::vector<Window> windows;
  ASSERT_TRUE(x.waitFor([&] {
    windows = x.titledWindowsOf(launcher);
    return windows.size() == 1;
  }));
  x.requestClose(windows.front());
  ASSERT_TRUE(app->waitExit(kBound)) << "the launcher did not end";
  EXPECT_EQ(app->reap(), std::optional<int>(0));
  auto leftOver = [&] {
    std::vector<std::string> names;
    for (pid_t pid : vesk::testing::descendantsOf(getpid())) {
      const std::string name = vesk::testing::processName(pid);
      if (name == "vesk-engine" || name == "xray" || name == "fake-pkexec") names.push_back(name);
    }
    return names;
  };
  EXPECT_TRUE(tree.waitFor([&] { return leftOver().empty(); }))
      << "left over: " << testing::PrintToString(leftOver());
}

TEST(ConnectFromWindow, SignsInConnectsShowsTheRouteAndDisconnects) {
  if (g_getenv(kInside.c_str())) {
    runInside();
    return;
  }
  rerunInsideNamespaces(kInside, kScratch, std::chrono::seconds(270),
                        {kLauncher, kEngineBuild, kStandInCore, kFakePkexec, kRegistry});
}

}  // namespace
