// The sign-in state holder on a virtual clock, with the real API clients over an adapter whose
// answers the test gives, the real token store over a scripted keyring, and memory prefs.
#include <gtest/gtest.h>

#include <string>

#include "app/pending_adapter.h"
#include "app/stored_names.h"
#include "common/json_read.h"
#include "core/async/completer.h"
#include "core/async/scheduler.h"
#include "core/auth/account_api.h"
#include "core/auth/auth_api.h"
#include "core/auth/secure_token_store.h"
#include "core/device/device_info.h"
#include "core/model/failures.h"
#include "core/net/http_client.h"
#include "core/platform/memory_prefs.h"
#include "core/platform/memory_secure_store.h"
#include "features/auth/auth_notifier.h"

namespace stored = vesk::test::stored;

namespace vesk {
namespace {

using Op = MemorySecureStore::Op;

// The text form in which the store keeps a pair: "a" is the access token and "r" the refresh
// token. Tests also compare against it to show that the stored pair was left untouched.
const std::string kPairText = R"({"a":"access-1","r":"refresh-1"})";

// Values are pasted in without escaping, so pass plain text. An empty access token gives a
// well-formed JSON answer that the client must still reject.
std::string tokenAnswer(const std::string& access, const std::string& refresh) {
  return R"({"access_token":")" + access + R"(","refresh_token":")" + refresh +
         R"(","expires_in":900})";
}

// The refresh token is derived from the access token, so "acc-11" comes with "r-acc-11" and a test
// can tell which answer's pair was stored.
std::string verifyAnswer(int64_t id, const std::string& access) {
  return R"({"access_token":")" + access + R"(","refresh_token":"r-)" + access +
         R"(","expires_in":900,"account":{"id":)" + std::to_string(id) +
         R"(,"email":"u@vesk.test","email_verified":true,"locale":"en","has_telegram":false},)"
         R"("device":{"id":3,"platform":"linux","name":null}})";
}

std::string errorAnswer(const std::string& code) {
  return R"({"detail":{"code":")" + code + R"(","message":"no"}})";
}

// Awaits nothing, so a verification gets as far as its HTTP request within launch, without the
// clock being run.
Task<DeviceInfoPayload> fixedDevice() {
  DeviceInfoPayload device;
  device.osVersion = "12";
  device.appVersion = "1.0.0+1";
  device.installId = "install";
  device.name = "desk";
  co_return device;
}

// Wires one notifier to fakes that the test steers: time through the clock, answers through the
// adapter, failures and delays through the keyring. Nothing is read until start(), so a test first
// prepares prefs and keyring, then starts, then answers requests by their index in order of
// sending.
class AuthNotifierTest : public ::testing::Test {
 protected:
  AuthNotifierTest() {
    AuthNotifier::Ports ports;
    ports.scheduler = &clock_;
    ports.prefs = &prefs_;
    ports.tokens = tokens_;
    ports.authApi = std::make_shared<AuthApi>(client_, clock_);
    ports.accountApi = std::make_shared<AccountApi>(client_);
    ports.collectDevice = fixedDevice;
    notifier_ = std::make_unique<AuthNotifier>(std::move(ports));
    // Connected before build() runs, so the list also holds the first state that the start
    // signals.
    notifier_->signalChanged().connect([this](const AuthState& s) { seen_.push_back(s); });
  }

  // A saved session of account 7 that the start restores.
  void savedSession() {
    prefs_.setBool(stored::kHasSession, true);
    keyring_->put(stored::kTokenPair, kPairText);
    prefs_.setString(stored::kLoginMethod, "email");
    prefs_.setInt(stored::kAccountId, 7);
    prefs_.setString(stored::kAccountEmail, "u@vesk.test");
    prefs_.setBool(stored::kAccountEmailVerified, true);
    prefs_.setBool(stored::kAccountHasTelegram, true);
  }

  // Runs the work that is due now without moving time on, so a test can count delays such as the
  // 300 ms retry from here.
  void start() {
    notifier_->build();
    clock_.runPending();
  }

  // A failed ASSERT returns from this helper alone; the calling test would carry on.
  void signedIn() {
    savedSession();
    start();
    ASSERT_TRUE(session());
  }

