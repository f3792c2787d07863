#include "features/auth/auth_notifier.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "core/async/completer.h"
#include "core/async/scheduler.h"
#include "core/async/single_flight.h"
#include "core/async/time.h"
#include "core/auth/account_api.h"
#include "core/auth/auth_api.h"
#include "core/auth/secure_token_store.h"
#include "core/device/device_info.h"
#include "core/diag/log.h"
#include "core/model/failures.h"
#include "core/platform/app_prefs.h"
#include "core/platform/prefs.h"

namespace vesk {

struct AuthNotifier::Impl {
  explicit Impl(Ports p) : ports(std::move(p)) {}

  void setState(AuthState next) {
    state = std::move(next);
    changed.emit(state);
  }
  const AuthAuthenticated* authenticated() const { return std::get_if<AuthAuthenticated>(&state); }
  Prefs& prefs() { return *ports.prefs; }

  Ports ports;
  AuthState state = AuthInitial{};
  Generation generation;
  std::optional<Completer<bool>> refreshing;
  sigc::signal<void(const AuthState&)> changed;
};

namespace {

using Impl = AuthNotifier::Impl;
using ImplPtr = std::shared_ptr<Impl>;

void requireSaved(bool saved, const char* key) {
  if (!saved) throw PrefsWriteFailure(key);
}

Task<void> bootstrapSteps(ImplPtr self) {
  if (self->prefs().getBool(kExplicitlySignedOutKey) == true) {
    self->setState(AuthUnauthenticated{});
    co_return;
  }

  std::optional<StoredTokens> tokens;
  bool read = false;
  for (int attempt = 0; attempt < 2 && !read; ++attempt) {
    // A keyring that is still unlocking at login often answers a moment later.
    if (attempt > 0) co_await sleep(*self->ports.scheduler, AuthNotifier::kKeyringRetryMs);
    try {
      tokens = co_await self->ports.tokens->read();
      read = true;
    } catch (const std::exception&) {
    }
  }
  if (!read) {
    self->setState(SavedSessionUnavailable{});
    co_return;
  }

  Account account;
  account.email = self->prefs().getString(kAccountEmailKey).value_or("");
  account.accountId = self->prefs().getInt(kAccountIdKey).value_or(0);
  account.emailVerified = self->prefs().getBool(kAccountEmailVerifiedKey).value_or(false);
  account.hasTelegram = self->prefs().getBool(kAccountHasTelegramKey).value_or(false);

  if (!tokens) {
    self->setState(AuthUnauthenticated{});
    co_return;
  }
  const LoginMethod method = self->prefs().getString(kLoginMethodKey) == "email"
                                 ? LoginMethod::email
                                 : LoginMethod::telegram;
  self->setState(AuthAuthenticated{method, account, tokens->accessToken, tokens->refreshToken});
}

Task<void> bootstrap(ImplPtr self) {
  try {
    co_await bootstrapSteps(self);
  } catch (const std::exception&) {
    if (!self->authenticated()) self->setState(SavedSessionUnavailable{});
  }
}

// Stores a pair and its account. The preference writes happen only while the session
// generation is still `generation`: a sign-out during the keyring write wins, so no account
// preference outlives it and the sign-out mark is not lifted.
Task<void> persist(ImplPtr self, AuthAuthenticated session, bool newLogin, uint64_t generation) {
  co_await self->ports.tokens->write(session.accessToken, session.refreshToken);
  // The writes below are synchronous, so this one check covers each of them.
  if (!self->generation.isCurrent(generation)) co_return;
  Prefs& prefs = self->prefs();
  requireSaved(prefs.setString(kAccountEmailKey, session.account.email), kAccountEmailKey);
  requireSaved(prefs.setInt(kAccountIdKey, session.account.accountId), kAccountIdKey);
  requireSaved(prefs.setBool(kAccountEmailVerifiedKey, session.account.emailVerified),
               kAccountEmailVerifiedKey);
  requireSaved(prefs.setBool(kAccountHasTelegramKey, session.account.hasTelegram),
               kAccountHasTelegramKey);
  if (!newLogin) co_return;
  requireSaved(prefs.setString(kLoginMethodKey, nameOf(session.loginMethod)), kLoginMethodKey);
  requireSaved(prefs.remove(kExplicitlySignedOutKey), kExplicitlySignedOutKey);
}

Task<void> forgetTokens(ImplPtr self) {
  try {
    co_await self->ports.tokens->clear();
  } catch (const std::exception&) {
  }
}

Task<void> clearLocalSession(ImplPtr self) {
  co_await forgetTokens(self);
  for (const char* key : {kAccountEmailKey, kAccountIdKey, kLoginMethodKey,
                          kAccountEmailVerifiedKey, kAccountHasTelegramKey}) {
    if (!self->prefs().remove(key)) co_return;
  }
}

// Sets the sign-out mark and drops a pending code request; a failure skips the rest.
void markSignedOut(Impl& self) {
  if (self.prefs().setBool(kExplicitlySignedOutKey, true)) {
    self.prefs().remove(kTelegramOtpPendingKey);
  }
}

// Drops answers still due for the old session, sets the sign-out mark and clears what is
// stored; a failure to clear is handed back, so the caller settles the state before raising it.
Task<std::exception_ptr> endLocalSession(ImplPtr self) {
  self->generation.bump();
  markSignedOut(*self);
  std::exception_ptr failure;
  try {
    co_await clearLocalSession(self);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure;
}

Task<void> logout(ImplPtr self) {
  self->generation.bump();
  co_await clearLocalSession(self);
  self->setState(AuthUnauthenticated{});
}

Task<bool> runRefresh(ImplPtr self) {
  const AuthAuthenticated* current = self->authenticated();
  if (!current) co_return false;
  const uint64_t generation = self->generation.value();
  const std::string sent = current->refreshToken;

  std::optional<RefreshResult> answer;
  std::optional<AuthApiException> refused;
  try {
    answer = co_await self->ports.authApi->refresh(sent);
  } catch (const AuthApiException& e) {
    refused = e;
  }
  if (refused) {
    // Only the service's own refusal ends the session; a network failure, a 5xx or any other
    // code keeps it for a later try.
    const bool endsSession =
        refused->httpStatus() == 401 && (refused->code() == AuthErrorCode::refreshInvalid ||
                                         refused->code() == AuthErrorCode::accountInactive);
    if (endsSession && self->generation.isCurrent(generation)) co_await logout(self);
    co_return false;
  }

  current = self->authenticated();
  if (!self->generation.isCurrent(generation) || !current || current->refreshToken != sent) {
    co_return false;
  }
  AuthAuthenticated next = current->copyWith(answer->accessToken, answer->refreshToken);
  self->setState(next);
  try {
    co_await persist(self, next, false, generation);
  } catch (const std::exception&) {
    // The new pair works for this run; the next start may need a new sign-in.
  }
  if (!self->generation.isCurrent(generation)) {
    // The session ended while the pair was being stored: it must not stay in the keyring.
    co_await forgetTokens(self);
    co_return false;
  }
  co_return true;
}

Task<bool> refreshAccess(ImplPtr self) {
  if (self->refreshing) {
    Completer<bool> joined = *self->refreshing;
    co_return co_await joined;
  }
  Completer<bool> done;
  self->refreshing = done;
  std::exception_ptr failure;
  bool result = false;
  try {
    result = co_await runRefresh(self);
  } catch (...) {
    failure = std::current_exception();
  }
  // Forgotten before the joined callers resume, so any of them may start the next refresh.
  if (self->refreshing && self->refreshing->sameAs(done)) self->refreshing.reset();
  done.complete(result);
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

Task<void> verifyLoginCode(ImplPtr self, LoginMethod method, std::string challengeId,
                           std::string code) {
  const uint64_t generation = self->generation.value();
  DeviceInfoPayload device = co_await self->ports.collectDevice();
  VerifyResult result = co_await self->ports.authApi->verifyLoginCode(
      method, std::move(challengeId), std::move(code), device.toJson());
  if (!self->generation.isCurrent(generation) ||
      !std::holds_alternative<AuthUnauthenticated>(self->state)) {
    co_return;
  }
  AuthAuthenticated session{method, result.account, result.accessToken, result.refreshToken};
  co_await persist(self, session, true, generation);
  if (self->generation.isCurrent(generation)) {
    self->setState(std::move(session));
  } else {
    // Signed out while the pair was being stored: it must not stay in the keyring.
    co_await forgetTokens(self);
  }
}

Task<void> signOutThisDevice(ImplPtr self) {
  std::optional<Completer<std::monostate>> server;
  if (const AuthAuthenticated* current = self->authenticated()) {
    server = launch(self->ports.authApi->signOutThisDevice(current->accessToken));
  }
  std::exception_ptr failure = co_await endLocalSession(self);
  if (server) {
    try {
      co_await *server;
    } catch (...) {
      vesk::diag::caught("signing out this device");
    }
  }
  self->setState(AuthUnauthenticated{});
  if (failure) std::rethrow_exception(failure);
}

Task<void> deleteAccount(ImplPtr self) {
  const AuthAuthenticated* current = self->authenticated();
  if (!current) co_return;

  std::exception_ptr first;
  bool unauthorized = false;
  try {
    co_await self->ports.accountApi->remove(current->accessToken);
  } catch (const AccountApiException& e) {
    first = std::current_exception();
    unauthorized = e.code() == AccountErrorCode::unauthorized;
  } catch (...) {
    first = std::current_exception();
  }
  if (first) {
    if (!unauthorized) std::rethrow_exception(first);
    bool refreshed = false;
    try {
      refreshed = co_await refreshAccess(self);
    } catch (const std::exception&) {
    }
    current = self->authenticated();
    if (!refreshed || !current) std::rethrow_exception(first);
    co_await self->ports.accountApi->remove(current->accessToken);
  }

  // The deleted account has no session left at the service, so no sign-out is sent.
  std::exception_ptr failure = co_await endLocalSession(self);
  self->setState(AuthUnauthenticated{});
  if (failure) std::rethrow_exception(failure);
}

Task<void> retrySavedSession(ImplPtr self) {
  if (!std::holds_alternative<SavedSessionUnavailable>(self->state)) co_return;
  self->setState(AuthInitial{});
  co_await bootstrap(self);
}

}  // namespace

AuthNotifier::AuthNotifier(Ports ports) : impl_(std::make_shared<Impl>(std::move(ports))) {}

AuthNotifier::~AuthNotifier() {
  if (apiAuthPort() == this) setApiAuthPort(nullptr);
}

void AuthNotifier::build() { spawn(bootstrap(impl_), "restoring the session at start"); }

const AuthState& AuthNotifier::state() const { return impl_->state; }
uint64_t AuthNotifier::sessionGeneration() const { return impl_->generation.value(); }
sigc::signal<void(const AuthState&)>& AuthNotifier::signalChanged() { return impl_->changed; }

Task<void> AuthNotifier::verifyLoginCode(LoginMethod method, std::string challengeId,
                                         std::string code) {
  return vesk::verifyLoginCode(impl_, method, std::move(challengeId), std::move(code));
}
Task<bool> AuthNotifier::refreshAccess() { return vesk::refreshAccess(impl_); }
Task<void> AuthNotifier::logout() { return vesk::logout(impl_); }
Task<void> AuthNotifier::signOutThisDevice() { return vesk::signOutThisDevice(impl_); }
Task<void> AuthNotifier::deleteAccount() { return vesk::deleteAccount(impl_); }
Task<void> AuthNotifier::retrySavedSession() { return vesk::retrySavedSession(impl_); }

std::optional<SignedInAccount> AuthNotifier::signedIn() const {
  const AuthAuthenticated* current = impl_->authenticated();
  if (!current) return std::nullopt;
  return SignedInAccount{current->account.accountId, current->accessToken};
}

AuthNotifier::Ports appAuthPorts(std::shared_ptr<net::HttpClient> apiClient) {
  AuthNotifier::Ports ports;
  ports.scheduler = &MainLoopScheduler::instance();
  ports.prefs = &appPrefs();
  ports.tokens = secureTokenStoreProvider();
  ports.authApi = authApiProvider(apiClient);
  ports.accountApi = accountApiProvider(apiClient);
  ports.collectDevice = [] {
    static DeviceInfoCollector collector(appPrefs());
    return collector.collect();
  };
  return ports;
}

namespace {
std::function<AuthNotifier::Ports()>& portsFactory() {
  static std::function<AuthNotifier::Ports()> make;
  return make;
}
}  // namespace

void setAuthNotifierPorts(std::function<AuthNotifier::Ports()> make) {
  portsFactory() = std::move(make);
}

AuthNotifier& authNotifierProvider() {
  // Lives for the app's run; never destroyed, so no exit-time order can reach a dead holder.
  static AuthNotifier* holder = [] {
    if (!portsFactory()) throw std::logic_error("The sign-in state has no ports");
    auto* notifier = new AuthNotifier(portsFactory()());
    setApiAuthPort(notifier);
    notifier->build();
    return notifier;
  }();
  return *holder;
}

}  // namespace vesk
