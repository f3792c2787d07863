// The sign-in and account API clients against the fake service: real TLS on loopback through
// the transport's connect-to seam, the GLib loop driven by blockOn.
#include <glib.h>
#include <gtest/gtest.h>

#include "app/fake_service_fixture.h"
#include "common/json_read.h"
#include "core/async/block_on.h"
#include "core/async/scheduler.h"
#include "core/auth/account_api.h"
#include "core/auth/auth_api.h"
#include "core/i18n/app_lang.h"
#include "core/model/failures.h"
#include "core/net/http_transport.h"
#include "core/net/http_client.h"
#include "support/fake_service.h"
#include "support/main_loop.h"
#include "support/test_pki.h"
#include "vesk/deployment.h"

namespace vesk {

// Declared in vesk itself, not in the unnamed namespace below: a type in an unnamed namespace
// could not be named by a class in another source file, for instance in a friend declaration.
struct AppLangTestAccess {
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

namespace {

using testing::Reply;

const std::string kHost(deployment::kApiHost);

// Gives each test its own service, client and pair of APIs. A test registers a reply with route(),
// runs the call on the GLib loop, then checks both the decoded result and the request the service
// recorded. AuthApi gets the virtual clock, so its time limits move only when a test advances
// them.
class AuthApiTest : public test::FakeServiceTest {
 protected:
  AuthApiTest() : FakeServiceTest("auth-api") {}
  void SetUp() override {
    // Pins the language before the APIs exist, because tests compare English texts such as "No
    // connection to the server."
    AppLangTestAccess::set(AppLang::en);
    FakeServiceTest::SetUp();
    // The host is registered and the service started before its port is read, since the client
    // built from that port stays tied to it for the whole test.
    service_.addHost(kHost);
    service_.start();
    client_ = clientTo(service_.port());
    api_ = std::make_shared<AuthApi>(client_, clock_);
    account_ = std::make_shared<AccountApi>(client_);
  }
  void TearDown() override {
    // Pooled connections go first, so the service's keep-alive threads end at once.
    api_.reset();
    // Both APIs were built on the same client, so they are dropped before it; resetting client_
    // alone could leave the connection pool alive.
    account_.reset();
    client_.reset();
    FakeServiceTest::TearDown();
  }

  // The base URL keeps the real host name and https, while the port goes only into the transport's
  // configuration. The "/v1" here is why API paths show up at the service as "/v1/auth/...". Tests
  // also pass port 1 to get a client whose service can't be reached.
  std::shared_ptr<net::HttpClient> clientTo(int port) {
    net::TransportConfig config = transportTo(kHost, port);
    net::ClientDefaults defaults;
    defaults.baseUrl = "https://" + kHost + "/v1";
    defaults.headers.set("User-Agent", "Vesk Dovi");
    defaults.headers.set("Accept", "application/json");
    return net::HttpClient::create(std::make_shared<net::HttpTransport>(config), defaults);
  }

  nlohmann::json lastBody() const {
    auto parsed = json::parse(service_.requests().back().body);
    return parsed ? *parsed : nlohmann::json();
  }

  template <class T>
  AuthApiException authFailure(Task<T> task) {
    // The fallback exception carries the message "none", which no case here expects, so it can't
    // pass for a decoded answer.
    return thrownBy(std::move(task), AuthApiException(AuthErrorCode::unknown, "none"));
  }

