/*
 * Checks how the interface language is chosen, stored and turned into text. loadAppLang takes a
 * saved code from the preferences or else the system locale, and makes the result the current
 * language; AppLangNotifier changes it later, tells its listeners and saves the choice. tr and
 * Brand read that current language when they are called. It is shared by the whole process, so
 * tests that depend on its starting value set it first instead of relying on what an earlier test
 * left.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/memory_prefs.h"
#include "app/stored_names.h"
#include "core/brand/brand.h"
#include "core/i18n/app_lang.h"
#include "core/i18n/app_lang_notifier.h"
#include "core/i18n/load_app_lang.h"
#include "core/i18n/tr.h"

namespace stored = vesk::test::stored;

namespace vesk {

// Test-only writer of the process-wide language.
struct AppLangTestAccess {
  // Takes no preferences or notifier, so a test can set its starting point without saving or
  // signalling through the objects it checks.
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

namespace {

// Read during static initialisation, before any test can have loaded or chosen a language.
const std::string kTrAtStart = tr("ru-text", "en-text", "zh-text");

// Compares the text captured at start-up. Calling tr here would depend on which tests ran before.
TEST(TrTest, BeforeLoadingGivesRussian) { EXPECT_EQ(kTrAtStart, "ru-text"); }

// The arguments go Russian, English, Chinese, but the members of AppLang are numbered English,
// Russian, Chinese. Picking an argument by index() would swap the first two.
TEST(TrTest, PicksByCurrentLanguageFromRussianEnglishChineseArguments) {
  const std::pair<AppLang, const char*> cases[] = {
      {AppLang::en, "en-text"}, {AppLang::ru, "ru-text"}, {AppLang::zh, "zh-text"}};
  for (const auto& [lang, expected] : cases) {
    AppLangTestAccess::set(lang);
    EXPECT_EQ(tr("ru-text", "en-text", "zh-text"), expected) << lang.code();
  }
}

TEST(AppLangTest, ByCodeIsExactAndCaseSensitive) {
  EXPECT_EQ(AppLang::byCode("en"), AppLang(AppLang::en));
  EXPECT_EQ(AppLang::byCode("ru"), AppLang(AppLang::ru));
  EXPECT_EQ(AppLang::byCode("zh"), AppLang(AppLang::zh));
  for (std::optional<std::string_view> code :
       {std::optional<std::string_view>("RU"), std::optional<std::string_view>("de"),
        std::optional<std::string_view>(""), std::optional<std::string_view>("zh-Hans"),
        std::optional<std::string_view>()}) {
    // An absent code has no text to print, so the message names it apart from the empty one.
    EXPECT_FALSE(AppLang::byCode(code).has_value()) << code.value_or("<absent>");
  }
}

TEST(AppLangTest, MembersKeepOrderNamesAndLocales) {
  EXPECT_EQ(AppLang(AppLang::en).index(), 0);
  EXPECT_EQ(AppLang(AppLang::ru).index(), 1);
  EXPECT_EQ(AppLang(AppLang::zh).index(), 2);
  EXPECT_EQ(AppLang(AppLang::ru).nativeName(), "Русский");
  EXPECT_EQ(AppLang(AppLang::zh).nativeName(), "简体中文");
  // The locale differs from the code here: byCode accepts "zh" and refuses "zh-Hans", so the
  // locale is no substitute for the code when saving.
  EXPECT_EQ(AppLang(AppLang::zh).locale(), "zh-Hans");
  EXPECT_EQ(AppLang(AppLang::en).locale(), "en");
}

struct LoadCase {
  // No value means the key is never written, which is a different case from a saved empty text.
  std::optional<std::string> saved;
  std::string locale;
  AppLang expected;
};

TEST(LoadAppLangTest, SavedChoiceElseSystemLocale) {
  const LoadCase cases[] = {
      // No saved choice: the system locale's language decides.
      {std::nullopt, "ru_RU.UTF-8", AppLang::ru},
      {std::nullopt, "ru_UA", AppLang::ru},
      {std::nullopt, "zh_CN.UTF-8", AppLang::zh},
      {std::nullopt, "zh_TW", AppLang::zh},
      {std::nullopt, "zh_HK.UTF-8@stroke", AppLang::zh},
      {std::nullopt, "uk_UA.UTF-8", AppLang::en},
      {std::nullopt, "de_DE", AppLang::en},
      {std::nullopt, "en_US.UTF-8", AppLang::en},
      {std::nullopt, "C", AppLang::en},
      {std::nullopt, "C.UTF-8", AppLang::en},
      {std::nullopt, "POSIX", AppLang::en},
      {std::nullopt, "", AppLang::en},
      {std::nullopt, "RU_ru", AppLang::ru},
      // A saved member code wins over any locale.
      {"ru", "zh_TW", AppLang::ru},
      {"zh", "C", AppLang::zh},
      {"en", "ru_RU.UTF-8", AppLang::en},
      // A saved text that is no member's code is ignored.
      {"de", "ru_RU.UTF-8", AppLang::ru},
      {"RU", "uk_UA", AppLang::en},
      {"", "zh_CN", AppLang::zh},
  };
  for (const auto& c : cases) {
    test::MemoryPrefs prefs;
    if (c.saved) prefs.setString(stored::kAppLang, *c.saved);
    // Starts from a language other than the expected one, English for Russian and Russian for the
    // rest. The check of current() below can then pass only if loadAppLang set it.
    AppLangTestAccess::set(c.expected == AppLang::ru ? AppLang::en : AppLang::ru);
    // The locale comes from the lambda, so the machine's environment has no influence. Case is
    // ignored in the locale but not in a saved code: "RU_ru" gives Russian, while a saved "RU" is
    // dropped and "uk_UA" then leads to English.
    AppLang got = loadAppLang(&prefs, [&] { return c.locale; });
    EXPECT_EQ(got, c.expected) << "saved=" << c.saved.value_or("<none>") << " locale=" << c.locale;
    EXPECT_EQ(AppLang::current(), c.expected);
  }
}

TEST(LoadAppLangTest, MissingOrFailingStoreFallsBackToSystemLocale) {
  EXPECT_EQ(loadAppLang(nullptr, [] { return std::string("zh_SG"); }), AppLang(AppLang::zh));
  test::MemoryPrefs prefs;
  prefs.setString(stored::kAppLang, "en");
  // Set after the write, so the store does hold "en". Getting Russian shows that the failed read
  // was treated like a missing choice.
  prefs.fail_reads = true;
  EXPECT_EQ(loadAppLang(&prefs, [] { return std::string("ru_RU"); }), AppLang(AppLang::ru));
}

TEST(LoadAppLangTest, SystemLocaleComesFromTheEnvironment) {
  // GLib reads LANGUAGE first; the first entry of its list is the full locale name.
  setenv("LANGUAGE", "zh_TW:en", 1);
  EXPECT_EQ(firstSystemLocale(), "zh_TW");
  test::MemoryPrefs prefs;
  // Without a second argument the locale is read from the environment, and the empty store leaves
  // the decision to it.
  EXPECT_EQ(loadAppLang(&prefs), AppLang(AppLang::zh));
  // The environment belongs to the whole process, so the variable must not stay for later tests.
  unsetenv("LANGUAGE");
}

TEST(LangForLocaleTest, NormalisesDeprecatedCodesBeforeComparing) {
  // "iw" is the old code for Hebrew, which is not one of the app's languages, so the answer is
  // English.
  EXPECT_EQ(langForLocale("iw_IL"), AppLang(AppLang::en));
  EXPECT_EQ(langForLocale("zh-Hant-TW"), AppLang(AppLang::zh));
  EXPECT_EQ(langForLocale("ru"), AppLang(AppLang::ru));
}

TEST(AppLangNotifierTest, ChooseSetsCurrentBeforeNotifyingThenSaves) {
  AppLangTestAccess::set(AppLang::ru);
  test::MemoryPrefs prefs;
  AppLangNotifier notifier(&prefs);
  EXPECT_EQ(notifier.state(), AppLang(AppLang::ru));
  std::string seen_text;
  std::optional<std::string> saved_at_notify;
  // Records what a listener can see at the moment of the signal. Text must already be in the new
  // language, as listeners redraw with tr, and nothing has been saved yet.
  notifier.signalChanged().connect([&](AppLang) {
    seen_text = tr("ru", "en", "zh");
    saved_at_notify = prefs.getString(stored::kAppLang);
  });
  notifier.choose(AppLang::zh);
  EXPECT_EQ(seen_text, "zh");
  EXPECT_FALSE(saved_at_notify.has_value());
  EXPECT_EQ(notifier.state(), AppLang(AppLang::zh));
  EXPECT_EQ(prefs.getString(stored::kAppLang), "zh");
  // The next start opens in the chosen language whatever the system says.
  EXPECT_EQ(loadAppLang(&prefs, [] { return std::string("ru_RU"); }), AppLang(AppLang::zh));
}

// Covers a store that fails with and without an exception. Neither may escape from choose or undo
// the switch, since the language is set before the save is tried.
TEST(AppLangNotifierTest, FailingStoreStillSwitchesForThisRun) {
  for (bool throws : {false, true}) {
    AppLangTestAccess::set(AppLang::ru);
    test::MemoryPrefs prefs;
    prefs.fail_writes = true;
    prefs.throw_on_write = throws;
    AppLangNotifier notifier(&prefs);
    notifier.choose(AppLang::en);
    EXPECT_EQ(AppLang::current(), AppLang(AppLang::en));
    EXPECT_EQ(notifier.state(), AppLang(AppLang::en));
  }
}

// Choosing the current language is not skipped: it gives one signal and one write. This also
// stores a language that so far came only from the locale.
TEST(AppLangNotifierTest, ChoosingTheSameLanguageSavesAgain) {
  AppLangTestAccess::set(AppLang::en);
  test::MemoryPrefs prefs;
  AppLangNotifier notifier(&prefs);
  int notified = 0;
  notifier.signalChanged().connect([&](AppLang) { ++notified; });
  notifier.choose(AppLang::en);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(prefs.writes, 1);
  EXPECT_EQ(prefs.getString(stored::kAppLang), "en");
}

TEST(BrandTest, PrivacyPolicyAnchorIsRuOnlyForRussian) {
  const std::pair<AppLang, const char*> cases[] = {
      {AppLang::ru, "#ru"}, {AppLang::en, "#en"}, {AppLang::zh, "#en"}};
  for (const auto& [lang, anchor] : cases) {
    AppLangTestAccess::set(lang);
    std::string url = Brand::privacyPolicy();
    // Guards the subtraction below, which would wrap around for a shorter text because size() is
    // unsigned.
    ASSERT_GE(url.size(), 3u);
    EXPECT_EQ(url.substr(url.size() - 3), anchor) << lang.code();
    // The first '#' is also the start of the last three characters, so the URL has exactly one
    // anchor.
    EXPECT_EQ(url.find('#'), url.size() - 3) << url;
  }
  AppLangTestAccess::set(AppLang::en);
  EXPECT_EQ(Brand::inactiveSubscription(), "Your subscription is inactive.");
}

}  // namespace
}  // namespace vesk
