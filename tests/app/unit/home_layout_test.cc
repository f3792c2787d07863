// The home screen's layout decisions without a display: the compact rule, the status texts in
// the three languages, the names of the route list and which controls take input.
#include <gtest/gtest.h>

#include "core/i18n/app_lang.h"
#include "features/android_auto/home/home_layout.h"

namespace vesk {

// Defined in namespace vesk and not in the unnamed one, so it has external linkage.
// home_state_test.cc defines the same struct, and if both are linked into one program the two
// definitions must stay token for token alike.
struct AppLangTestAccess {
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

namespace {

namespace hl = home_layout;

// The current language is shared state that outlives a test, so English is set before and after.
// The English literals below then hold whatever an earlier test selected, and a test may end in
// another language without restoring it.
class HomeLayout : public ::testing::Test {
 protected:
  void SetUp() override { AppLangTestAccess::set(AppLang::en); }
  void TearDown() override { AppLangTestAccess::set(AppLang::en); }
};

TEST_F(HomeLayout, CompactRule) {
  struct Case {
    double w, h, scale;
    bool compact;
  } cases[] = {
      {360, 640, 1.0, true},    // a small window
      {800, 600, 1.0, false},   // shortest side 600
      {450, 720, 1.0, false},   // the launcher's default window
      {450, 719, 1.0, true},    // a pixel lower
      {374, 900, 1.0, true},    // narrow
      {375, 900, 1.0, false},   //
      {450, 720, 1.25, false},  // 16 pt scaled to exactly 20 pt
      {450, 720, 1.3, true},    // larger text
      {900, 900, 2.0, false},   // large text in a large window
      {599, 1000, 1.3, true},   //
      {1000, 599, 1.0, true},   // low and wide
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hl::isCompact(c.w, c.h, c.scale), c.compact) << c.w << "x" << c.h << " @" << c.scale;
  }
}

TEST_F(HomeLayout, SizesOfTheButtonAndTheStatusLine) {
  EXPECT_EQ(hl::autoButtonSize(false, 450, 720), 264);
  EXPECT_EQ(hl::autoButtonSize(true, 360, 640), 166);  // 0.26 x 640 < 0.58 x 360
  EXPECT_EQ(hl::autoButtonSize(true, 200, 640), 116);  // 0.58 x 200
  // The three values fit 28 percent of the argument held between 48 and 150: 400 gives 112, 100
  // would give 28 and is raised, 900 would give 252 and is cut.
  EXPECT_EQ(hl::advancedButtonSize(100), 48);
  EXPECT_EQ(hl::advancedButtonSize(400), 112);
  EXPECT_EQ(hl::advancedButtonSize(900), 150);
  // The flag moves the limit from 320 to 490, and a size equal to the limit is no longer compact.
  EXPECT_TRUE(hl::controlsCompact(319, false));
  EXPECT_FALSE(hl::controlsCompact(320, false));
  EXPECT_TRUE(hl::controlsCompact(489, true));
  EXPECT_FALSE(hl::controlsCompact(490, true));
  EXPECT_EQ(hl::statusLineHeight(1.0), 40);
  EXPECT_EQ(hl::statusLineHeight(2.0), 78);
}

TEST_F(HomeLayout, StatusTextsInThreeLanguages) {
  using S = std::optional<AutoStatus>;
  struct Case {
    S status;
    bool getting;
    const char *en, *ru, *zh;
  } cases[] = {
      {AutoStatus::connected, false, "VPN is on", "VPN включён", "VPN 已开启"},
      {AutoStatus::connecting, true, "Getting settings…", "Получаем настройки…", "正在获取设置…"},
      {AutoStatus::connecting, false, "Starting the connection…", "Запускаем подключение…",
       "正在启动连接…"},
      {AutoStatus::disconnecting, false, "Disconnecting…", "Отключаемся…", "正在断开…"},
      {AutoStatus::disconnected, false, "VPN is off", "VPN выключен", "VPN 已关闭"},
      {std::nullopt, false, "Checking the VPN status…", "Проверяем статус VPN…",
       "正在检查 VPN 状态…"},
  };
  for (const auto& c : cases) {
    // statusText takes no language argument, so the same status is read again after a switch.
    // English has to be set anew because the previous row ended in Chinese.
    AppLangTestAccess::set(AppLang::en);
    EXPECT_EQ(hl::statusText(c.status, c.getting), c.en);
    AppLangTestAccess::set(AppLang::ru);
    EXPECT_EQ(hl::statusText(c.status, c.getting), c.ru);
    AppLangTestAccess::set(AppLang::zh);
    EXPECT_EQ(hl::statusText(c.status, c.getting), c.zh);
  }
  // Chinese is still current here, so these two names show that statusName is not translated.
  EXPECT_EQ(hl::statusName(std::nullopt), "unknown");
  EXPECT_EQ(hl::statusName(AutoStatus::disconnecting), "disconnecting");
}

// A name that occurs once stays bare, while the first Germany already carries 1. Whether a name
// repeats must therefore be known before its first entry is written.
TEST_F(HomeLayout, DuplicateRouteNamesAreNumberedInListOrder) {
  EXPECT_EQ(hl::routeNames({"Germany", "France", "Germany", "Germany"}),
            (std::vector<std::string>{"Germany · 1", "France", "Germany · 2", "Germany · 3"}));
  EXPECT_EQ(hl::routeNames({"Германия", "Германия"}),
            (std::vector<std::string>{"Германия · 1", "Германия · 2"}));
  EXPECT_EQ(hl::routeNames({"Finland"}), std::vector<std::string>{"Finland"});
  EXPECT_TRUE(hl::routeNames({}).empty());
  // The separator is a space, a middle dot (U+00B7) and a space.
  EXPECT_EQ(hl::routeNames({"A", "A"})[0], "A \xC2\xB7 1");
}

TEST_F(HomeLayout, ConnectButtonEnabling) {
  using S = std::optional<AutoStatus>;
  struct Case {
    S status;
    // full and simple are the expected answers of the two enabling functions for the same inputs.
    // Leaving turns both off, even in the two settled statuses where both would otherwise be on.
    bool busy, leaving, full, simple;
  } cases[] = {
      {AutoStatus::disconnected, false, false, true, true},
      {AutoStatus::connected, false, false, true, true},
      {AutoStatus::connected, true, false, true, true},      // a stop while busy
      {AutoStatus::disconnected, true, false, false, true},  // busy: only the simple one
      {AutoStatus::connecting, false, false, false, true},   // the simple one cancels
      {AutoStatus::disconnecting, false, false, false, false},
      {std::nullopt, false, false, false, false},
      {AutoStatus::connected, false, true, false, false},  // leaving
      {AutoStatus::disconnected, false, true, false, false},
  };
  for (const auto& c : cases) {
    hl::ButtonInputs in{c.status, c.busy, c.leaving};
    const std::string at =
        hl::statusName(c.status) + (c.busy ? " busy" : "") + (c.leaving ? " leaving" : "");
    EXPECT_EQ(hl::connectEnabledFull(in), c.full) << at;
    EXPECT_EQ(hl::connectEnabledSimple(in), c.simple) << at;
  }
}

// The inputs are filled by position and four of the five values are bools, so a reordered field
// would still compile and change what these cases mean.
TEST_F(HomeLayout, ActionsAfterAFailure) {
  // While connecting only the cancel.
  hl::ActionInputs connecting{AutoStatus::connecting, true, true, true, true};
  EXPECT_TRUE(hl::showCancel(connecting));
  EXPECT_FALSE(hl::showTryAgain(connecting));
  EXPECT_FALSE(hl::showSupportContact(connecting));
  EXPECT_FALSE(hl::showCopyCode(connecting));
  // A connect failure with a code once the VPN is off: retry, support, copy.
  hl::ActionInputs failed{AutoStatus::disconnected, false, true, true, true};
  EXPECT_TRUE(hl::showTryAgain(failed));
  EXPECT_TRUE(hl::showSupportContact(failed));
  EXPECT_TRUE(hl::showCopyCode(failed));
  // Still busy, or not off yet: no retry.
  EXPECT_FALSE(hl::showTryAgain({AutoStatus::disconnected, true, true, true, true}));
  EXPECT_FALSE(hl::showTryAgain({std::nullopt, false, true, true, true}));
  // A failure without a code and without retry: support only.
  hl::ActionInputs plain{AutoStatus::connected, false, true, false, false};
  EXPECT_TRUE(hl::showSupportContact(plain));
  EXPECT_FALSE(hl::showCopyCode(plain));
  EXPECT_FALSE(hl::showTryAgain(plain));
  // The row leaves the compact auto mode when nothing needs it.
  EXPECT_TRUE(hl::actionRowLeftOut(plain, true, false));
  // Changing either flag keeps the row. With the flags that drop it for plain, a retry or a cancel
  // to show still keeps it; the support contact, which plain does offer, is not enough.
  EXPECT_FALSE(hl::actionRowLeftOut(plain, true, true));
  EXPECT_FALSE(hl::actionRowLeftOut(plain, false, false));
  EXPECT_FALSE(hl::actionRowLeftOut(failed, true, false));
  EXPECT_FALSE(hl::actionRowLeftOut(connecting, true, false));
  EXPECT_TRUE(hl::actionAreaShowsActions(failed));
  EXPECT_FALSE(hl::actionAreaShowsActions(plain));
}

TEST_F(HomeLayout, RoutePanelTextsAndTaps) {
  // U+2011 is a hyphen that allows no line break. This kind of escape takes exactly four hex
  // digits, so the F after it stays a letter.
  EXPECT_EQ(hl::networkBadgeText(std::string("wifi")), "Wi\u2011Fi");
  EXPECT_EQ(hl::networkBadgeText(std::string("cellular")), "Mobile network");
  EXPECT_EQ(hl::networkBadgeText(std::string("ethernet")), "Ethernet");
  EXPECT_EQ(hl::networkBadgeText(std::string("other")), "Current network");
  EXPECT_EQ(hl::networkBadgeText(std::nullopt), "Identifying network…");

  // The two flags are the same as in the next call, so this pair pins the precedence: an
  // installation without support wins over a failed refresh.
  EXPECT_EQ(hl::emptyRoutesText(ContainersSupported::no, true, true),
            "Advanced Mode is unavailable for this installation.");
  EXPECT_EQ(hl::emptyRoutesText(ContainersSupported::yes, true, true), "Could not refresh routes.");
  EXPECT_EQ(hl::emptyRoutesText(ContainersSupported::unknown, false, false), "Finding routes…");
  EXPECT_EQ(hl::emptyRoutesText(ContainersSupported::yes, false, true),
            "No available servers for this network yet.");
  AppLangTestAccess::set(AppLang::ru);
  EXPECT_EQ(hl::networkBadgeText(std::string("cellular")), "Мобильная сеть");

  // Both settled statuses accept taps with these flags. Changing either flag, or a connecting or
  // unknown status, refuses them.
  EXPECT_TRUE(hl::routeTapsEnabled(false, true, AutoStatus::connected));
  EXPECT_TRUE(hl::routeTapsEnabled(false, true, AutoStatus::disconnected));
  EXPECT_FALSE(hl::routeTapsEnabled(true, true, AutoStatus::disconnected));
  EXPECT_FALSE(hl::routeTapsEnabled(false, false, AutoStatus::disconnected));
  EXPECT_FALSE(hl::routeTapsEnabled(false, true, AutoStatus::connecting));
  EXPECT_FALSE(hl::routeTapsEnabled(false, true, std::nullopt));

  EXPECT_TRUE(hl::simpleShowsTerm(true, false));
  EXPECT_TRUE(hl::simpleShowsTerm(false, true));
  EXPECT_FALSE(hl::simpleShowsTerm(false, false));
}

}  // namespace
}  // namespace vesk