  // Declared before api_, which is given this clock, so it is destroyed after it: members are
  // destroyed in reverse order.
  VirtualScheduler clock_;
  std::shared_ptr<net::HttpClient> client_;
  std::shared_ptr<AuthApi> api_;
  std::shared_ptr<AccountApi> account_;
};

// The method and value are the input, path and body the request they must produce, answer the
// service's reply, and digits and expiresIn what must be read from that reply.
struct CodeRequestCase {
  const char* name;
  LoginMethod method;
  std::string value;
  std::string path;
  std::string body;
  std::string answer;
  int64_t digits;
  int64_t expiresIn;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name; without it a
// failing parameter would be shown as raw bytes.
void PrintTo(const CodeRequestCase& c, std::ostream* out) { *out << c.name; }

class CodeRequest : public AuthApiTest, public ::testing::WithParamInterface<CodeRequestCase> {};

TEST_P(CodeRequest, SendsTheLoginAsTheServiceExpectsAndReadsTheChallenge) {
  const CodeRequestCase& c = GetParam();
  // The answer is registered under the expected path only, so a login posted to another path would
  // not receive this challenge.
  service_.route("POST", c.path, Reply{.body = c.answer});
  LoginCodeChallenge challenge = blockOn(api_->requestLoginCode(c.method, c.value));
  // One login must cost exactly one request. It is an ASSERT because front() below needs an
  // element.
  ASSERT_EQ(service_.requestCount(), 1u);
  const auto request = service_.requests().front();
  EXPECT_EQ(request.body, c.body);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // Asking for a code happens before there is a session, so no bearer token goes out, and the
  // capability header is kept for the verify step tested below.
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
  EXPECT_EQ(request.header("X-VESK-Auto-Capabilities"), std::nullopt);
  EXPECT_EQ(challenge.id, "ch-9");
  EXPECT_EQ(challenge.digits, c.digits);
  EXPECT_EQ(challenge.expiresIn, c.expiresIn);
  EXPECT_EQ(challenge.resendAfter, 30);
}

// The numeric login must travel as a bare JSON number with every digit intact: 1234567890123456789
// fits int64_t but lies above 2^53, so a detour through double would change it. A leading "@" is
// stripped from a user name. For Telegram the challenge has 6 digits even when the answer says
// code_length 4, while email takes the 4 from the answer. A missing or null expires_in_seconds
// becomes 600.
INSTANTIATE_TEST_SUITE_P(
    Logins, CodeRequest,
    ::testing::Values(
        CodeRequestCase{"NumericId", LoginMethod::telegram, "1234567890123456789",
                        "/v1/auth/telegram/otp/request", R"({"telegram_id":1234567890123456789})",
                        R"({"challenge_id":"ch-9","code_length":4,"resend_after_seconds":30})", 6,
                        600},
        CodeRequestCase{"Username", LoginMethod::telegram, "@vesk_user",
                        "/v1/auth/telegram/otp/request", R"({"username":"vesk_user"})",
                        R"({"challenge_id":"ch-9","resend_after_seconds":30,)"
                        R"("expires_in_seconds":null})",
                        6, 600},
        CodeRequestCase{"Email", LoginMethod::email, "user@orvo.example",
                        "/v1/auth/orvo/otp/request", R"({"email":"user@orvo.example"})",
                        R"({"challenge_id":"ch-9","code_length":4,"resend_after_seconds":30,)"
                        R"("expires_in_seconds":120})",
                        4, 120}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuthApiTest, VerifyAloneCarriesTheCapabilityHeader) {
  service_.route("POST", "/v1/auth/telegram/otp/verify",
                 Reply{.body = R"({"access_token":"acc","refresh_token":"ref","expires_in":900,)"
                               R"("account":{"id":5,"email":null,"email_verified":false,)"
                               R"("locale":"ru","has_telegram":true},)"
                               R"("device":{"id":1,"platform":"linux","name":"desk"}})"});
  // Ordered JSON keeps insertion order, which matters because the whole request body is compared
  // as text.
  nlohmann::ordered_json device = {{"platform", "linux"}};
  VerifyResult result =
      blockOn(api_->verifyLoginCode(LoginMethod::telegram, "ch-1", "123456", device));
  const auto request = service_.requests().back();
  EXPECT_EQ(request.header("X-VESK-Auto-Capabilities"), "awg31-v1, ss-v1, route-info-v1, load-v1");
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
  EXPECT_EQ(request.body,
            R"({"challenge_id":"ch-1","code":"123456","device":{"platform":"linux"}})");
  EXPECT_EQ(result.accessToken, "acc");
  EXPECT_EQ(result.refreshToken, "ref");
  // The null email of the answer is read as an empty string, not as a failure. The account's
  // locale has no place in the compared value.
  EXPECT_EQ(result.account, (Account{5, "", false, true}));
}

// These replies carry no error status but a body the client can't use. They must surface as
// parsing failures, so that callers can tell a broken answer from a refusal by the service.
TEST_F(AuthApiTest, MalformedSuccessIsATypeFailureNotAnApiFailure) {
  for (const char* body :
       {R"({"access_token":"acc","refresh_token":"ref","expires_in":"900"})",
        R"({"access_token":"acc","refresh_token":"ref","expires_in":9.5})",
        R"({"access_token":7,"refresh_token":"ref","expires_in":900})", R"([1])", "not json"}) {
    // The path is registered again on each pass, and the loop relies on the newest reply being the
    // one served. Numbers aren't coerced: "900" as text and 9.5 are both refused as expires_in, as
    // are a numeric token, an array and plain text.
    service_.route("POST", "/v1/auth/refresh", Reply{.body = body});
    EXPECT_THROW(blockOn(api_->refresh("r")), JsonTypeFailure) << body;
  }
  // An empty token has the right JSON type and so gets past the type checks; it is refused for its
  // value, hence the different exception.
  service_.route("POST", "/v1/auth/refresh",
                 Reply{.body = R"({"access_token":"","refresh_token":"ref","expires_in":900})"});
  EXPECT_THROW(blockOn(api_->refresh("r")), FormatFailure);
}

// An empty retryAfter means that the exception must carry no waiting time at all.
struct ErrorCase {
  const char* name;
  int status;
  std::string body;
  AuthErrorCode code;
  std::string message;
  std::optional<int64_t> retryAfter;
};

void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

class ErrorAnswer : public AuthApiTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorAnswer, BecomesTheTypedException) {
  const ErrorCase& c = GetParam();
  Reply reply{.status = c.status, .body = c.body};
  service_.route("POST", "/v1/auth/telegram/otp/request", reply);
  service_.route("POST", "/v1/auth/refresh", reply);
  // The same reply is served to two endpoints, so a difference in how the two calls translate
  // errors shows up under the traced name.
  for (bool viaRefresh : {false, true}) {
    SCOPED_TRACE(viaRefresh ? "refresh" : "code request");
    AuthApiException e = viaRefresh
                             ? authFailure(api_->refresh("r"))
                             : authFailure(api_->requestLoginCode(LoginMethod::telegram, "42"));
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.retryAfterSeconds(), c.retryAfter);
    EXPECT_EQ(e.httpStatus(), c.status);
    // The text is built from code and message alone, without status or waiting time. For the first
    // case it reads "AuthApiException(AuthErrorCode.otpCooldown, Wait)".
    EXPECT_EQ(std::string(e.what()),
              "AuthApiException(" + toString(c.code) + ", " + c.message + ")");
  }
}

// A code counts only inside a detail object: as plain text, even "OTP_WRONG" gives unknown. Code
// and message are read independently, so an unrecognised code keeps the server's "Later", and a
// known code without a message keeps its code but gets "Unknown error". A retry_after_seconds of
// "42" in quotes is dropped without spoiling the rest.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ErrorAnswer,
    ::testing::Values(
        ErrorCase{"Cooldown", 429,
                  R"({"detail":{"code":"OTP_COOLDOWN","message":"Wait","retry_after_seconds":42}})",
                  AuthErrorCode::otpCooldown, "Wait", 42},
        ErrorCase{"DetailAsText", 400, R"({"detail":"OTP_WRONG"})", AuthErrorCode::unknown,
                  "Unknown error", std::nullopt},
        ErrorCase{"NoDetail", 500, R"({"error":"x"})", AuthErrorCode::unknown, "Unknown error",
                  std::nullopt},
        ErrorCase{"NotJson", 502, "<html>bad gateway</html>", AuthErrorCode::unknown,
                  "Unknown error", std::nullopt},
        ErrorCase{"UnknownCode", 400, R"({"detail":{"code":"SOMETHING_NEW","message":"Later"}})",
                  AuthErrorCode::unknown, "Later", std::nullopt},
        ErrorCase{"CodeWithoutMessage", 401, R"({"detail":{"code":"REFRESH_INVALID"}})",
                  AuthErrorCode::refreshInvalid, "Unknown error", std::nullopt},
        ErrorCase{"RetryAfterNotAnInteger", 429,
                  R"({"detail":{"code":"OTP_COOLDOWN","message":"m","retry_after_seconds":"42"}})",
                  AuthErrorCode::otpCooldown, "m", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Matching is case-sensitive, so "otp_wrong" is unknown. "NETWORK" from a server is unknown too,
// which leaves AuthErrorCode::network to failures where no answer came at all.
TEST_F(AuthApiTest, ServerCodesMapToTheirMembers) {
  const std::pair<const char*, AuthErrorCode> table[] = {
      {"OTP_WRONG", AuthErrorCode::otpWrong},
      {"OTP_EXPIRED", AuthErrorCode::otpExpired},
      {"OTP_EXHAUSTED", AuthErrorCode::otpExhausted},
      {"OTP_COOLDOWN", AuthErrorCode::otpCooldown},
      {"ORVO_EMAIL_TOO_LONG", AuthErrorCode::orvoEmailTooLong},
      {"BOT_START_REQUIRED", AuthErrorCode::botStartRequired},
      {"EMAIL_SEND_FAILED", AuthErrorCode::emailSendFailed},
      {"REFRESH_INVALID", AuthErrorCode::refreshInvalid},
      {"ACCOUNT_INACTIVE", AuthErrorCode::accountInactive},
      {"otp_wrong", AuthErrorCode::unknown},
      {"NETWORK", AuthErrorCode::unknown},
  };
  for (auto [server, code] : table) {
    // mapError is called directly, without the service. The name is spliced into the body, giving
    // for example {"detail":{"code":"OTP_WRONG"}}.
    EXPECT_EQ(
        AuthApi::mapError(400, R"({"detail":{"code":")" + std::string(server) + R"("}})").code(),
        code)
        << server;
  }
  EXPECT_EQ(toString(AuthErrorCode::orvoEmailTooLong), "AuthErrorCode.orvoEmailTooLong");
}

TEST_F(AuthApiTest, NetworkFailureKeepsNoSecretInItsText) {
  // The service takes the request and drops the connection, so the client has already handed over
  // its secrets when the failure arises.
  service_.route("*", "/v1/auth/refresh", Reply{.action = Reply::Action::drop});
  service_.route("*", "/v1/auth/telegram/otp/verify", Reply{.action = Reply::Action::drop});
  AuthApiException refresh = authFailure(api_->refresh("refresh-secret"));
  EXPECT_EQ(refresh.code(), AuthErrorCode::network);
  EXPECT_FALSE(refresh.message().empty());
  // No answer arrived, so there is no status to report; a zero here would look like one.
  EXPECT_EQ(refresh.httpStatus(), std::nullopt);
  AuthApiException verify =
      authFailure(api_->verifyLoginCode(LoginMethod::telegram, "challenge-secret", "987654", {}));
  EXPECT_EQ(verify.code(), AuthErrorCode::network);
  EXPECT_EQ(verify.message(), "No connection to the server.");
  // Both texts are searched for all three values, and what() includes the message, so a leak
  // through either part is caught.
  for (const AuthApiException* e : {&refresh, &verify}) {
    const std::string text = e->what();
    for (const char* secret : {"refresh-secret", "challenge-secret", "987654"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

// The first flag follows orvo_otp and the second telegram_username; "email":true alone switches on
// neither. Only a JSON true counts, so 1 and "true" read as false. An array or a 404 means that no
// method is offered, not an error.
TEST_F(AuthApiTest, LoginMethodsAreReadStrictly) {
  struct Case {
    int status;
    std::string body;
    LoginMethods expected;
  };
  const Case cases[] = {
      {200, R"({"email":true,"orvo_otp":true,"telegram_username":true})", {true, true}},
      {200, R"({"email":true})", {false, false}},
      {200, R"({"email":"true","orvo_otp":1,"telegram_username":true})", {false, true}},
      {200, "[]", {false, false}},
      {404, "", {false, false}},
  };
  for (const Case& c : cases) {
    service_.route("GET", "/v1/auth/methods", Reply{.status = c.status, .body = c.body});
    EXPECT_EQ(blockOn(api_->loginMethods()), c.expected) << c.status << " " << c.body;
  }
  // Unlike 404, a 503 says nothing about which methods exist, so it must throw instead of
  // returning two false flags.
  service_.route("GET", "/v1/auth/methods", Reply{.status = 503});
  try {
    blockOn(api_->loginMethods());
    // Without this line the test would pass when nothing is thrown, because the only check sits in
    // the handler.
    ADD_FAILURE() << "no failure";
  } catch (const StateFailure& e) {
    EXPECT_STREQ(e.what(), "Login method discovery is unavailable");
  }
}

TEST_F(AuthApiTest, SignOutIsCutOffAtItsLimitWhenTheServiceNeverAnswers) {
  service_.route("POST", "/v1/auth/logout", Reply{.action = Reply::Action::hang});
  auto done = launch(api_->signOutThisDevice("access-1"));
  // Waits for the request to reach the service, so the limit is tested on a sign-out that is
  // really in flight.
  ASSERT_TRUE(test::runUntil([&] { return service_.requestCount() == 1; }, 20));
  EXPECT_EQ(service_.requests().front().header("Authorization"), "Bearer access-1");
  // The limit is 3000 ms of virtual time: at 2999 the call must still be pending, and one more
  // millisecond ends it.
  clock_.advance(3'000 - 1);
  // Gives the loop some non-blocking turns, so that a completion already queued would run and be
  // noticed by the next check.
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(done.isCompleted());
  clock_.advance(1);
  ASSERT_TRUE(test::runUntil([&] { return done.isCompleted(); }, 20));
  done.peek();  // the cut is not a failure of the sign-out
  // The limit's timer must not stay behind in the scheduler after the call has ended.
  EXPECT_EQ(clock_.pendingCount(), 0u);
}

// blockOn would rethrow a failure, so returning normally is the check that sign-out swallows the
// network error. The empty clock shows that its limit was cleaned up as well.
TEST_F(AuthApiTest, SignOutIgnoresAnUnreachableService) {
  auto unreachable = std::make_shared<AuthApi>(clientTo(1), clock_);
  blockOn(unreachable->signOutThisDevice("access-1"));
  EXPECT_EQ(clock_.pendingCount(), 0u);
}

// With an offset, 03:04:05.250+01:00 is 02:04:05.250 UTC, so the result is the first case minus
// 3600000 plus 250. Years 1600, 3000 and 9999 lie outside what 64-bit nanoseconds can hold, so the
// parser can't go through such a clock type. Dates before 1970 are negative; a five-digit year,
// month 13 and empty text give no value.
TEST(ParseIsoDateTime, HoldsEveryYearAsMillisecondsSinceTheEpoch) {
  struct Case {
    const char* text;
    std::optional<int64_t> ms;
  };
  const Case cases[] = {
      {"2030-01-02T03:04:05Z", 1893553445000},
      {"2030-01-02T03:04:05.250+01:00", 1893549845250},
      {"3000-01-01T00:00:00Z", 32503680000000},
      {"9999-12-31T23:59:59Z", 253402300799000},
      {"1600-01-01T00:00:00Z", -11676096000000},
      {"0001-01-01T00:00:00Z", -62135596800000},
      {"10000-01-01T00:00:00Z", std::nullopt},
      {"2030-13-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIsoDateTime(c.text), c.ms) << c.text;
}

TEST_F(AuthApiTest, AccountIsReadWithItsSubscription) {
  service_.route("GET", "/v1/account",
                 Reply{.body = R"({"id":7,"email":"u@vesk.test","email_verified":true,)"
                               R"("locale":"en","has_telegram":false,"subscription":)"
                               R"({"id":1,"status":"active","expires_at":"2030-01-02T03:04:05Z",)"
                               R"("max_devices":3}})"});
  AccountDetails details = blockOn(account_->get("access-1"));
  EXPECT_EQ(service_.requests().back().header("Authorization"), "Bearer access-1");
  ASSERT_TRUE(details.subscription);
  EXPECT_EQ(details.subscription->status, "active");
  EXPECT_EQ(details.subscription->expiresAt, 1893553445000);

  // This subscription has no expires_at. Even with status "none" that is refused, so code that
  // gets an AccountDetails never sees a subscription whose expiry was silently made up.
  service_.route("GET", "/v1/account",
                 Reply{.body = R"({"id":7,"email":null,"email_verified":true,"locale":"en",)"
                               R"("has_telegram":false,"subscription":{"id":1,"status":"none",)"
                               R"("max_devices":3}})"});
  try {
    blockOn(account_->get("access-1"));
    ADD_FAILURE() << "no failure";
  } catch (const FormatFailure& e) {
    EXPECT_STREQ(e.what(), "Missing subscription expiry");
  }
}

// An empty code means the call must succeed. A 404 counts as success for DELETE, since the account
// is gone either way, but is an error for GET. 401 has its own code, and other refusals carry the
// status in their message.
TEST_F(AuthApiTest, AccountStatusesAndDeletion) {
  struct Case {
    const char* method;
    int status;
    std::optional<AccountErrorCode> code;
    std::string message;
  };
  const Case cases[] = {
      {"DELETE", 200, std::nullopt, ""},
      {"DELETE", 204, std::nullopt, ""},
      {"DELETE", 404, std::nullopt, ""},
      {"DELETE", 401, AccountErrorCode::unauthorized, "Access token rejected"},
      {"DELETE", 500, AccountErrorCode::unknown, "HTTP 500"},
      {"GET", 401, AccountErrorCode::unauthorized, "Access token rejected"},
      {"GET", 404, AccountErrorCode::unknown, "HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    service_.route(c.method, "/v1/account", Reply{.status = c.status});
    try {
      if (std::string(c.method) == "DELETE") {
        blockOn(account_->remove("access-1"));
      } else {
        blockOn(account_->get("access-1"));
      }
      // Reached only when nothing was thrown, so it fails for a case that expected an error. The
      // handler covers the opposite mistake, because a thrown code never equals an empty one.
      EXPECT_FALSE(c.code);
    } catch (const AccountApiException& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // With nothing to connect to, even the lenient deletion must report a network error: it can't
  // know whether the account still exists.
  auto unreachable = std::make_shared<AccountApi>(clientTo(1));
  try {
    blockOn(unreachable->remove("access-1"));
    ADD_FAILURE() << "no failure";
  } catch (const AccountApiException& e) {
    EXPECT_EQ(e.code(), AccountErrorCode::network);
    EXPECT_FALSE(e.message().empty());
  }
}

}  // namespace
}  // namespace vesk