  // Points into the notifier's current state, or is null when there is no session. Ask again after
  // each step instead of keeping the pointer across a state change.
  const AuthAuthenticated* session() const {
    return std::get_if<AuthAuthenticated>(&notifier_->state());
  }
  bool signedOut() const { return std::holds_alternative<AuthUnauthenticated>(notifier_->state()); }

  // A request without a body reads as an empty text. Calls are numbered from 0 in the order they
  // were sent.
  std::string bodyOf(size_t call) const { return adapter_->request(call).body.value_or(""); }
  std::string pathOf(size_t call) const { return adapter_->request(call).url; }

  void expectNoAccountPrefs() const {
    for (const char* key : {stored::kAccountEmail, stored::kAccountId, stored::kLoginMethod,
                            stored::kAccountEmailVerified, stored::kAccountHasTelegram}) {
      EXPECT_FALSE(prefs_.contains(key)) << key;
    }
  }

  // The order of these members matters. The token store is built from the keyring and prefs above
  // it, and the notifier holds plain pointers to the clock and prefs, so it must be declared after
  // them to be destroyed first.
  VirtualScheduler clock_;
  MemoryPrefs prefs_;
  std::shared_ptr<MemorySecureStore> keyring_ = std::make_shared<MemorySecureStore>();
  std::shared_ptr<AppSecureTokenStore> tokens_ =
      std::make_shared<AppSecureTokenStore>(keyring_, prefs_);
  std::shared_ptr<testing::PendingAdapter> adapter_ = std::make_shared<testing::PendingAdapter>();
  std::shared_ptr<net::HttpClient> client_ =
      net::HttpClient::create(adapter_, {"https://api.vesk.test/v1", {}, {}});
  std::unique_ptr<AuthNotifier> notifier_;
  std::vector<AuthState> seen_;
};

// --- restoring the session

TEST_F(AuthNotifierTest, KeyringThatFailsOnceIsReadAgainAfter300ms) {
  savedSession();
  keyring_->failNext(Op::kRead);
  start();
  EXPECT_TRUE(std::holds_alternative<AuthInitial>(notifier_->state()));
  // At 299 ms the second read must not have happened yet; the next millisecond brings it and the
  // session.
  clock_.advance(300 - 1);
  EXPECT_TRUE(std::holds_alternative<AuthInitial>(notifier_->state()));
  clock_.advance(1);
  ASSERT_TRUE(session());
  EXPECT_EQ(session()->loginMethod, LoginMethod::email);
  EXPECT_EQ(session()->account, (Account{7, "u@vesk.test", true, true}));
  EXPECT_EQ(session()->accessToken, "access-1");
  EXPECT_EQ(session()->refreshToken, "refresh-1");
}

TEST_F(AuthNotifierTest, KeyringThatFailsTwiceLeavesTheSessionForTryAgainOrSignInAgain) {
  savedSession();
  // The two failures use up the first read and its repeat after 300 ms. The pair and the session
  // flag must survive, because an unreadable keyring does not prove that the session is gone.
  keyring_->failNext(Op::kRead, 2);
  start();
  clock_.advance(300);
  ASSERT_TRUE(std::holds_alternative<SavedSessionUnavailable>(notifier_->state()));
  EXPECT_EQ(keyring_->peek(stored::kTokenPair), kPairText);
  EXPECT_EQ(prefs_.getBool(stored::kHasSession), true);

  // "Try again" reads again; a keyring that is still locked leads back to the same screen.
  keyring_->setLocked(true);
  // A retry goes back to the initial state and gets the same two reads, so with the keyring locked
  // it takes another 300 ms to fail.
  auto retry = launch(notifier_->retrySavedSession());
  EXPECT_TRUE(std::holds_alternative<AuthInitial>(notifier_->state()));
  clock_.advance(300);
  ASSERT_TRUE(retry.isCompleted());
  ASSERT_TRUE(std::holds_alternative<SavedSessionUnavailable>(notifier_->state()));

  keyring_->setLocked(false);
  // The first read succeeds now, so the session is there without moving the clock.
  launch(notifier_->retrySavedSession());
  ASSERT_TRUE(session());
}

