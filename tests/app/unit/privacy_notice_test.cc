/*
 * Checks a stored yes/no answer to a privacy notice and the list of items that the notice shows.
 * PrivacyNoticeSeen runs on an in-memory store whose reads and writes can be made to fail: build()
 * loads the stored flag into value(), and accept() changes the value before it saves. A second
 * object on the same store plays the next start of the app. The item test switches the language
 * through a notifier and fetches the list again after each switch, since the texts follow the
 * current language.
 */
#include <gtest/gtest.h>

#include "app/memory_prefs.h"
#include "app/stored_names.h"
#include "core/i18n/app_lang.h"
#include "core/i18n/app_lang_notifier.h"
#include "features/auth/privacy_notice_items.h"
#include "features/auth/privacy_notice_seen.h"

namespace stored = vesk::test::stored;

namespace vesk {
namespace {

TEST(PrivacyNoticeSeenTest, ReadsFalseUntilAccepted) {
  test::MemoryPrefs prefs;
  PrivacyNoticeSeen seen(&prefs);
  // Before build() the value is empty rather than false, so "not loaded yet" and "not accepted"
  // stay apart.
  EXPECT_FALSE(seen.value().has_value());
  EXPECT_FALSE(seen.build());
  EXPECT_EQ(seen.value(), false);

  prefs.setBool(stored::kPrivacyNotice, true);
  PrivacyNoticeSeen next_start(&prefs);
  EXPECT_TRUE(next_start.build());
}

TEST(PrivacyNoticeSeenTest, FailingOrMissingStoreReadsFalse) {
  test::MemoryPrefs prefs;
  prefs.setBool(stored::kPrivacyNotice, true);
  prefs.fail_reads = true;
  EXPECT_FALSE(PrivacyNoticeSeen(&prefs).build());
  EXPECT_FALSE(PrivacyNoticeSeen(nullptr).build());
}

TEST(PrivacyNoticeSeenTest, AcceptMovesOnBeforeSaving) {
  test::MemoryPrefs prefs;
  PrivacyNoticeSeen seen(&prefs);
  seen.build();
  std::optional<bool> saved_at_notify;
  // The listener reads the store at the moment of the signal; finding nothing there proves that
  // the change is announced before the write.
  seen.signalChanged().connect(
      [&](bool) { saved_at_notify = prefs.getBool(stored::kPrivacyNotice); });
  seen.accept();
  EXPECT_EQ(seen.value(), true);
  EXPECT_FALSE(saved_at_notify.has_value());
  EXPECT_EQ(prefs.getBool(stored::kPrivacyNotice), true);
}

TEST(PrivacyNoticeSeenTest, UnwritableStoreLeadsOnNowAndAsksAgainNextStart) {
  for (bool throws : {false, true}) {
    test::MemoryPrefs prefs;
    prefs.fail_writes = true;
    prefs.throw_on_write = throws;
    PrivacyNoticeSeen seen(&prefs);
    seen.build();
    seen.accept();
    EXPECT_EQ(seen.value(), true);
    // Only the throwing is switched off; nothing from accept() reached the store, so a new object
    // must read false.
    prefs.throw_on_write = false;
    PrivacyNoticeSeen next_start(&prefs);
    EXPECT_FALSE(next_start.build());
  }
}

TEST(PrivacyNoticeItemsTest, SixItemsInEveryLanguageWithTelegramIdUnchanged) {
  test::MemoryPrefs prefs;
  AppLangNotifier notifier(&prefs);
  for (AppLang::Value v : AppLang::all()) {
    notifier.choose(v);
    auto items = privacyNoticeItems();
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0].title, "Telegram ID");
    EXPECT_EQ(items[0].icon, PrivacyNoticeItem::Icon::badge);
    EXPECT_EQ(items[5].icon, PrivacyNoticeItem::Icon::bell);
    for (const auto& item : items) {
      EXPECT_FALSE(item.text.empty());
      // This is a desktop app: no phone platform's notifications are promised.
      EXPECT_EQ(item.text.find("Apple"), std::string::npos);
    }
  }
  // The loop leaves its last language selected, so English is chosen again before English wording
  // is compared.
  notifier.choose(AppLang::en);
  auto items = privacyNoticeItems();
  EXPECT_EQ(items[4].title, "Conversations");
  EXPECT_NE(items[4].text.find("Desktop notifications tell you about replies and open the chat; "
                               "the chat button shows the unread count."),
            std::string::npos);
}

}  // namespace
}  // namespace vesk
