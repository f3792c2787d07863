// The keyring token store: its state table over the session flag, the current entry and the
// older forms, and the checks of a write.
#include <glib.h>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "app/settled.h"
#include "app/stored_names.h"
#include "core/async/completer.h"
#include "core/auth/secure_token_store.h"
#include "core/model/failures.h"
#include "core/platform/memory_prefs.h"
#include "core/platform/memory_secure_store.h"

namespace stored = vesk::test::stored;

namespace vesk {
namespace {

using Op = MemorySecureStore::Op;

// The two pairs share no text, so a result shows whether it came from the current entry or from an
// older form.
const StoredTokens kCurrent{"access-now", "refresh-now"};
const StoredTokens kOlder{"access-old", "refresh-old"};
// The exact text of the keyring entry, compared byte for byte after a write. A change of key order
// or spacing in the store would fail these tests.
const std::string kCurrentText = R"({"a":"access-now","r":"refresh-now"})";
const std::string kOlderText = R"({"a":"access-old","r":"refresh-old"})";

using test::settled;

// Off and unset are different states. Off means that there is no session and the answer comes
// without the keyring; unset means that nothing was recorded yet, so the older forms are searched
// as well.
enum class Flag { off, on, unset };
// For throwing, a valid entry is present but the first keyring read fails.
enum class Current { valid, absent, invalid, throwing };
enum class Older { none, prefFallback, keyringV2, earliestPair };
enum class Result { none, current, older, unavailable, invalid, keyringError };
enum class Entry { same, older };

// The first three fields describe the state before the read; the other four are what must hold
// after it.
struct Row {
  Flag flag;
  Current current;
  Older older;
  Result result;
  // Empty means that the preference must still be absent, which is not the same as false.
  std::optional<bool> flagAfter;
  // With same, the entry must equal what was there before the read, including an invalid text or
  // no entry at all.
  Entry entryAfter;
  // Has no effect in rows with Older::none, where there is nothing to keep or remove.
  bool olderKept;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. The numbers
// are enum positions: "flag 2, entry 1, older 0" is unset, absent and none.
void PrintTo(const Row& row, std::ostream* out) {
  *out << "flag " << static_cast<int>(row.flag) << ", entry " << static_cast<int>(row.current)
       << ", older " << static_cast<int>(row.older);
}

// GLib returns a buffer that the caller must release with g_free, so the text is copied before the
// buffer goes.
std::string base64(const std::string& text) {
  gchar* out = g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
  std::string s(out);
  g_free(out);
  return s;
}

class TokenStoreTable : public ::testing::TestWithParam<Row> {};

TEST_P(TokenStoreTable, ReadAnswersAndLeavesTheKeys) {
  const Row& row = GetParam();
  MemoryPrefs prefs;
  auto keyring = std::make_shared<MemorySecureStore>();
  if (row.flag != Flag::unset) prefs.setBool(stored::kHasSession, row.flag == Flag::on);
  // The throwing case stores the valid pair too, so the failure comes from the read and not from
  // missing data.
  if (row.current == Current::valid || row.current == Current::throwing) {
    keyring->put(stored::kTokenPair, kCurrentText);
  }
  // Well-formed JSON with both keys, invalid only because the access token is empty.
  if (row.current == Current::invalid) keyring->put(stored::kTokenPair, R"({"a":"","r":"x"})");
  if (row.current == Current::throwing) keyring->failNext(Op::kRead);
  std::set<std::string> olderKeyring;
  std::set<std::string> olderPrefs;
  switch (row.older) {
    case Older::none:
      break;
    case Older::prefFallback:
      // This form lives in the preferences, not the keyring, and holds the JSON text in base64.
      prefs.setString(stored::kFallbackPair, base64(kOlderText));
      olderPrefs = {stored::kFallbackPair};
      break;
    case Older::keyringV2:
      keyring->put(stored::kTokenPairV2, kOlderText);
      olderKeyring = {stored::kTokenPairV2};
      break;
    case Older::earliestPair:
      // The earliest form has one keyring entry per token, each holding the bare token without
      // JSON.
      keyring->put(stored::kAccessTokenV1, kOlder.accessToken);
      keyring->put(stored::kRefreshTokenV1, kOlder.refreshToken);
      olderKeyring = {stored::kAccessTokenV1, stored::kRefreshTokenV1};
      break;
  }
  // Taken before the store runs, as the reference for Entry::same.
  const std::optional<std::string> entryBefore = keyring->peek(stored::kTokenPair);

  AppSecureTokenStore store(keyring, prefs);
  auto done = launch(store.read());
  // The stores in memory answer at once, so the read has finished without any event loop.
  ASSERT_TRUE(done.isCompleted());
  switch (row.result) {
    case Result::none:
      EXPECT_EQ(*done.peek(), std::nullopt);
      break;
    case Result::current:
      EXPECT_EQ(*done.peek(), kCurrent);
      break;
    case Result::older:
      EXPECT_EQ(*done.peek(), kOlder);
      break;
    case Result::unavailable:
    case Result::invalid:
      try {
        // peek() rethrows the failure of the read. Both results use StateFailure, so only the
        // message tells a missing pair from an invalid one.
        done.peek();
        ADD_FAILURE() << "read did not fail";
      } catch (const StateFailure& e) {
        EXPECT_STREQ(e.what(), row.result == Result::unavailable
                                   ? "Encrypted session temporarily unavailable"
                                   : "Invalid encrypted session");
      }
      break;
    case Result::keyringError:
      EXPECT_THROW(done.peek(), SecureStoreError);
      break;
  }

  EXPECT_EQ(prefs.getBool(stored::kHasSession), row.flagAfter);
  if (row.entryAfter == Entry::older) {
    EXPECT_EQ(keyring->peek(stored::kTokenPair), kOlderText);
  } else {
    EXPECT_EQ(keyring->peek(stored::kTokenPair), entryBefore);
  }
  std::set<std::string> keyringKeys;
  for (const auto& [key, value] : keyring->entries()) keyringKeys.insert(key);
  std::set<std::string> expectedKeyring = row.olderKept ? olderKeyring : std::set<std::string>{};
  // The entry's value was checked above; here its key is added so that the comparison is left to
  // catch stray older keys.
  if (keyring->peek(stored::kTokenPair)) expectedKeyring.insert(stored::kTokenPair);
  EXPECT_EQ(keyringKeys, expectedKeyring);
  std::set<std::string> prefKeys;
  for (const auto& key : prefs.keysWithPrefix("")) prefKeys.insert(key);
  std::set<std::string> expectedPrefs = row.olderKept ? olderPrefs : std::set<std::string>{};
  if (row.flagAfter) expectedPrefs.insert(stored::kHasSession);
  EXPECT_EQ(prefKeys, expectedPrefs);
  // The puts and peeks of the test are not counted in calls(), so an empty list means that the
  // store left the keyring alone.
  if (row.flag == Flag::off) {
    EXPECT_TRUE(keyring->calls().empty());
  }
}

// Lists each combination of 3 flags, 4 entries and 4 older forms once: 16 rows per flag value, 48
// in all.
std::vector<Row> tableRows() {
  std::vector<Row> rows;
  const Older olders[] = {Older::none, Older::prefFallback, Older::keyringV2, Older::earliestPair};
  const Current currents[] = {Current::valid, Current::absent, Current::invalid, Current::throwing};
  // Signed out: the keyring is not asked, whatever it holds.
  for (Current c : currents) {
    for (Older o : olders)
      rows.push_back({Flag::off, c, o, Result::none, false, Entry::same, true});
  }
  // A pair is expected.
  for (Older o : olders) {
    // The clear-text preference goes as soon as the current pair is proven; the older
    // keyring forms are left to the next write.
    rows.push_back({Flag::on, Current::valid, o, Result::current, true, Entry::same,
                    o != Older::prefFallback});
    // With the flag on, a pair that cannot be read is a temporary failure. An older form is
    // neither used nor removed, and the flag stays on.
    for (Current c : {Current::absent, Current::invalid, Current::throwing}) {
      rows.push_back({Flag::on, c, o, Result::unavailable, true, Entry::same, true});
    }
  }
  // Never set: the older forms may hold the pair.
  for (Older o : olders) {
    // A valid entry without a flag sets the flag and removes the older forms, those in the keyring
    // included.
    rows.push_back({Flag::unset, Current::valid, o, Result::current, true, Entry::same, false});
  }
  // Finding nothing leaves the flag unset instead of recording false.
  rows.push_back(
      {Flag::unset, Current::absent, Older::none, Result::none, std::nullopt, Entry::same, true});
  rows.push_back({Flag::unset, Current::invalid, Older::none, Result::invalid, std::nullopt,
                  Entry::same, true});
  rows.push_back({Flag::unset, Current::throwing, Older::none, Result::keyringError, std::nullopt,
                  Entry::same, true});
  // A usable older pair replaces an entry that is absent, invalid or unreadable, the flag is set,
  // and the older form is removed. In the throwing rows only the first read fails, so the
  // replacement can still be stored.
  for (Older o : {Older::prefFallback, Older::keyringV2, Older::earliestPair}) {
    for (Current c : {Current::absent, Current::invalid, Current::throwing}) {
      rows.push_back({Flag::unset, c, o, Result::older, true, Entry::older, false});
    }
  }
  return rows;
}

// The arrays are indexed by enum value and must keep the enum order. GoogleTest requires unique
// names of letters, digits and underscores; an unset flag with no entry and the preference form
// gives FlagAbsentAbsentPrefFallback.
std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  static const char* flags[] = {"FlagFalse", "FlagTrue", "FlagAbsent"};
  static const char* currents[] = {"Valid", "Absent", "Invalid", "Throwing"};
  static const char* olders[] = {"NoOlder", "PrefFallback", "KeyringV2", "EarliestPair"};
  const Row& r = info.param;
  return std::string(flags[static_cast<int>(r.flag)]) + currents[static_cast<int>(r.current)] +
         olders[static_cast<int>(r.older)];
}

INSTANTIATE_TEST_SUITE_P(States, TokenStoreTable, ::testing::ValuesIn(tableRows()), rowName);

class TokenStore : public ::testing::Test {
 protected:
  MemoryPrefs prefs_;
  std::shared_ptr<MemorySecureStore> keyring_ = std::make_shared<MemorySecureStore>();
  // Must stay below prefs_ and keyring_, since members are built in declaration order and this one
  // uses both.
  AppSecureTokenStore store_{keyring_, prefs_};
};

TEST_F(TokenStore, WriteStoresOneEntrySetsTheFlagAndDropsOlderForms) {
  prefs_.setString(stored::kFallbackPair, base64(kOlderText));
  keyring_->put(stored::kTokenPairV2, kOlderText);
  keyring_->put(stored::kAccessTokenV1, "a");
  keyring_->put(stored::kRefreshTokenV1, "r");
  prefs_.setBool(stored::kHasSession, false);
  settled(store_.write("access-now", "refresh-now"));
  // Comparing the whole map also proves that the V2 entry and both V1 entries are gone.
  EXPECT_EQ(keyring_->entries(),
            (std::map<std::string, std::string>{{stored::kTokenPair, kCurrentText}}));
  EXPECT_EQ(prefs_.keysWithPrefix(""), std::vector<std::string>{stored::kHasSession});
  EXPECT_EQ(prefs_.getBool(stored::kHasSession), true);
}

TEST_F(TokenStore, WriteFailsWhenTheKeyringDoesNotKeepThePair) {
  for (bool drop : {true, false}) {
    SCOPED_TRACE(drop ? "dropped" : "altered");
    keyring_->setDropWrites(drop);
    // The altered text is itself a valid pair, so the store has to compare what it reads back with
    // what it wrote; parsing it would not be enough.
    keyring_->setStoreAs(drop ? std::nullopt : std::optional<std::string>(kOlderText));
    try {
      settled(store_.write("access-now", "refresh-now"));
      ADD_FAILURE() << "write succeeded";
    } catch (const FormatFailure& e) {
      EXPECT_STREQ(e.what(), "Encrypted session did not persist");
    }
    // The flag must not be set for a pair that was not kept: with the flag on and no entry, later
    // reads would fail as unavailable instead of reporting no session.
    EXPECT_EQ(prefs_.getBool(stored::kHasSession), std::nullopt);
  }
}

TEST_F(TokenStore, WriteRefusesAnEmptyTokenAndKeepsTheSessionFlagOff) {
  prefs_.setBool(stored::kHasSession, false);
  EXPECT_THROW(settled(store_.write("", "refresh")), std::invalid_argument);
  EXPECT_THROW(settled(store_.write("access", "")), std::invalid_argument);
  // The arguments are checked before the keyring is touched, so a refused write changes nothing.
  EXPECT_TRUE(keyring_->calls().empty());
  EXPECT_EQ(prefs_.getBool(stored::kHasSession), false);
}

TEST_F(TokenStore, WriteFailsWhenTheFlagCannotBeSaved) {
  prefs_.setWritesFail(true);
  EXPECT_THROW(settled(store_.write("access-now", "refresh-now")), PrefsWriteFailure);
}

TEST_F(TokenStore, ClearForgetsEverythingAndTheNextReadAsksNoKeyring) {
  settled(store_.write("access-now", "refresh-now"));
  // Added after the write, which would have removed it, to show that clear drops older forms as
  // well.
  keyring_->put(stored::kTokenPairV2, kOlderText);
  settled(store_.clear());
  EXPECT_TRUE(keyring_->entries().empty());
  EXPECT_EQ(prefs_.getBool(stored::kHasSession), false);
  const size_t calls = keyring_->calls().size();
  EXPECT_EQ(settled(store_.read()), std::nullopt);
  EXPECT_EQ(keyring_->calls().size(), calls);
}

TEST_F(TokenStore, ClearRunsEveryStepAndThenReportsTheKeyringFailure) {
  settled(store_.write("access-now", "refresh-now"));
  keyring_->setLocked(true);
  EXPECT_THROW(settled(store_.clear()), SecureStoreError);
  // The locked keyring may still hold the pair, but the flag is off, and a read with the flag off
  // returns no session without asking the keyring.
  EXPECT_EQ(prefs_.getBool(stored::kHasSession), false);
}

TEST(TokenPairText, OnlyAnObjectWithTwoNonEmptyTextsIsAPair) {
  EXPECT_EQ(SecureTokenStore::parse(kCurrentText), kCurrent);
  // Each of these gives no pair and throws nothing, even the object without its closing brace and
  // the one with text after it.
  for (const char* text :
       {"", "null", "[]", R"({"a":"x"})", R"({"a":"","r":"y"})", R"({"a":"x","r":""})",
        R"({"a":1,"r":"y"})", R"({"a":"x","r":"y")", R"({"a":"x","r":"y"} trailing)"}) {
    EXPECT_EQ(SecureTokenStore::parse(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace vesk