TEST_F(AuthNotifierTest, SignInAgainFromTheErrorScreenClearsTheSavedSession) {
  savedSession();
  keyring_->failNext(Op::kRead, 2);
  start();
  clock_.advance(300);
  ASSERT_TRUE(std::holds_alternative<SavedSessionUnavailable>(notifier_->state()));
  launch(notifier_->logout());
  EXPECT_TRUE(signedOut());
  EXPECT_EQ(keyring_->peek(stored::kTokenPair), std::nullopt);
  EXPECT_EQ(prefs_.getBool(stored::kHasSession), false);
  // logout() clears the session but leaves no sign-out mark, unlike signOutThisDevice().
  EXPECT_FALSE(prefs_.contains(stored::kExplicitlySignedOut));
  expectNoAccountPrefs();
}

TEST_F(AuthNotifierTest, SignOutMarkStartsSignedOutWithoutAskingTheKeyring) {
  // A complete session is saved, so only the mark can explain the signed-out start. The empty call
  // list shows that it is checked before the keyring is touched.
  savedSession();
  prefs_.setBool(stored::kExplicitlySignedOut, true);
  start();
  EXPECT_TRUE(signedOut());
  EXPECT_TRUE(keyring_->calls().empty());
}

// The token pair and the flag are enough to restore a session. Missing account values become id 0,
// an empty email and false flags, and a missing login method becomes telegram.
TEST_F(AuthNotifierTest, PairWithoutAccountPrefsRestoresWithDefaults) {
  prefs_.setBool(stored::kHasSession, true);
  keyring_->put(stored::kTokenPair, kPairText);
  start();
  ASSERT_TRUE(session());
  EXPECT_EQ(session()->account, (Account{0, "", false, false}));
  EXPECT_EQ(session()->loginMethod, LoginMethod::telegram);
}

TEST_F(AuthNotifierTest, NoSavedPairStartsSignedOut) {
  start();
  EXPECT_TRUE(signedOut());
  EXPECT_EQ(seen_.size(), 1u);
}

// --- signing in

TEST_F(AuthNotifierTest, VerifiedCodeBecomesAStoredSession) {
  // Set beforehand so that the end of the test can show that signing in removes it.
  prefs_.setBool(stored::kExplicitlySignedOut, true);
  start();
  auto done = launch(notifier_->verifyLoginCode(LoginMethod::email, "ch-1", "123456"));
  ASSERT_EQ(adapter_->count(), 1u);
  EXPECT_EQ(pathOf(0), "https://api.vesk.test/v1/auth/orvo/otp/verify");
  auto body = json::parse(bodyOf(0));
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["challenge_id"], "ch-1");
  EXPECT_EQ((*body)["code"], "123456");
  EXPECT_EQ((*body)["device"]["install_id"], "install");
  adapter_->answer(0, 200, verifyAnswer(11, "acc-11"));
  ASSERT_TRUE(done.isCompleted());
  // Rethrows a failure of the verification, which isCompleted() alone would hide.
  done.peek();
  ASSERT_TRUE(session());
  EXPECT_EQ(session()->account.accountId, 11);
  EXPECT_EQ(session()->loginMethod, LoginMethod::email);
  // Compares the parsed pair, so the test does not depend on the exact text that the store writes.
  EXPECT_EQ(tokens_->parse(*keyring_->peek(stored::kTokenPair)),
            (StoredTokens{"acc-11", "r-acc-11"}));
  EXPECT_EQ(prefs_.getString(stored::kLoginMethod), "email");
  EXPECT_EQ(prefs_.getInt(stored::kAccountId), 11);
  EXPECT_FALSE(prefs_.contains(stored::kExplicitlySignedOut));
}

TEST_F(AuthNotifierTest, KeyringThatRefusesTheNewPairLeavesTheUserSignedOut) {
  prefs_.setBool(stored::kExplicitlySignedOut, true);
  start();
  // The service accepts the code here but the pair cannot be saved. The caller must get the
  // failure, and no half-made session may stay in the state, the keyring or the prefs.
  keyring_->failNext(Op::kWrite);
  auto done = launch(notifier_->verifyLoginCode(LoginMethod::email, "ch-1", "123456"));
  adapter_->answer(0, 200, verifyAnswer(11, "acc-11"));
  clock_.runPending();
  ASSERT_TRUE(done.isCompleted());
  EXPECT_ANY_THROW(done.peek());
  EXPECT_TRUE(signedOut());
  EXPECT_EQ(keyring_->peek(stored::kTokenPair), std::nullopt);
  // Accepts both a missing flag and one set to false.
  EXPECT_NE(prefs_.getBool(stored::kHasSession), true);
  expectNoAccountPrefs();
}

