// Notice taps from the desktop notification center through the home screen: each kind of tap
// and what it opens, the tap held while no screen listened, and a tap after the screen went.
// The real center on a virtual clock, with a recording desktop component.

#include <gtest/gtest.h>

#include "app/home_fixture.h"
#include "app/notification_fakes.h"
#include "features/android_auto/home/home_notices.h"
#include "features/notifications/notification_center.h"

namespace vesk {
namespace {

using test::HomeFixture;

// The center is built in SetUp but the screen is not, so a test decides whether a tap comes
// before, during or after the screen's life.
class HomeNoticeTaps : public HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    NotificationCenter::Ports p;
    p.scheduler = &clock;
    p.prefs = &prefs;
    // Read through a function at the time of use, so a test can assign auth after SetUp and the
    // center works with the new value.
    p.auth = [this] { return auth; };
    // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so the
    // stored function has to outlive the run of the task it returns.
    p.vpnStatus = [this]() -> Task<AutoStatus> { co_return vpn.current; };
    p.api = [this] { return api; };
    p.appState = [] { return std::optional<AppState>(AppState::kResumed); };
    p.appVersion = "1.3.9";
    p.buildNumber = "77";
    p.makeNotifier = [this] { return std::make_shared<test::FakeNotifier>(log); };
    p.raiseWindow = [this] { ++raised; };
    center = std::make_unique<NotificationCenter>(std::move(p));
  }
  // The base teardown runs while the center still exists, because the screen is bound to it. The
  // last runPending lets work still queued finish before the members are destroyed.
  void TearDown() override {
    HomeFixture::TearDown();
    center->detach();
    clock.runPending();
  }

  // The order matters: the notice ports are bound before they are moved into the state, and the
  // snack signal is connected before start so that messages from the first frame are recorded too.
  AutoHomeState& makeOnCenter() {
    auto p = ports();
    bindHomeNotices(p, *center);
    home = AutoHomeState::create(7, std::move(p));
    home->signalSnack().connect([this](const std::string& text) { snacks.push_back(text); });
    home->start();
    clock.runPending();
    return *home;
  }

  void click(const std::string& payload) {
    // A failed ASSERT_TRUE returns from this helper alone and the test carries on. The return
    // keeps an empty function from being called.
    ASSERT_TRUE(log->click) << "the desktop component never started";
    log->click(payload);
    clock.runPending();
  }

  std::shared_ptr<test::FakeNotificationsApi> api = std::make_shared<test::FakeNotificationsApi>();
  std::shared_ptr<test::FakeNotifier::Log> log = std::make_shared<test::FakeNotifier::Log>();
  std::unique_ptr<NotificationCenter> center;
  int raised = 0;
};

TEST_F(HomeNoticeTaps, EachKindOfTapOpensItsTarget) {
  // Whole lists are compared, so a tap that opens a second target fails as well. The scheme is
  // matched in any case and the address is passed on as written, which is why HTTPS stays in
  // capitals.
  struct Case {
    const char* payload;
    std::vector<std::string> links;
    std::vector<std::string> bots;
    std::vector<int64_t> support;
  };
  const std::string deb = "https://download.vesk.example/dovi/Vesk-Dovi_amd64.deb";
  const std::vector<Case> cases = {
      {R"({"action":"url","url":"https://vesk.example/news"})",
       {"https://vesk.example/news"},
       {},
       {}},
      {R"({"action":"url","url":"HTTPS://vesk.example/Up"})", {"HTTPS://vesk.example/Up"}, {}, {}},
      // Only https leaves the app from a notice.
      {R"({"action":"url","url":"http://vesk.example/a"})", {}, {}, {}},
      {R"({"action":"url","url":"file:///etc/passwd"})", {}, {}, {}},
      {R"j({"action":"url","url":"javascript:alert(1)"})j", {}, {}, {}},
      {R"({"action":"url"})", {}, {}, {}},
      {R"({"action":"support"})", {}, {}, {7}},
      {R"({"action":"renew"})", {}, {"app_tariffs"}, {}},
      // Without a readable update manifest (updateLink unset): the package on the host.
      {R"({"action":"update"})", {deb}, {}, {}},
      {R"({"action":"open-everything","url":"https://vesk.example/x"})", {}, {}, {}},
      {R"({"url":"https://vesk.example/x"})", {}, {}, {}},
  };
  makeOnCenter();
  // Nothing in this test calls attach, so account 7 shows that making the screen attached the
  // center.
  ASSERT_EQ(center->attachedAccount(), 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    links.clear();
    bots.clear();
    supportOpened.clear();
    click(c.payload);
    EXPECT_EQ(links, c.links);
    EXPECT_EQ(bots, c.bots);
    EXPECT_EQ(supportOpened, c.support);
  }
  // Refused links and unknown actions are dropped without a message, and the check below shows
  // that none stays held for a later screen.
  EXPECT_TRUE(snacks.empty());
  EXPECT_EQ(center->takePendingTap(), std::nullopt);
}

TEST_F(HomeNoticeTaps, AnUpdateTapOpensTheManifestsLinkAndEmailRenewalOpensThePanel) {
  auth = user(LoginMethod::email);
  updateLink = "https://download.vesk.example/dovi/release";
  makeOnCenter();
  click(R"({"action":"update"})");
  click(R"({"action":"renew"})");
  EXPECT_EQ(links, (std::vector<std::string>{"https://download.vesk.example/dovi/release",
                                             "https://panel-en.vesk.example/panel"}));
  EXPECT_TRUE(bots.empty());
}

TEST_F(HomeNoticeTaps, ATapBeforeTheScreenIsTakenOnceAfterItsFirstFrame) {
  // The center runs for the signed-in account before the home screen exists.
  center->attach(user());
  clock.runPending();
  click(R"({"action":"url","url":"https://vesk.example/held"})");
  EXPECT_TRUE(links.empty());
  makeOnCenter();
  EXPECT_EQ(links, std::vector<std::string>{"https://vesk.example/held"});
  EXPECT_EQ(center->takePendingTap(), std::nullopt);
}

TEST_F(HomeNoticeTaps, ATapAfterTheScreenWentIsHeldForTheNextOne) {
  makeOnCenter();
  // dispose ends the listening while the object still exists, so the tap has to be held and not
  // delivered to a disposed screen.
  home->dispose();
  click(R"({"action":"support"})");
  EXPECT_TRUE(supportOpened.empty());
  home.reset();
  makeOnCenter();
  EXPECT_EQ(supportOpened, std::vector<int64_t>{7});
}

}  // namespace
}  // namespace vesk
