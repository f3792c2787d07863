/*
 * Keeps the session's token pair as one JSON text in the keyring and moves pairs from earlier
 * forms there. AppSecureTokenStore::read asks the preference flag first, then the current key, and
 * turns to the base class's search when the flag was never set; a pair found there goes through
 * write. Both read and write end in finishMigration, which sets the flag and removes the earlier
 * forms, so these go only after the current key has given a valid pair.
 */
#include "core/auth/secure_token_store.h"

#include <glib.h>

#include <exception>
#include <stdexcept>

#include "common/json_read.h"
#include "core/model/failures.h"
#include "core/platform/app_prefs.h"
#include "core/platform/prefs.h"
#include "core/platform/secure_store.h"

namespace vesk {

namespace {

// Bytes that are not UTF-8 give none, so the caller goes on to the next form.
std::optional<std::string> base64Utf8(const std::string& encoded) {
  gsize size = 0;
  guchar* bytes = g_base64_decode(encoded.c_str(), &size);
  if (!bytes) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(bytes), size);
  g_free(bytes);
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

SecureTokenStore::SecureTokenStore(std::shared_ptr<SecureStore> keyring, Prefs& prefs)
    : keyring_(std::move(keyring)), prefs_(prefs) {}

std::optional<StoredTokens> SecureTokenStore::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto a = json::readString(*parsed, "a");
  auto r = json::readString(*parsed, "r");
  if (!a || !r || a->empty() || r->empty()) return std::nullopt;
  return StoredTokens{std::move(*a), std::move(*r)};
}

Task<std::optional<StoredTokens>> SecureTokenStore::read() {
  // Each earlier form is tried in turn; whatever fails is skipped.
  if (auto fallback = prefs_.getString(kFallbackPairKey); fallback && !fallback->empty()) {
    if (auto text = base64Utf8(*fallback)) {
      if (auto pair = parse(*text)) co_return pair;
    }
  }
  try {
    if (auto text = co_await keyring_->read(kTokenPairV2Key)) {
      if (auto pair = parse(*text)) co_return pair;
    }
  } catch (const std::exception&) {
  }
  try {
    auto access = co_await keyring_->read(kAccessTokenV1Key);
    auto refresh = co_await keyring_->read(kRefreshTokenV1Key);
    // A lone access or refresh token is not a pair, so both must be there.
    if (access && refresh && !access->empty() && !refresh->empty()) {
      co_return StoredTokens{std::move(*access), std::move(*refresh)};
    }
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

Task<void> SecureTokenStore::clear() {
  prefs_.remove(kFallbackPairKey);
  for (const char* key : {kTokenPairV2Key, kAccessTokenV1Key, kRefreshTokenV1Key}) {
    // The try stands inside the loop so that one failed removal does not keep the later keys from
    // being tried.
    try {
      co_await keyring_->remove(key);
    } catch (const std::exception&) {
    }
  }
}

Task<std::optional<StoredTokens>> AppSecureTokenStore::read() {
  // The flag has three states: false ends the read at once, true demands a pair from the keyring,
  // and unset lets the earlier forms be searched.
  const std::optional<bool> expected = prefs_.getBool(kHasSessionKey);
  if (expected == false) co_return std::nullopt;

  std::exception_ptr remembered;
  std::optional<StoredTokens> current;
  try {
    if (auto text = co_await keyring_->read(kTokenPairKey)) {
      current = parse(*text);
      if (!current) {
        remembered = std::make_exception_ptr(StateFailure("Invalid encrypted session"));
      }
    }
  } catch (const SecureStoreError&) {
    // Held back, because an earlier form may still give a pair; it is rethrown at the end if none
    // does.
    remembered = std::current_exception();
  }
  if (current) {
    co_await finishMigration();
    co_return current;
  }

  // This also covers an empty or invalid entry, and it stands before the search so that an older
  // pair never replaces an expected one.
  if (expected == true) throw StateFailure("Encrypted session temporarily unavailable");

  // The qualified name calls the base version; a plain read() would call this method again without
  // end.
  if (auto older = co_await SecureTokenStore::read()) {
    try {
      co_await write(older->accessToken, older->refreshToken);
    } catch (const std::exception&) {
      // The pair is still good for this run; the move is tried again at the next start.
    }
    co_return older;
  }
  if (remembered) std::rethrow_exception(remembered);
  co_return std::nullopt;
}

Task<void> AppSecureTokenStore::write(std::string accessToken, std::string refreshToken) {
  if (accessToken.empty() || refreshToken.empty()) {
    throw std::invalid_argument("Empty session token");
  }
  nlohmann::ordered_json pair = nlohmann::ordered_json::object();
  pair["a"] = std::move(accessToken);
  pair["r"] = std::move(refreshToken);
  const std::string text = json::dump(pair);
  co_await keyring_->write(kTokenPairKey, text);
  // The read-back comes before finishMigration, since that deletes the older copies.
  if (co_await keyring_->read(kTokenPairKey) != text) {
    throw FormatFailure("Encrypted session did not persist");
  }
  // When this throws, the pair is already in the keyring; the flag alone is missing.
  if (!co_await finishMigration()) throw PrefsWriteFailure(kHasSessionKey);
}

Task<bool> AppSecureTokenStore::finishMigration() {
  // This looks at preferences only, so a usual start needs no further keyring calls.
  if (prefs_.getBool(kHasSessionKey) == true && !prefs_.contains(kFallbackPairKey)) {
    co_return true;
  }
  const bool saved = prefs_.setBool(kHasSessionKey, true);
  // The pair is in the keyring, so the clear-text and older forms go in any case.
  co_await SecureTokenStore::clear();
  co_return saved;
}

Task<void> AppSecureTokenStore::clear() {
  // The flag goes first: should a later step fail, read() already answers that nobody is signed
  // in.
  const bool saved = prefs_.setBool(kHasSessionKey, false);
  co_await SecureTokenStore::clear();
  std::exception_ptr failure;
  try {
    co_await keyring_->remove(kTokenPairKey);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // A flag that was not saved outranks a keyring failure when both happen.
  if (!saved) throw PrefsWriteFailure(kHasSessionKey);
  if (failure) std::rethrow_exception(failure);
}

std::shared_ptr<SecureTokenStore> secureTokenStoreProvider() {
  static std::shared_ptr<SecureTokenStore> store =
      std::make_shared<AppSecureTokenStore>(std::make_shared<LibsecretStore>(), appPrefs());
  return store;
}

}  // namespace vesk
