// The signed-in session's token pair in the desktop keyring. A preference flag records whether
// a pair is expected, so a keyring that is locked at start is told apart from a signed-out
// user. Tokens never go to the preferences store: the clear-text form that older versions
// kept there is only read once, moved to the keyring and removed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/task.h"

namespace vesk {

class Prefs;
class SecureStore;

inline constexpr const char* kTokenPairKey = "app_auth_android_pair_v3";
inline constexpr const char* kHasSessionKey = "app_auth_android_has_session";
inline constexpr const char* kFallbackPairKey = "app_auth_token_pair_fallback";
inline constexpr const char* kTokenPairV2Key = "app_auth_token_pair_v2";
inline constexpr const char* kAccessTokenV1Key = "app_auth_access_token";
inline constexpr const char* kRefreshTokenV1Key = "app_auth_refresh_token";

// Both tokens are non-empty.
struct StoredTokens {
  std::string accessToken;
  std::string refreshToken;
  bool operator==(const StoredTokens&) const = default;
};

// The base store: it knows the earlier storage forms.
class SecureTokenStore {
 public:
  SecureTokenStore(std::shared_ptr<SecureStore> keyring, Prefs& prefs);
  virtual ~SecureTokenStore() = default;
  SecureTokenStore(const SecureTokenStore&) = delete;
  SecureTokenStore& operator=(const SecureTokenStore&) = delete;

  // A pair from the earlier forms only; never fails.
  virtual Task<std::optional<StoredTokens>> read();
  virtual Task<void> write(std::string accessToken, std::string refreshToken) = 0;
  // Deletes the earlier forms; never fails.
  virtual Task<void> clear();

  // A JSON object whose "a" and "r" are non-empty texts; anything else gives none.
  static std::optional<StoredTokens> parse(std::string_view text);

 protected:
  std::shared_ptr<SecureStore> keyring_;
  Prefs& prefs_;
};

// The store in use.
class AppSecureTokenStore final : public SecureTokenStore {
 public:
  using SecureTokenStore::SecureTokenStore;

  // The saved pair, or none when nobody is signed in. Throws StateFailure "Encrypted session
  // temporarily unavailable" when a pair is expected but the keyring does not give it.
  Task<std::optional<StoredTokens>> read() override;
  // Writes the pair and reads it back. Throws std::invalid_argument for an empty token,
  // FormatFailure "Encrypted session did not persist" when the keyring did not keep it,
  // SecureStoreError or PrefsWriteFailure.
  Task<void> write(std::string accessToken, std::string refreshToken) override;
  // Marks that no session is expected and deletes every form of the pair. Every step runs;
  // the first failure is thrown at the end.
  Task<void> clear() override;

 private:
  // Sets the flag and deletes the earlier forms, unless that was done already. False when
  // the flag could not be saved.
  Task<bool> finishMigration();
};

// The app's token store over the desktop keyring and the app's preferences.
std::shared_ptr<SecureTokenStore> secureTokenStoreProvider();

}  // namespace vesk
