#include <gtest/gtest.h>
#include <gtkmm.h>

#include <memory>
#include <vector>

#include "app/fake_session.h"
#include "app/memory_prefs.h"
#include "app/stored_names.h"
#include "app/ui/ui_support.h"
#include "core/async/scheduler.h"
#include "core/i18n/app_lang_notifier.h"
#include "core/i18n/load_app_lang.h"
#include "core/theme/motion_entrance.h"
#include "features/android_auto/desktop_tray.h"
#include "features/auth/privacy_notice.h"
#include "features/auth/privacy_notice_seen.h"
#include "startup/auto_app.h"
#include "startup/saved_session_error.h"
#include "startup/session_source.h"

namespace stored = vesk::test::stored;

namespace vesk {
namespace {

// Stands in for the home screen: the gate only needs a widget per account with a sign-out
// action of its own.
Gtk::Widget* makeHomeStandIn(SessionSource& session) {
  auto* signOut = Gtk::make_managed<Gtk::Button>("Sign out");
  signOut->signal_clicked().connect(
      [&session] { spawn(session.signOutThisDevice(), "sign out this device"); });
  return signOut;
}

class CountingTray : public DesktopTray {
 public:
  int refreshes = 0;
  void refresh() override { ++refreshes; }
};

// The app frame in a window, with the sign-in state, the VPN and the notification center
// faked and the privacy flag read on the virtual clock.
class SessionGateTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!Gdk::Display::get_default()) GTEST_SKIP() << "no display";
    prefs_.setString(stored::kAppLang, "en");
    loadAppLang(&prefs_);
    // After the language is loaded, as at start-up.
    lang_ = std::make_unique<AppLangNotifier>(&prefs_);
    DesktopTray::overrideInstance(&tray_);
  }
  void TearDown() override {
    DesktopTray::overrideInstance(nullptr);
    window_.reset();
  }

  void open() {
    SessionGate::Parts parts;
    parts.session = &session_;
    parts.privacy = &privacy_;
    parts.lang = lang_.get();
    parts.scheduler = &clock_;
    parts.signIn = [] { return Gtk::make_managed<Gtk::Label>("sign-in"); };
    parts.home = [this](const SessionView& view) {
      homes_.push_back(view.accountId);
      return makeHomeStandIn(session_);
    };
    parts.vpn = [this]() -> AutoVpn& { return vpn_; };
    parts.notifications = [this]() -> NotificationCenter& { return notifications_; };
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(450, 720);
    app_ = Gtk::make_managed<AutoApp>(window_.get(), std::move(parts));
    window_->add(*app_);
    test::showAndWaitDrawn(*window_);
  }

  SessionGate& gate() { return app_->gate(); }
  const std::string& key() { return gate().shown().key; }
  // The screen inside its entrance, when it has one.
  template <class T>
  T* screenAs() {
    Gtk::Widget* screen = gate().screen();
    if (auto* entrance = dynamic_cast<MotionEntrance*>(screen)) screen = entrance->get_child();
    return dynamic_cast<T*>(screen);
  }

  test::MemoryPrefs prefs_;
  VirtualScheduler clock_;
  std::unique_ptr<AppLangNotifier> lang_;
  PrivacyNoticeSeen privacy_{&prefs_};
  test::FakeSession session_;
  test::FakeVpn vpn_;
  test::FakeNotifications notifications_;
  CountingTray tray_;
  std::vector<int64_t> homes_;
  std::unique_ptr<Gtk::Window> window_;
  AutoApp* app_ = nullptr;
};

TEST_F(SessionGateTest, NoticeFirstThenOneFreshHomePerAccount) {
  session_.signIn(7);
  open();
  EXPECT_EQ(key(), "frame");  // the flag has not been read yet
  clock_.runPending();
  EXPECT_EQ(key(), "privacy");
  EXPECT_TRUE(homes_.empty());

  auto* notice = screenAs<PrivacyNotice>();
  ASSERT_NE(notice, nullptr);
  notice->continueButton().clicked();
  EXPECT_EQ(key(), "home:7");
  EXPECT_EQ(prefs_.getBool(stored::kPrivacyNotice), true);
  Gtk::Widget* first = gate().screen();

  session_.signIn(7, "same@account");  // a refresh of the same account keeps its screen
  EXPECT_EQ(gate().screen(), first);
  session_.signIn(8);
  EXPECT_EQ(key(), "home:8");
  EXPECT_NE(gate().screen(), first);
  EXPECT_EQ(homes_, (std::vector<int64_t>{7, 8}));
  test::drain();
  EXPECT_EQ(vpn_.stops, 0);
}

