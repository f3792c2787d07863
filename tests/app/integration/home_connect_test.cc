// The home screen's connect road through the real desktop VPN controller: the state starts the
// fake engine through the fake pkexec as real child processes and reads its state lines; the
// timers run on a virtual clock.

#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/home_fixture.h"
#include "core/i18n/app_lang.h"
#include "features/android_auto/connection/desktop_auto_vpn.h"
#include "features/android_auto/connection/engine_process.h"

namespace vesk {

struct AppLangTestAccess {
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

namespace {

const std::string kPrograms = std::string(VESK_TEST_BINARY_DIR) + "/test-programs";
const std::string kFakePkexec = kPrograms + "/fake-pkexec";
const std::string kFakeEngine = kPrograms + "/fake-engine";

bool loopUntil(const std::function<bool()>& done) {
  const gint64 guard = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > guard) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!done()) g_usleep(1000);
  }
  return true;
}

class HomeConnect : public test::HomeFixture {
 protected:
  void SetUp() override {
    if (access(kFakeEngine.c_str(), X_OK) != 0) GTEST_SKIP() << "no fake engine built";
    HomeFixture::SetUp();
    AppLangTestAccess::set(AppLang::en);
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("home-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    g_setenv("VESK_FAKE_ENGINE_SCRIPT", (dir_ / "script").c_str(), TRUE);
    g_setenv("VESK_FAKE_ENGINE_LOG", (dir_ / "log").c_str(), TRUE);
    g_unsetenv("VESK_FAKE_PKEXEC_REFUSE");
    g_unsetenv("VESK_FAKE_PKEXEC_EXPECT");
    DesktopAutoVpn::Ports ports;
    ports.token = []() -> Task<std::string> { co_return "aaa.bbb.ccc"; };
    ports.startEngine = [] { return EngineProcess::spawn({kFakePkexec, kFakeEngine}); };
    ports.scheduler = &clock;
    real_ = std::make_unique<DesktopAutoVpn>(std::move(ports));
  }

  void TearDown() override {
    if (real_) {
      if (home) home->dispose();
      auto stopped = launch(real_->stop());
      loopUntil([&] {
        clock.advance(1000);
        return stopped.isCompleted();
      });
      for (int pid : pids()) {
        kill(pid, SIGKILL);
        loopUntil([pid] { return kill(pid, 0) != 0; });
      }
    }
    HomeFixture::TearDown();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void script(const std::vector<std::string>& commands) {
    std::ofstream out(dir_ / "script");
    for (const auto& c : commands) out << c << "\n";
  }

  std::vector<int> pids() const {
    std::ifstream in(dir_ / "log");
    std::vector<int> out;
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("pid ", 0) == 0) out.push_back(std::stoi(l.substr(4)));
    }
    return out;
  }

  AutoHomeState& makeReal() {
    auto p = ports();
    p.vpn = real_.get();
    home = AutoHomeState::create(7, std::move(p));
    home->start();
    clock.runPending();
    EXPECT_TRUE(loopUntil([&] { return home->status().has_value(); }));
    return *home;
  }

  void press(bool cancel = false) {
    auto done = launch(home->toggle(cancel));
    EXPECT_TRUE(loopUntil([&] { return done.isCompleted(); }));
  }

  std::filesystem::path dir_;
  std::unique_ptr<DesktopAutoVpn> real_;
};

TEST_F(HomeConnect, ConnectsThroughTheEngineAndStops) {
  script({"read", R"(out {"state":"connected"})", "drain"});
  makeReal();
  ASSERT_EQ(home->status(), AutoStatus::disconnected);
  press();
  EXPECT_EQ(home->status(), AutoStatus::connected);
  EXPECT_FALSE(home->failure());
  EXPECT_EQ(tray.status(), AutoStatus::connected);
  press();
  EXPECT_EQ(home->status(), AutoStatus::disconnected);
  for (int pid : pids()) EXPECT_TRUE(loopUntil([pid] { return kill(pid, 0) != 0; }));
}

TEST_F(HomeConnect, AnEngineFailureIsShownWithItsCodeAndReported) {
  script({"read", R"(out {"reason":"core_dns","state":"error"})", "drain"});
  makeReal();
  press();
  EXPECT_EQ(home->status(), AutoStatus::disconnected);
  ASSERT_TRUE(home->failure());
  EXPECT_EQ(home->failure()->message,
            "Something went wrong. Please try again. (code: engine_core_dns)");
  EXPECT_TRUE(home->failure()->retry);
  EXPECT_EQ(reported, std::vector<std::string>{"engine_core_dns"});
}

TEST_F(HomeConnect, ADismissedPromptAsksToAllowTheConnection) {
  script({"read"});
  g_setenv("VESK_FAKE_PKEXEC_REFUSE", "126", TRUE);
  makeReal();
  press();
  ASSERT_TRUE(home->failure());
  EXPECT_EQ(home->failure()->message, "Allow the VPN connection in the system dialog.");
  EXPECT_EQ(home->failure()->code, "permission");
  g_unsetenv("VESK_FAKE_PKEXEC_REFUSE");
}

}  // namespace
}  // namespace vesk