TEST_F(AuthNotifierTest, FailedVerificationReachesTheCallerAndChangesNothing) {
  start();
  // The first case is a refusal by the service, the second a success whose access token is empty.
  // Both must fail before anything is stored.
  for (auto [status, body] :
       {std::pair<int, std::string>{400, errorAnswer("OTP_WRONG")}, {200, tokenAnswer("", "r")}}) {
    auto done = launch(notifier_->verifyLoginCode(LoginMethod::telegram, "ch", "000000"));
    // Each round sends one more request, so the newest one has index count - 1.
    adapter_->answer(adapter_->count() - 1, status, body);
    EXPECT_ANY_THROW(done.peek());
    EXPECT_TRUE(signedOut());
  }
  EXPECT_TRUE(keyring_->entries().empty());
}

TEST_F(AuthNotifierTest, SecondVerificationAnsweredAfterTheFirstSignedInIsDropped) {
  start();
  auto first = launch(notifier_->verifyLoginCode(LoginMethod::telegram, "ch-1", "111111"));
  // Both requests are out before either is answered. The second answer then finds a session in
  // place: its call completes without an exception, but account 2 replaces neither the state nor
  // the stored values.
  auto second = launch(notifier_->verifyLoginCode(LoginMethod::telegram, "ch-2", "222222"));
  adapter_->answer(0, 200, verifyAnswer(1, "acc-1"));
  adapter_->answer(1, 200, verifyAnswer(2, "acc-2"));
  ASSERT_TRUE(first.isCompleted() && second.isCompleted());
  second.peek();
  ASSERT_TRUE(session());
  EXPECT_EQ(session()->account.accountId, 1);
  EXPECT_EQ(tokens_->parse(*keyring_->peek(stored::kTokenPair))->accessToken, "acc-1");
  EXPECT_EQ(prefs_.getInt(stored::kAccountId), 1);
}

TEST_F(AuthNotifierTest, SignOutWhileTheNewPairIsStoredWins) {
  start();
  auto verify = launch(notifier_->verifyLoginCode(LoginMethod::telegram, "ch", "111111"));
  // Held before the answer comes, so that storing the new pair is what waits. The sign-out starts
  // in that gap, and after the release nothing of the new session may remain, whichever keyring
  // operation finishes last.
  keyring_->hold();
  adapter_->answer(0, 200, verifyAnswer(1, "acc-1"));
  auto signOut = launch(notifier_->signOutThisDevice());
  keyring_->release();
  clock_.runPending();
  ASSERT_TRUE(verify.isCompleted() && signOut.isCompleted());
  EXPECT_TRUE(signedOut());
  EXPECT_EQ(keyring_->peek(stored::kTokenPair), std::nullopt);
  EXPECT_EQ(prefs_.getBool(stored::kExplicitlySignedOut), true);
  expectNoAccountPrefs();
}

// --- refreshing

TEST_F(AuthNotifierTest, OverlappingRefreshesMakeOneCall) {
  signedIn();
  auto a = launch(notifier_->refreshAccess());
  // Joins the refresh already under way. Each caller gets true, while one request goes out and one
  // new pair is stored.
  auto b = launch(notifier_->refreshAccess());
  ASSERT_EQ(adapter_->count(), 1u);
  EXPECT_EQ(pathOf(0), "https://api.vesk.test/v1/auth/refresh");
  EXPECT_EQ(json::parse(bodyOf(0))->at("refresh_token"), "refresh-1");
  adapter_->answer(0, 200, tokenAnswer("access-2", "refresh-2"));
  ASSERT_TRUE(a.isCompleted() && b.isCompleted());
  EXPECT_TRUE(*a.peek());
  EXPECT_TRUE(*b.peek());
  EXPECT_EQ(session()->accessToken, "access-2");
  // A refresh answer carries tokens alone, so the account must be carried over from the old
  // session.
  EXPECT_EQ(session()->account.accountId, 7);
  EXPECT_EQ(SecureTokenStore::parse(*keyring_->peek(stored::kTokenPair)),
            (StoredTokens{"access-2", "refresh-2"}));
  EXPECT_EQ(notifier_->signedIn()->accessToken, "access-2");

  // The next call starts a new refresh.
  launch(notifier_->refreshAccess());
  EXPECT_EQ(adapter_->count(), 2u);
}

