// The notifications button and its settings sheet as real widgets in a page, on a notification
// center whose notices API answers what the test scripts.
#include "features/notifications/notification_settings.h"

#include <gtest/gtest.h>
#include <gtkmm.h>

#include "app/memory_prefs.h"
#include "app/notification_fakes.h"
#include "app/ui/ui_support.h"
#include "core/i18n/app_lang.h"
#include "core/i18n/relabel.h"
#include "features/common/bottom_sheet.h"
#include "features/notifications/notification_center.h"

namespace vesk {

// Setting the language here is separate from announcing it: the test that checks live texts calls
// set first and then emits the relabel signal itself, so that the texts are recomputed when the
// new language is already current.
struct AppLangTestAccess {
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

namespace {

using test::FakeNotificationsApi;

// Members are destroyed in reverse order, so the center, which holds a raw pointer to prefs_, goes
// before the prefs. The button made in a test is a local of that test and is gone before any of
// them.
class NotificationSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body does not run, so center_ staying null on a
    // machine without a display is never noticed.
    if (!Gdk::Screen::get_default()) GTEST_SKIP() << "no display";
    AppLangTestAccess::set(AppLang::en);
    NotificationCenter::Ports ports;
    ports.prefs = &prefs_;
    // Returns the same shared fake on each call, so answers a test pushes into api_ after the
    // center was built still reach it.
    ports.api = [this] { return api_; };
    ports.testMode = true;
    center_ = std::make_unique<NotificationCenter>(std::move(ports));
    window_.set_default_size(450, 720);
    header_.set_valign(Gtk::ALIGN_START);
    header_.set_halign(Gtk::ALIGN_END);
    page_.add(header_);
    window_.add(page_);
  }

  // Builds the button around a factory for the settings model, puts it into the page and returns
  // once the window has been drawn. The caller owns the button although header_ shows it. The
  // factory reads fixture members when it is called, so a test scripts its answers and sign-in
  // state before opening the sheet.
  std::unique_ptr<NotificationsButton> button() {
    auto made = std::make_unique<NotificationsButton>([this] {
      NotificationSettingsModel::Ports ports;
      ports.auth = [this] { return auth_; };
      ports.center = center_.get();
      return NotificationSettingsModel::create(std::move(ports));
    });
    header_.add(*made);
    test::showAndWaitDrawn(window_);
    return made;
  }

  // The completer is already completed when it is queued, so a request that takes it has its
  // result without a further step from the test.
  static Completer<NoticePrefs> answer(NoticePrefs::Switches switches) {
    Completer<NoticePrefs> c;
    c.complete(NoticePrefs{std::move(switches)});
    return c;
  }

  // The visible flag belongs to the widget alone and stays true inside a hidden parent; being
  // mapped also requires its ancestors to be mapped.
  static bool shows(Gtk::Widget& widget) { return widget.get_visible() && widget.get_mapped(); }

