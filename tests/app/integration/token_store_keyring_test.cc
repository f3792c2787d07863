// The token store over the real Secret Service: what it writes reads back, and a clear leaves
// nothing behind.
#include <gtest/gtest.h>

#include "app/keyring_daemon.h"
#include "app/stored_names.h"
#include "core/async/block_on.h"
#include "core/auth/secure_token_store.h"
#include "core/platform/memory_prefs.h"
#include "core/platform/secure_store.h"

namespace stored = vesk::test::stored;

namespace vesk {
namespace {

using TokenStoreKeyring = testing::KeyringDaemon;

TEST_F(TokenStoreKeyring, PairSurvivesARealKeyringAndClearRemovesIt) {
  MemoryPrefs prefs;
  auto keyring = std::make_shared<LibsecretStore>();
  // An earliest-form pair left by an older version is moved on the first read.
  blockOn(keyring->write(stored::kAccessTokenV1, "old-access"));
  blockOn(keyring->write(stored::kRefreshTokenV1, "old-refresh"));

  AppSecureTokenStore store(keyring, prefs);
  EXPECT_EQ(blockOn(store.read()), (StoredTokens{"old-access", "old-refresh"}));
  EXPECT_EQ(prefs.getBool(stored::kHasSession), true);
  EXPECT_EQ(blockOn(keyring->read(stored::kAccessTokenV1)), std::nullopt);

  blockOn(store.write("access-Ω", "refresh"));
  AppSecureTokenStore reopened(keyring, prefs);
  EXPECT_EQ(blockOn(reopened.read()), (StoredTokens{"access-Ω", "refresh"}));

  blockOn(reopened.clear());
  EXPECT_EQ(prefs.getBool(stored::kHasSession), false);
  EXPECT_EQ(blockOn(keyring->read(stored::kTokenPair)), std::nullopt);
  EXPECT_EQ(blockOn(reopened.read()), std::nullopt);
}

}  // namespace
}  // namespace vesk
