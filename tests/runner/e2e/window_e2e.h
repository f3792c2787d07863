// What the launcher's end-to-end window tests share: the service they sign in to, the first
// start's sign-in through the accessibility tree, and the run of the test again inside
// namespaces of its own.
#pragma once

#include <atspi/atspi.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner/ui/app_tree.h"
#include "runner/ui/launcher_rig.h"
#include "support/connect_road.h"
#include "support/fake_service.h"
#include "vesk/deployment.h"

namespace vesk::launcher_test {

// The programs the window tests run, from the build tree; the accessibility registry, which
// the rig starts, from the system.
inline const std::string kBundle = VESK_TEST_BUNDLE_DIR;
inline const std::string kLauncher = kBundle + "/vesk-sarn";
inline const std::string kEngineBuild = kBundle + "/runtime/vesk-engine-test";
inline const std::string kStandInCore = kBundle + "/runtime/xray";
inline const std::string kFakePkexec =
    std::string(VESK_TEST_BINARY_DIR) + "/test-programs/fake-pkexec";
inline const std::string kBuiltCaFile = std::string(VESK_TEST_BINARY_DIR) + "/engine-test/ca.pem";
inline const std::string kRegistry = "/usr/libexec/at-spi2-registryd";

// The engine's test build dials every API host on this loopback port.
inline constexpr int kEnginePort = 24443;

// The account the window tests sign in to, and its access token, shaped as the service issues
// it: three base64url segments.
inline const std::string kTelegramId = "123456789";
inline const std::string kCode = "123456";
inline const std::string kAccessToken = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiI3In0.ZTJlLXNpZ25hdHVyZQ";

inline bool authorized(const testing::LoggedRequest& r) {
  return r.header("Authorization") == std::optional<std::string>("Bearer " + kAccessToken);
}

// The subscription's header: nothing used, expiring in a year.
inline std::string subscriptionUserinfo() {
  const auto inYear = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() +
                      365 * 24 * 3600;
  return "upload=0; download=0; total=0; expire=" + std::to_string(inYear);
}

// The account's auto profile: one VLESS route in the Netherlands, and the stand-in core's
// script (a statistics line every 200 ms).
inline std::string profile() {
  nlohmann::json body = testing::standInProfile("0123456789abcdef01234567", 200);
  body["meta"]["veskRoutes"] = {
      {"nl-1", {{"country", "NL"}, {"countryName", "Netherlands"}, {"tech", "vless"}}}};
  return body.dump();
}

inline constexpr char kVersion[] = R"({"api_version":"1","min_supported_app_version":"1.0.0"})";

// The service as the launcher meets it: the Telegram sign-in with `kTelegramId` and `kCode`, the
// account and its auto profile. While `*holdProfiles` is set (when given) the profile is never
// answered, so a connect stays in "Getting settings…" until it is cancelled.
inline void scriptAppService(testing::FakeService& service,
                             const std::atomic<bool>* holdProfiles = nullptr) {
  using nlohmann::json;
  using testing::LoggedRequest;
  using testing::Reply;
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
  service.route("GET", "/v1/subscription/auto", [holdProfiles](const LoggedRequest& r) {
    if (!authorized(r)) return Reply{.status = 401};
    if (holdProfiles && *holdProfiles) return Reply{.action = Reply::Action::hang};
    return Reply{.headers = {{"subscription-userinfo", subscriptionUserinfo()}}, .body = profile()};
  });
}

// The service as the engine meets it: the same account's profile, fetched with its token.
inline void scriptEngineService(testing::FakeService& service) {
  using testing::LoggedRequest;
  using testing::Reply;
  service.route("GET", "/v1/version", Reply{.body = kVersion});
  service.route("GET", "/v1/subscription/auto", [](const LoggedRequest& r) {
    if (!authorized(r)) return Reply{.status = 401};
    return Reply{.headers = {{"subscription-userinfo", subscriptionUserinfo()}}, .body = profile()};
  });
}

// Inside the namespaces: what a window test runs the launcher in. The build's service names
// lead to this namespace's loopback and the system's trust store holds the test CA alone; the
// app's service (its fronts included) and the engine's answer there; the desktop is the test's
// alone: an X server, a session bus with a keyring that holds no session, and an accessibility
// bus with its registry. Failures in `start` are fatal gtest failures.
class WindowRig {
 public:
  // `script` routes the app's service before it starts.
  void start(const std::string& scratchPrefix,
             const std::function<void(testing::FakeService&)>& script) {
    road_ = std::make_unique<testing::ConnectRoad>(scratchPrefix);
    ASSERT_EQ(road_->install({kEngineBuild, kStandInCore, kFakePkexec, kBuiltCaFile}), "");
    namespace d = deployment;
    std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
    for (std::string_view host : {d::kApiHost, d::kFrontAHost, d::kFrontBHost}) {
      hosts += "127.0.0.1 " + std::string(host) + "\n";
    }
    ASSERT_EQ(road_->cover("/etc/hosts", hosts), "");
    ASSERT_EQ(road_->cover("/etc/ssl/certs/ca-certificates.crt", road_->ca().certPem()), "");

    service_ = std::make_unique<testing::FakeService>(road_->ca());
    service_->addHost(std::string(d::kApiHost));
    service_->addHost(std::string(d::kFrontAHost),
                      {.commonName = std::string(d::kFrontAHost),
                       .dnsNames = {std::string(d::kFrontAHost), std::string(d::kFrontAOrigin)}});
    service_->addHost(std::string(d::kFrontBHost),
                      {.commonName = std::string(d::kFrontBHost),
                       .dnsNames = {std::string(d::kFrontBHost), std::string(d::kFrontBOrigin)}});
    script(*service_);
    service_->start(443);
    engineService_ = std::make_unique<testing::FakeService>(road_->ca());
    engineService_->addHost("api.engine.test");
    scriptEngineService(*engineService_);
    engineService_->start(kEnginePort);

    display_ = std::make_unique<PrivateDisplay>();
    ASSERT_FALSE(display_->name().empty()) << "the test's own X server did not start";
    g_setenv("DISPLAY", display_->name().c_str(), TRUE);
    home_ = road_->scratch() / "home";
    runtime_ = road_->scratch() / "runtime";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    bus_ = std::make_unique<Child>(privateBusCommand(), std::vector<std::string>{}, true);
    ASSERT_GT(bus_->pid(), 0) << bus_->error();
    busAddress_ = readBusAddress(*bus_);
    ASSERT_FALSE(busAddress_.empty()) << "the session bus did not start";
    keyring_ = startEmptyKeyring(busAddress_, home_.string(), runtime_.string());
    ASSERT_GT(keyring_->pid(), 0) << keyring_->error();
    a11yBus_ = std::make_unique<AccessibilityBus>(busAddress_);
    ASSERT_FALSE(a11yBus_->address().empty()) << a11yBus_->error();
    // The host's buses are out of reach from this network namespace.
    g_setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), TRUE);
    g_setenv("AT_SPI_BUS_ADDRESS", a11yBus_->address().c_str(), TRUE);
    ASSERT_EQ(atspi_init(), 0);
    x_ = std::make_unique<XWatch>();
    ASSERT_TRUE(x_->ok()) << "cannot open the test's X display";
  }

  // Starts `command` (the launcher, or a shell that runs it) on this desktop with a home of
  // its own.
  std::unique_ptr<Child> launch(std::vector<std::string> command) const {
    return std::make_unique<Child>(
        std::move(command),
        std::vector<std::string>{
            "DBUS_SESSION_BUS_ADDRESS=" + busAddress_, "AT_SPI_BUS_ADDRESS=" + a11yBus_->address(),
            "-NO_AT_BRIDGE", "GDK_BACKEND=x11", "GSETTINGS_BACKEND=memory", "LANGUAGE=en",
            "VESK_TEST_MODE=1", "HOME=" + home_.string(),
            "XDG_CONFIG_HOME=" + (home_ / "config").string(),
            "XDG_CACHE_HOME=" + (home_ / "cache").string(),
            "XDG_DATA_HOME=" + (home_ / "data").string(), "XDG_RUNTIME_DIR=" + runtime_.string()});
  }

  // Lets every request the app's service holds back go (nothing when it never started).
  void releaseHangs() {
    if (service_) service_->releaseHangs();
  }
  testing::ConnectRoad& road() { return *road_; }
  testing::FakeService& service() { return *service_; }
  testing::FakeService& engineService() { return *engineService_; }
  XWatch& x() { return *x_; }

 private:
  std::unique_ptr<testing::ConnectRoad> road_;
  std::unique_ptr<testing::FakeService> service_;
  std::unique_ptr<testing::FakeService> engineService_;
  std::unique_ptr<PrivateDisplay> display_;
  std::filesystem::path home_, runtime_;
  std::unique_ptr<Child> bus_;
  std::string busAddress_;
  std::unique_ptr<Child> keyring_;
  std::unique_ptr<AccessibilityBus> a11yBus_;
  std::unique_ptr<XWatch> x_;
};