TEST_F(AuthNotifierTest, RefreshAnsweredAfterSignOutStoresNothing) {
  signedIn();
  auto refresh = launch(notifier_->refreshAccess());
  auto signOut = launch(notifier_->signOutThisDevice());
  // Request 0 is the refresh and request 1 the sign-out. They are answered in reverse, so the new
  // pair arrives when its session has ended and must be dropped with a false result.
  ASSERT_EQ(adapter_->count(), 2u);
  EXPECT_EQ(pathOf(1), "https://api.vesk.test/v1/auth/logout");
  adapter_->answer(1, 200);
  ASSERT_TRUE(signOut.isCompleted());
  adapter_->answer(0, 200, tokenAnswer("access-2", "refresh-2"));
  ASSERT_TRUE(refresh.isCompleted());
  EXPECT_FALSE(*refresh.peek());
  EXPECT_TRUE(signedOut());
  EXPECT_EQ(keyring_->peek(stored::kTokenPair), std::nullopt);
  expectNoAccountPrefs();
}

TEST_F(AuthNotifierTest, SignOutWhileARefreshStoresItsPairWins) {
  signedIn();
  auto refresh = launch(notifier_->refreshAccess());
  // The hold comes after the refresh request but before its answer, so the sign-out overlaps the
  // write of the new pair. This differs from the test above, where the answer itself comes too
  // late.
  keyring_->hold();
  adapter_->answer(0, 200, tokenAnswer("access-2", "refresh-2"));
  auto signOut = launch(notifier_->signOutThisDevice());
  adapter_->answer(1, 200);
  keyring_->release();
  clock_.runPending();
  ASSERT_TRUE(refresh.isCompleted() && signOut.isCompleted());
  EXPECT_FALSE(*refresh.peek());
  EXPECT_TRUE(signedOut());
  EXPECT_EQ(keyring_->peek(stored::kTokenPair), std::nullopt);
  EXPECT_EQ(prefs_.getBool(stored::kHasSession), false);
  EXPECT_EQ(prefs_.getBool(stored::kExplicitlySignedOut), true);
  expectNoAccountPrefs();
}

// One answer to a refresh and whether it must end the session. The name also becomes part of the
// test's name.
struct RefusalCase {
  const char* name;
  int status;  // 0: network failure
  std::string body;
  bool endsSession;
};

// GoogleTest finds this by argument-dependent lookup and prints the case by its name instead of
// its raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RefreshRefusal : public AuthNotifierTest,
                       public ::testing::WithParamInterface<RefusalCase> {};

// The session ends when status 401 comes together with REFRESH_INVALID or ACCOUNT_INACTIVE.
// Neither part is enough: the same code with 403, or a 401 with another code or none, keeps the
// session and its stored pair. So do server and network failures, after which a later refresh may
// still work.
TEST_P(RefreshRefusal, OnlyTheServicesRefusalEndsTheSession) {
  const RefusalCase& c = GetParam();
  signedIn();
  auto refresh = launch(notifier_->refreshAccess());
  if (c.status == 0) {
    adapter_->failNetwork(0);
  } else {
    adapter_->answer(0, c.status, c.body);
  }
  ASSERT_TRUE(refresh.isCompleted());
  EXPECT_FALSE(*refresh.peek());
  if (c.endsSession) {
    EXPECT_TRUE(signedOut());
    EXPECT_EQ(keyring_->peek(stored::kTokenPair), std::nullopt);
    // Ended as by logout: the next start and the next sign-in behave normally.
    EXPECT_FALSE(prefs_.contains(stored::kExplicitlySignedOut));
  } else {
    ASSERT_TRUE(session());
    EXPECT_EQ(session()->accessToken, "access-1");
    EXPECT_EQ(keyring_->peek(stored::kTokenPair), kPairText);
  }
}

