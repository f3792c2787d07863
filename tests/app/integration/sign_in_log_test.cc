// A whole sign-in against the fake service, with GLib's debug output switched on, writes no
// token, code, challenge or account detail into the log: the failures on the way (a dropped
// connection, a wrong code, a sign-out whose connection drops) are logged by their kind.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>

#include "app/fake_service_fixture.h"
#include "core/async/block_on.h"
#include "core/async/scheduler.h"
#include "core/auth/account_api.h"
#include "core/auth/auth_api.h"
#include "core/auth/secure_token_store.h"
#include "core/device/device_info.h"
#include "core/i18n/app_lang_notifier.h"
#include "core/net/http_transport.h"
#include "core/net/http_client.h"
#include "core/platform/memory_prefs.h"
#include "core/platform/memory_secure_store.h"
#include "features/auth/auth_notifier.h"
#include "features/auth/sign_in_port.h"
#include "features/auth/telegram_login_model.h"
#include "support/fake_service.h"
#include "support/main_loop.h"
#include "vesk/deployment.h"

namespace vesk {
namespace {

using testing::Reply;

const std::string kHost(deployment::kApiHost);
constexpr const char* kUsername = "secret_login_name";
constexpr const char* kChallenge = "challenge-5be1d07a9c";
constexpr const char* kWrongCode = "481516";
constexpr const char* kCode = "230742";
constexpr const char* kAccess = "access-7f3a9c2e41d8";
constexpr const char* kRefresh = "refresh-0c6b8e2f93aa";
constexpr const char* kEmail = "secret.person@vesk.test";
constexpr const char* kInstallId = "install-e4d1c0b9";

// Standard output and error, where GLib's default writer puts debug messages and warnings,
// go to one file meanwhile.
class OutputCapture {
 public:
  explicit OutputCapture(const std::string& path) : path_(path) {
    std::fflush(stdout);
    std::fflush(stderr);
    savedOut_ = dup(1);
    savedErr_ = dup(2);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  ~OutputCapture() { finish(); }
  std::string finish() {
    if (savedOut_ >= 0) {
      std::fflush(stdout);
      std::fflush(stderr);
      dup2(savedOut_, 1);
      dup2(savedErr_, 2);
      close(savedOut_);
      close(savedErr_);
      savedOut_ = -1;
    }
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
  int savedOut_ = -1;
  int savedErr_ = -1;
};

Task<DeviceInfoPayload> fixedDevice() {
  DeviceInfoPayload device;
  device.osVersion = "12";
  device.appVersion = "1.0.0+1";
  device.installId = kInstallId;
  device.name = "desk";
  co_return device;
}

class SignInLogTest : public test::FakeServiceTest {
 protected:
  SignInLogTest() : FakeServiceTest("sign-in-log") {}
};

TEST_F(SignInLogTest, DebugOutputOfASignInHoldsNoSecret) {
  AppLangNotifier(nullptr).choose(AppLang::en);
  const std::string previous = g_getenv("G_MESSAGES_DEBUG") ? g_getenv("G_MESSAGES_DEBUG") : "";
  g_setenv("G_MESSAGES_DEBUG", "all", TRUE);

  std::atomic<int> methodsCalls = 0;
  service_.addHost(kHost);
  // The first discovery loses its connection; the second one answers.
  service_.route("GET", "/v1/auth/methods", [&methodsCalls](const testing::LoggedRequest&) {
    if (methodsCalls++ == 0) return Reply{.action = Reply::Action::drop};
    return Reply{200,
                 {{"Content-Type", "application/json"}},
                 R"({"email":false,"orvo_otp":false,"telegram_username":true})"};
  });
  service_.route("POST", "/v1/auth/telegram/otp/request",
                 Reply{200,
                       {{"Content-Type", "application/json"}},
                       R"({"challenge_id":"challenge-5be1d07a9c","resend_after_seconds":30,)"
                       R"("expires_in_seconds":600})"});
  service_.route("POST", "/v1/auth/telegram/otp/verify", [](const testing::LoggedRequest& r) {
    if (r.body.find(kCode) == std::string::npos) {
      return Reply{400,
                   {{"Content-Type", "application/json"}},
                   R"({"detail":{"code":"OTP_WRONG","message":"Wrong code"}})"};
    }
    // The values are the constants above, written out.
    return Reply{200,
                 {{"Content-Type", "application/json"}},
                 R"({"access_token":"access-7f3a9c2e41d8","refresh_token":"refresh-0c6b8e2f93aa",)"
                 R"("expires_in":900,"account":{"id":7,"email":"secret.person@vesk.test",)"
                 R"("email_verified":true,"locale":"en","has_telegram":true},)"
                 R"("device":{"id":3,"platform":"linux","name":null}})"};
  });
  service_.route("POST", "/v1/auth/logout", Reply{.action = Reply::Action::drop});
  service_.start();

  auto& scheduler = MainLoopScheduler::instance();
  net::ClientDefaults defaults;
  defaults.baseUrl = "https://" + kHost + "/v1";
  defaults.headers.set("Accept", "application/json");
  auto client = net::HttpClient::create(
      std::make_shared<net::HttpTransport>(transportTo(kHost, service_.port())), defaults);
  MemoryPrefs prefs;
  auto keyring = std::make_shared<MemorySecureStore>();
  AuthNotifier::Ports ports;
  ports.scheduler = &scheduler;
  ports.prefs = &prefs;
  ports.tokens = std::make_shared<AppSecureTokenStore>(keyring, prefs);
  ports.authApi = std::make_shared<AuthApi>(client, scheduler);
  ports.accountApi = std::make_shared<AccountApi>(client);
  ports.collectDevice = fixedDevice;
  auto authApi = ports.authApi;
  AuthNotifier notifier(std::move(ports));

  std::string log;
  {
    OutputCapture capture((dir_ / "log.txt").string());
    notifier.build();

    TelegramLoginModel::Ports modelPorts;
    modelPorts.api = appSignInPort(authApi, notifier);
    modelPorts.prefs = &prefs;
    modelPorts.scheduler = &scheduler;
    modelPorts.openBot = []() -> Task<void> { co_return; };
    auto model = TelegramLoginModel::create(modelPorts);
    ASSERT_TRUE(test::runUntil([&] { return !model->busy(); }, 30));
    // The discovery that lost its connection is read again (the first refresh may join the
    // start's discovery while that is still on its way).
    for (int i = 0; i < 3 && !model->methodsKnown(); ++i) blockOn(model->refreshMethods());
    ASSERT_TRUE(model->methodsKnown());

    model->setLoginText(kUsername);
    blockOn(model->request());
    ASSERT_TRUE(model->codeStep());
    model->setCodeText(kWrongCode);
    blockOn(model->verifyCode());
    EXPECT_TRUE(model->errorText().has_value());
    model->setCodeText(kCode);
    blockOn(model->verifyCode());
    ASSERT_TRUE(std::holds_alternative<AuthAuthenticated>(notifier.state()));
    model->dispose();

    // The sign-out loses its connection; the device is signed out all the same.
    blockOn(notifier.signOutThisDevice());
    EXPECT_FALSE(std::holds_alternative<AuthAuthenticated>(notifier.state()));
    log = capture.finish();
  }
  if (previous.empty()) {
    g_unsetenv("G_MESSAGES_DEBUG");
  } else {
    g_setenv("G_MESSAGES_DEBUG", previous.c_str(), TRUE);
  }

  // The failures on the way were logged, so the check below looked at real output.
  EXPECT_NE(log.find("vesk-app-DEBUG"), std::string::npos) << log;
  for (const char* secret :
       {kUsername, kChallenge, kWrongCode, kCode, kAccess, kRefresh, kEmail, kInstallId}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in:\n" << log;
  }
}

}  // namespace
}  // namespace vesk
