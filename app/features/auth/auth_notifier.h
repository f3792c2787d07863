// The one owner of the app's sign-in session: it restores the saved session at start, turns a
// verified code into a session, refreshes the access token for the API client and ends the
// session on sign-out, on account deletion and when the service refuses it.
//
// Everything runs on the main loop. Overlapping operations are ordered by the session
// generation (raised by every end of the session; a result begun under an older one is
// dropped) and by the single-flight refresh.
#pragma once

#include <sigc++/signal.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async/task.h"
#include "core/auth/auth_records.h"
#include "core/auth/auth_state.h"
#include "core/net/api_auth.h"

namespace vesk {

class AccountApi;
class AuthApi;
class Prefs;
class Scheduler;
class SecureTokenStore;
struct DeviceInfoPayload;

namespace net {
class HttpClient;
}

// Preference keys of the session.
inline constexpr const char* kExplicitlySignedOutKey = "app_auth_explicitly_signed_out";
inline constexpr const char* kLoginMethodKey = "app_auth_login_method";
inline constexpr const char* kAccountIdKey = "app_auth_account_id";
inline constexpr const char* kAccountEmailKey = "app_auth_account_email";
inline constexpr const char* kAccountEmailVerifiedKey = "app_auth_account_email_verified";
inline constexpr const char* kAccountHasTelegramKey = "app_auth_account_has_telegram";

class AuthNotifier final : public ApiAuthPort {
 public:
  // The keyring is read once more this long after a failed read at start.
  static constexpr int64_t kKeyringRetryMs = 300;

  struct Ports {
    Scheduler* scheduler = nullptr;
    Prefs* prefs = nullptr;
    std::shared_ptr<SecureTokenStore> tokens;
    std::shared_ptr<AuthApi> authApi;
    std::shared_ptr<AccountApi> accountApi;
    // The device description sent with a verification.
    std::function<Task<DeviceInfoPayload>()> collectDevice;
  };

  explicit AuthNotifier(Ports ports);
  ~AuthNotifier() override;
  AuthNotifier(const AuthNotifier&) = delete;
  AuthNotifier& operator=(const AuthNotifier&) = delete;

  // Starts restoring the saved session without waiting; the state is AuthInitial until then.
  void build();

  const AuthState& state() const;
  uint64_t sessionGeneration() const;
  // Emitted on every change of the state, after it changed.
  sigc::signal<void(const AuthState&)>& signalChanged();

  // Signs in with a one-time code. Failures of the service call and of storing go to the
  // caller; a result that arrives after the session changed is dropped.
  Task<void> verifyLoginCode(LoginMethod method, std::string challengeId, std::string code);
  // Single flight: true when the session now holds a fresh token pair.
  Task<bool> refreshAccess() override;
  // Ends the session locally, without telling the service and without the sign-out mark.
  Task<void> logout();
  // The user's sign-out: ends the session here at once whatever the service answers.
  Task<void> signOutThisDevice();
  // Deletes the account at the service, then ends the session.
  Task<void> deleteAccount();
  // Reads the saved session again; only from SavedSessionUnavailable.
  Task<void> retrySavedSession();

  std::optional<SignedInAccount> signedIn() const override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The app's ports over the shared API client: the app's preferences, the keyring token store,
// the device collector and the main loop.
AuthNotifier::Ports appAuthPorts(std::shared_ptr<net::HttpClient> apiClient);

// Where the app's holder takes its ports from; set once at start-up before the first read.
void setAuthNotifierPorts(std::function<AuthNotifier::Ports()> make);

// The holder for the app's run, created on the first read: it registers itself as the API
// client's sign-in port and starts restoring the saved session. Throws std::logic_error when
// no ports were set.
AuthNotifier& authNotifierProvider();

}  // namespace vesk