// The names must be unique and made of letters and digits, because the lambda at the end hands
// them to GoogleTest as test names.
INSTANTIATE_TEST_SUITE_P(
    Answers, RefreshRefusal,
    ::testing::Values(RefusalCase{"RefreshInvalid401", 401, errorAnswer("REFRESH_INVALID"), true},
                      RefusalCase{"AccountInactive401", 401, errorAnswer("ACCOUNT_INACTIVE"), true},
                      RefusalCase{"OtherCode401", 401, errorAnswer("OTP_WRONG"), false},
                      RefusalCase{"NoCode401", 401, "", false},
                      RefusalCase{"RefreshInvalid403", 403, errorAnswer("REFRESH_INVALID"), false},
                      RefusalCase{"ServerError", 503, "", false},
                      RefusalCase{"NetworkFailure", 0, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The caller that started the refresh gets the parse failure, while the one that joined gets a
// plain false. The old session stays in use.
TEST_F(AuthNotifierTest, MalformedRefreshAnswerFailsTheStarterAndGivesJoinersFalse) {
  signedIn();
  auto starter = launch(notifier_->refreshAccess());
  auto joiner = launch(notifier_->refreshAccess());
  adapter_->answer(0, 200, tokenAnswer("", "refresh-2"));
  EXPECT_THROW(starter.peek(), FormatFailure);
  EXPECT_FALSE(*joiner.peek());
  EXPECT_EQ(session()->accessToken, "access-1");
}

// Without a session there is no refresh token to send, so the result is false at once and no
// request goes out.
TEST_F(AuthNotifierTest, RefreshWhileSignedOutAsksNobody) {
  start();
  auto refresh = launch(notifier_->refreshAccess());
  EXPECT_FALSE(*refresh.peek());
  EXPECT_EQ(adapter_->count(), 0u);
}

// A success status with no body holds no tokens. It must reach the caller as an API failure with
// the status kept, not as a parse error of another type.
TEST_F(AuthNotifierTest, VerifyAnsweredWithAnEmptySuccessIsAnUnknownFailure) {
  start();
  auto done = launch(notifier_->verifyLoginCode(LoginMethod::telegram, "ch", "111111"));
  adapter_->answer(0, 200, "");
  try {
    done.peek();
    // Reached when peek() does not throw; without it the test would pass with no failure at all.
    ADD_FAILURE() << "no failure";
  } catch (const AuthApiException& e) {
    EXPECT_EQ(e.code(), AuthErrorCode::unknown);
    EXPECT_EQ(e.httpStatus(), 200);
  }
  EXPECT_TRUE(signedOut());
}

// --- ending the session

TEST_F(AuthNotifierTest, SignOutEndsTheSessionWhenTheServiceNeverAnswers) {
  signedIn();
  prefs_.setString(stored::kTelegramOtpPending, "{}");
  // Taken before the sign-out to show that the generation rises by one as soon as it begins, while
  // the service has yet to answer.
  const uint64_t generation = notifier_->sessionGeneration();
  auto signOut = launch(notifier_->signOutThisDevice());
  ASSERT_EQ(adapter_->count(), 1u);
  EXPECT_EQ(adapter_->request(0).headers.get("Authorization"), "Bearer access-1");
  EXPECT_EQ(notifier_->sessionGeneration(), generation + 1);
  // The sign-out waits at most 3,000 ms for the service: still open at 2,999, done at 3,000. It
  // then completes normally and clears local data just as if the service had answered.
  clock_.advance(3'000 - 1);
  EXPECT_FALSE(signOut.isCompleted());
  clock_.advance(1);
  ASSERT_TRUE(signOut.isCompleted());
  signOut.peek();
  EXPECT_TRUE(signedOut());
  EXPECT_EQ(prefs_.getBool(stored::kExplicitlySignedOut), true);
  EXPECT_FALSE(prefs_.contains(stored::kTelegramOtpPending));
  EXPECT_EQ(keyring_->peek(stored::kTokenPair), std::nullopt);
  expectNoAccountPrefs();
}

// With no access token there is no session to end at the service, but the mark is still set so
// that the next start stays signed out.
TEST_F(AuthNotifierTest, SignOutWhileSignedOutSendsNothingAndSetsTheMark) {
  start();
  launch(notifier_->signOutThisDevice());
  EXPECT_EQ(adapter_->count(), 0u);
  EXPECT_TRUE(signedOut());
  EXPECT_EQ(prefs_.getBool(stored::kExplicitlySignedOut), true);
}

// Requests run in a fixed order: 0 is the DELETE refused with 401, 1 the refresh, 2 the DELETE
// repeated with the new token. Each is sent as soon as the one before is answered, without moving
// the clock.
TEST_F(AuthNotifierTest, DeleteWithAnExpiredTokenRefreshesOnceAndRepeats) {
  signedIn();
  prefs_.setString(stored::kTelegramOtpPending, "{}");
  auto removal = launch(notifier_->deleteAccount());
  ASSERT_EQ(adapter_->count(), 1u);
  EXPECT_EQ(adapter_->request(0).method, "DELETE");
  adapter_->answer(0, 401);
  ASSERT_EQ(adapter_->count(), 2u);
  EXPECT_EQ(pathOf(1), "https://api.vesk.test/v1/auth/refresh");
  adapter_->answer(1, 200, tokenAnswer("access-2", "refresh-2"));
  ASSERT_EQ(adapter_->count(), 3u);
  EXPECT_EQ(adapter_->request(2).method, "DELETE");
  EXPECT_EQ(adapter_->request(2).headers.get("Authorization"), "Bearer access-2");
  adapter_->answer(2, 204);
  ASSERT_TRUE(removal.isCompleted());
  removal.peek();
  EXPECT_EQ(adapter_->count(), 3u);  // no sign-out call for a deleted account
  EXPECT_TRUE(signedOut());
  EXPECT_EQ(prefs_.getBool(stored::kExplicitlySignedOut), true);
  EXPECT_FALSE(prefs_.contains(stored::kTelegramOtpPending));
  EXPECT_EQ(keyring_->peek(stored::kTokenPair), std::nullopt);
  expectNoAccountPrefs();
}

// The refusal of the refresh ends the session, not the deletion, so there is no second DELETE and
// no sign-out mark. The caller still learns that the account was not deleted.
TEST_F(AuthNotifierTest, DeleteWithARefusedRefreshFailsAndEndsOnlyThroughTheRefusal) {
  signedIn();
  auto removal = launch(notifier_->deleteAccount());
  adapter_->answer(0, 401);
  adapter_->answer(1, 401, errorAnswer("REFRESH_INVALID"));
  ASSERT_TRUE(removal.isCompleted());
  try {
    removal.peek();
    ADD_FAILURE() << "deletion succeeded";
  } catch (const AccountApiException& e) {
    EXPECT_EQ(e.code(), AccountErrorCode::unauthorized);
  }
  EXPECT_EQ(adapter_->count(), 2u);
  EXPECT_TRUE(signedOut());
  EXPECT_FALSE(prefs_.contains(stored::kExplicitlySignedOut));
}

TEST_F(AuthNotifierTest, DeleteThatFailsOtherwiseKeepsTheSession) {
  signedIn();
  auto removal = launch(notifier_->deleteAccount());
  adapter_->answer(0, 500);
  EXPECT_THROW(removal.peek(), AccountApiException);
  // A 500 is no sign of an expired token, so it starts neither a refresh nor a repeat.
  EXPECT_EQ(adapter_->count(), 1u);
  ASSERT_TRUE(session());
  EXPECT_EQ(keyring_->peek(stored::kTokenPair), kPairText);
}

TEST_F(AuthNotifierTest, EveryStateChangeIsSignalled) {
  signedIn();
  launch(notifier_->logout());
  // One signal for the restored session and one for the logout; the initial state is not
  // signalled.
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<AuthAuthenticated>(seen_[0]));
  EXPECT_TRUE(std::holds_alternative<AuthUnauthenticated>(seen_[1]));
  EXPECT_EQ(notifier_->signedIn(), std::nullopt);
}

}  // namespace
}  // namespace vesk
