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

#include "app/fake_engine_run.h"
#include "app/home_fixture.h"
#include "core/i18n/app_lang.h"
#include "features/android_auto/connection/desktop_auto_vpn.h"
#include "features/android_auto/connection/engine_process.h"

namespace vesk {

// Drives the home screen's connect button against a real VPN controller whose engine is a scripted
// child process, then checks the status, failure text and report that come out. The fixture builds
// the controller, makeReal() hands the home state a bare pointer to it and waits for a first
// status, and press() toggles and waits for that task to end. Child processes move in real time on
// the GLib loop while timers follow the fixture's clock, so the waits poll the loop. Each test
// calls script() before it presses.
struct AppLangTestAccess {
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

namespace {

using test::kFakeEngine;
using test::kFakePkexec;

class HomeConnect : public test::HomeFixture, protected test::FakeEngineRun {
 protected:
  void SetUp() override {
    if (access(kFakeEngine.c_str(), X_OK) != 0) GTEST_SKIP() << "no fake engine built";
    HomeFixture::SetUp();
    AppLangTestAccess::set(AppLang::en);
    begin("home");
    DesktopAutoVpn::Ports ports;
    ports.token = []() -> Task<std::string> { co_return "aaa.bbb.ccc"; };
    ports.startEngine = [] { return EngineProcess::spawn({kFakePkexec, kFakeEngine}); };
    ports.scheduler = &clock;
    real_ = std::make_unique<DesktopAutoVpn>(std::move(ports));
  }

  // The home state is disposed first because it holds a bare pointer to real_. Stopping can depend
  // on timers as well as on a real child, so each poll also moves the clock on by 1000 ms. This
  // runs after a skip in SetUp too, when real_ is still null.
  void TearDown() override {
    if (real_) {
      if (home) home->dispose();
      auto stopped = launch(real_->stop());
      test::pollLoopUntil([&] {
        clock.advance(1000);
        return stopped.isCompleted();
      });
    }
    end();
    HomeFixture::TearDown();
  }

  AutoHomeState& makeReal() {
    auto p = ports();
    p.vpn = real_.get();
    home = AutoHomeState::create(7, std::move(p));
    home->start();
    clock.runPending();
    EXPECT_TRUE(test::pollLoopUntil([&] { return home->status().has_value(); }));
    return *home;
  }

  void press(bool cancel = false) {
    auto done = launch(home->toggle(cancel));
    EXPECT_TRUE(test::pollLoopUntil([&] { return done.isCompleted(); }));
  }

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
  // Signal 0 delivers nothing and only asks whether the pid exists, so a non-zero result means the
  // process has ended and been reaped.
  for (int pid : pids()) EXPECT_TRUE(test::pollLoopUntil([pid] { return kill(pid, 0) != 0; }));
}

TEST_F(HomeConnect, AnEngineFailureIsShownWithItsCodeAndReported) {
  script({"read", R"(out {"reason":"core_dns","state":"error"})", "drain"});
  makeReal();
  press();
  EXPECT_EQ(home->status(), AutoStatus::disconnected);
  ASSERT_TRUE(home->failure());
  EXPECT_EQ(home->failure()->message(),
            "Something went wrong. Please try again. (code: engine_core_dns)");
  EXPECT_TRUE(home->failure()->retry);
  EXPECT_EQ(reported, std::vector<std::string>{"engine_core_dns"});
}

TEST_F(HomeConnect, ADismissedPromptAsksToAllowTheConnection) {
  script({"read"});
  // Set before press(), because a child takes its environment when it is spawned.
  g_setenv("VESK_FAKE_PKEXEC_REFUSE", "126", TRUE);
  makeReal();
  press();
  ASSERT_TRUE(home->failure());
  EXPECT_EQ(home->failure()->message(), "Allow the VPN connection in the system dialog.");
  EXPECT_EQ(home->failure()->code, "permission");
  g_unsetenv("VESK_FAKE_PKEXEC_REFUSE");
}

}  // namespace
}  // namespace vesk