TEST_F(SessionGateTest, SavedSessionErrorRetriesOrSignsInAgainInTheCurrentLanguage) {
  prefs_.setBool(stored::kPrivacyNotice, true);
  privacy_.build();
  open();
  EXPECT_EQ(key(), "spinner");
  session_.set(SessionKind::kSavedSessionUnavailable);
  ASSERT_EQ(key(), "saved-session");
  auto* error = screenAs<SavedSessionError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message().get_text(), "Couldn't open the saved session.");

  // A language change relabels the open screen and the window, and rebuilds the tray menu.
  window_->set_title("something else");
  lang_->choose(AppLang::ru);
  EXPECT_EQ(error->message().get_text(), "Не удалось открыть сохранённую сессию.");
  EXPECT_EQ(error->signInAgainButton().get_label(), "Войти заново");
  EXPECT_EQ(window_->get_title(), "Vesk Dovi");
  EXPECT_EQ(tray_.refreshes, 1);
  lang_->choose(AppLang::en);
  EXPECT_EQ(error->tryAgainButton().get_label(), "Try again");

  error->tryAgainButton().clicked();
  EXPECT_EQ(session_.retries, 1);
  EXPECT_EQ(key(), "spinner");
  session_.set(SessionKind::kSavedSessionUnavailable);
  screenAs<SavedSessionError>()->signInAgainButton().clicked();
  EXPECT_EQ(session_.logouts, 1);
  EXPECT_EQ(key(), "login");
  EXPECT_EQ(vpn_.stops, 1);
  EXPECT_EQ(notifications_.detaches, 1);
  test::drain();  // the replaced screens go once their click handlers have returned
}

TEST_F(SessionGateTest, SignOutStopsTheVpnWhateverScreenIsShown) {
  session_.signIn(5);
  open();
  clock_.runPending();
  ASSERT_EQ(key(), "privacy");  // the signed-in screen was never shown
  session_.set(SessionKind::kUnauthenticated);
  EXPECT_EQ(vpn_.stops, 1);
  EXPECT_EQ(notifications_.detaches, 1);

  // From the signed-in screen's own sign-out action, after which that screen is gone.
  privacy_.accept();
  session_.signIn(6);
  ASSERT_EQ(key(), "home:6");
  std::vector<Gtk::Button*> buttons;
  std::function<void(Gtk::Widget&)> collect = [&](Gtk::Widget& w) {
    if (auto* b = dynamic_cast<Gtk::Button*>(&w)) buttons.push_back(b);
    if (auto* c = dynamic_cast<Gtk::Container*>(&w)) {
      for (Gtk::Widget* child : c->get_children()) collect(*child);
    }
  };
  collect(*gate().screen());
  ASSERT_EQ(buttons.size(), 1u);
  Gtk::Widget* inner = buttons[0]->get_child();
  while (auto* bin = dynamic_cast<Gtk::Bin*>(inner)) inner = bin->get_child();
  auto* label = dynamic_cast<Gtk::Label*>(inner);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->get_text(), "Sign out");
  buttons[0]->clicked();
  EXPECT_EQ(session_.signOuts, 1);
  EXPECT_EQ(key(), "login");
  EXPECT_EQ(vpn_.stops, 2);
  EXPECT_EQ(notifications_.detaches, 2);
  test::drain();
}

TEST_F(SessionGateTest, Screenshots) {
  prefs_.setBool(stored::kPrivacyNotice, true);
  privacy_.build();
  open();
  ASSERT_EQ(key(), "spinner");
  test::screenshot(*window_, "gate_spinner");
  session_.set(SessionKind::kSavedSessionUnavailable);
  test::drain();
  test::screenshot(*window_, "gate_saved_session_error");
}

}  // namespace
}  // namespace vesk