// First start: accepts the privacy notice, then signs in with a Telegram ID and the code, and
// waits for the home screen with the VPN off. Failures are fatal gtest failures.
inline void signInOnFirstStart(AppTree& tree, const std::string& telegramId,
                               const std::string& code) {
  ASSERT_TRUE(press(tree, "Continue")) << "no privacy notice to accept:" << tree.describe();
  ASSERT_TRUE(type(tree, "Telegram ID", telegramId)) << "no ID field:" << tree.describe();
  ASSERT_TRUE(press(tree, "Sign in")) << tree.describe();
  ASSERT_TRUE(type(tree, "Confirmation code", code)) << "no code step:" << tree.describe();
  ASSERT_TRUE(press(tree, "Sign in")) << tree.describe();
  ASSERT_TRUE(tree.waitFor([&] { return tree.has(named("VPN is off")); }))
      << "no home screen:" << tree.describe();
}

// Outside the namespaces: skips when a program the run needs is missing, else runs the test
// again in namespaces of its own (with `marker` set there) and reports its result.
inline void rerunInsideNamespaces(const std::string& marker, const std::string& scratchPrefix,
                                  std::chrono::seconds bound,
                                  std::initializer_list<std::string> programs) {
  for (const auto& path : programs) {
    if (access(path.c_str(), X_OK) != 0) GTEST_SKIP() << "not here: " << path;
  }
  for (const char* program : {"Xvfb", "dbus-daemon", "gnome-keyring-daemon"}) {
    gchar* found = g_find_program_in_path(program);
    const bool here = found != nullptr;
    g_free(found);
    if (!here) GTEST_SKIP() << "not here: " << program;
  }
  const vesk::testing::NamespaceRun run =
      vesk::testing::rerunInPrivateNamespaces(marker, scratchPrefix, bound);
  using Result = vesk::testing::NamespaceRun::Result;
  ASSERT_NE(run.result, Result::notStarted) << "cannot start the namespace run";
  ASSERT_NE(run.result, Result::hung) << "the namespace run did not end";
  ASSERT_NE(run.result, Result::signalled) << "ended by signal " << run.code;
  if (run.result == Result::skipped) GTEST_SKIP() << "no network or mount namespace here";
  EXPECT_EQ(run.code, 0);
}

}  // namespace vesk::launcher_test