  Gtk::Window window_;
  Gtk::Overlay page_;
  Gtk::Box header_;
  test::MemoryPrefs prefs_;
  std::shared_ptr<FakeNotificationsApi> api_ = std::make_shared<FakeNotificationsApi>();
  std::unique_ptr<NotificationCenter> center_;
  // Each test starts signed in as account 9; a test for another state overwrites this before it
  // makes the button.
  AuthState auth_ = [] {
    AuthAuthenticated a;
    a.account.accountId = 9;
    a.accessToken = "tok";
    return AuthState(a);
  }();
};

TEST_F(NotificationSettingsTest, AFailedSaveTurnsTheSwitchBackAndSaysSo) {
  api_->prefsAnswers.push_back(answer({{"expiry", true},
                                       {"broadcast", true},
                                       {"update", false},
                                       {"assistant", true},
                                       {"support", true}}));
  auto bell = button();
  EXPECT_EQ(bell->get_tooltip_text(), "Notifications");
  NotificationSettingsSheet* sheet = bell->open();
  ASSERT_NE(sheet, nullptr);
  // switchOf gives null until the rows exist, so the wait covers both the loaded answer and the
  // sheet being on screen. The lines below dereference the switches without checking.
  ASSERT_TRUE(test::pumpUntil([&] { return sheet->switchOf("support") && sheet->get_mapped(); }));
  for (const char* category : {"expiry", "broadcast", "assistant", "support"}) {
    EXPECT_TRUE(sheet->switchOf(category)->get_active()) << category;
  }
  EXPECT_FALSE(sheet->switchOf("update")->get_active());
  EXPECT_FALSE(shows(sheet->hint()));
  EXPECT_FALSE(shows(sheet->spinner()));
  EXPECT_EQ(NotificationSettingsSheet::categoryTitle("broadcast"), "News and offers");
  test::redrawn(window_);
  test::screenshot(window_, "notification-settings-en");

  // Left uncompleted on purpose: the save stays pending, which lets the test look at the sheet in
  // between. The queued copy shares its result with this one, so failing this one later ends the
  // request.
  Completer<NoticePrefs> saved;
  api_->saveAnswers.push_back(saved);
  sheet->switchOf("broadcast")->set_active(false);
  // Shown at once; every row waits for the save.
  EXPECT_FALSE(sheet->switchOf("broadcast")->get_active());
  EXPECT_FALSE(sheet->switchOf("expiry")->get_sensitive());
  // Stops the test here if nothing was sent, since the next line indexes the first save. That save
  // carries all five categories, not just the changed one.
  ASSERT_EQ(api_->saves.size(), 1u);
  EXPECT_EQ(api_->saves[0], (std::map<std::string, bool>{{"expiry", true},
                                                         {"broadcast", false},
                                                         {"update", false},
                                                         {"assistant", true},
                                                         {"support", true}}));
  // No second save while one runs.
  sheet->switchOf("assistant")->set_active(false);
  // An insensitive widget refuses user input but not a set_active call from code, so the toggle
  // above does test that a running save blocks another one.
  EXPECT_EQ(api_->saves.size(), 1u);

  // The sheet reacts within this call; nothing is pumped before the checks. Both switches return
  // to the loaded values: broadcast, whose save failed, and assistant, which was flipped meanwhile
  // and never sent.
  saved.fail(std::make_exception_ptr(NotificationsApiException(500)));
  EXPECT_TRUE(sheet->switchOf("broadcast")->get_active());
  EXPECT_TRUE(sheet->switchOf("assistant")->get_active());
  EXPECT_TRUE(sheet->switchOf("broadcast")->get_sensitive());
  EXPECT_EQ(sheet->errorLabel().get_text(), "Couldn't save. Please try again.");
  EXPECT_TRUE(sheet->errorLabel().get_visible());
  test::redrawn(window_);
  test::screenshot(window_, "notification-settings-save-failed");

  // The error line follows a language switch as every other text of the sheet does.
  AppLangTestAccess::set(AppLang::ru);
  Relabel::signalRelabel().emit(AppLang::ru);
  EXPECT_EQ(sheet->errorLabel().get_text(), "Не удалось сохранить. Попробуйте ещё раз.");
  AppLangTestAccess::set(AppLang::en);
  Relabel::signalRelabel().emit(AppLang::en);
  EXPECT_EQ(sheet->errorLabel().get_text(), "Couldn't save. Please try again.");

  // A save that goes through takes the service's answer and clears the error.
  api_->saveAnswers.push_back(
      answer({{"expiry", true}, {"broadcast", true}, {"update", true}, {"assistant", false}}));
  // The scripted answer differs from what the sheet held: update was off and comes back on, and
  // support is missing. The checks below therefore tell the service's answer apart from the
  // sheet's own state, and the support row disappears.
  sheet->switchOf("assistant")->set_active(false);
  EXPECT_FALSE(sheet->errorLabel().get_visible());
  EXPECT_EQ(sheet->switchOf("support"), nullptr);
  EXPECT_TRUE(sheet->switchOf("update")->get_active());
  EXPECT_EQ(prefs_.getBool("notify_assistant_on"), false);
}

TEST_F(NotificationSettingsTest, WithoutSupportFourRowsAndALoadFailureShowsNoRows) {
  api_->prefsAnswers.push_back(
      answer({{"expiry", true}, {"broadcast", true}, {"update", true}, {"assistant", true}}));
  auto bell = button();
  NotificationSettingsSheet* sheet = bell->open();
  ASSERT_TRUE(test::pumpUntil([&] { return sheet->switchOf("assistant") != nullptr; }));
  EXPECT_EQ(sheet->switchOf("support"), nullptr);
  // The first sheet is closed and its pending events are drained before the second is opened, so
  // the next open starts a new load instead of meeting a sheet still on its way out.
  if (auto* held = BottomSheet::of(*sheet)) held->close();
  test::drain();

  // Nothing scripted: the load fails.
  NotificationSettingsSheet* failed = bell->open();
  // The failure arrives through the main loop, so the test waits for the error line before it
  // checks that no rows were built and that the spinner stopped.
  ASSERT_TRUE(test::pumpUntil([&] { return failed->errorLabel().get_visible(); }));
  EXPECT_EQ(failed->errorLabel().get_text(), "Couldn't load the settings. Check your internet.");
  EXPECT_EQ(failed->switchOf("expiry"), nullptr);
  EXPECT_FALSE(failed->spinner().get_visible());
}

TEST_F(NotificationSettingsTest, SignedOutTheSheetWaitsAndNeverLoads) {
  // Replaced before the button exists, so the model sees the signed-out state from its first read.
  auth_ = AuthUnauthenticated{};
  auto bell = button();
  NotificationSettingsSheet* sheet = bell->open();
  ASSERT_TRUE(test::pumpUntil([&] { return sheet->get_mapped(); }));
  EXPECT_TRUE(shows(sheet->spinner()));
  EXPECT_TRUE(shows(sheet->hint()));
  // Counts requests, not results: a load that was sent and then ignored would also fail here.
  EXPECT_EQ(api_->prefsCalls, 0);
  EXPECT_EQ(sheet->switchOf("expiry"), nullptr);

  // "Allow notifications" with a desktop component that cannot start: there is no settings
  // page to send the user to, so the sheet says where to look.
  sheet->allowButton().clicked();
  ASSERT_TRUE(test::pumpUntil([&] { return sheet->errorLabel().get_visible(); }));
  EXPECT_EQ(sheet->errorLabel().get_text(),
            "Allow notifications for Vesk Dovi in the system settings.");
  // The error line takes the hint's place, and no permission result was sent to the service.
  EXPECT_FALSE(sheet->hint().get_visible());
  EXPECT_TRUE(api_->permissions.empty());
}

}  // namespace
}  // namespace vesk
