/*
 * Talks to the sign-in service: finds the login methods, requests and verifies one-time codes,
 * refreshes tokens and signs out. A code login takes two calls, since verifyLoginCode needs the
 * challenge id that requestLoginCode returned, and both share loginOtp for sending and error
 * handling. Refused logins and refreshes go through mapError, which reads the service's error
 * body, while an answer of the wrong shape raises a type failure. Signing out differs: it is
 * bounded in time and drops HTTP errors.
 */
#include "core/auth/auth_api.h"

#include <limits>

#include "common/json_read.h"
#include "core/async/cancel.h"
#include "core/async/scheduler.h"
#include "core/i18n/tr.h"
#include "core/model/failures.h"
#include "core/net/http_client.h"

namespace vesk {

using namespace authjson;

namespace {

net::HttpRequest jsonPost(std::string path, const nlohmann::ordered_json& body) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(path);
  request.headers.set("Content-Type", "application/json");
  request.body = json::dump(body);
  return request;
}

bool onlyDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The answer body as a JSON object, or a type failure.
nlohmann::json objectBody(const std::string& body, std::string_view record) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) {
    throw JsonTypeFailure(std::string(record) + ": the answer is not a JSON object");
  }
  return std::move(*parsed);
}

// A body of nothing but JSON whitespace, such as "\r\n", counts as empty.
bool hasBody(const std::string& body) {
  return body.find_first_not_of(" \t\r\n") != std::string::npos;
}

std::string networkMessage(const net::HttpError& error) {
  std::string message = error.what();
  return message.empty() ? "Network error" : message;
}

}  // namespace

AuthApi::AuthApi(std::shared_ptr<net::HttpClient> client, Scheduler& scheduler)
    : client_(std::move(client)), scheduler_(scheduler) {}

Task<LoginMethods> AuthApi::loginMethods() {
  net::HttpRequest request;
  request.url = "/auth/methods";
  std::optional<net::HttpResponse> response;
  try {
    response = co_await client_->send(std::move(request));
  } catch (const net::HttpError& e) {
    // A 404 can arrive as an error carrying the response or as a plain response, so both places
    // treat it alike: the default LoginMethods instead of a failure.
    if (e.response() && e.response()->status == 404) co_return LoginMethods{};
    throw;
  }
  if (response->status == 404) co_return LoginMethods{};
  if (response->status != 200) throw StateFailure("Login method discovery is unavailable");
  auto parsed = json::parse(response->body);
  if (!parsed || !parsed->is_object()) co_return LoginMethods{};
  LoginMethods methods;
  // Email login needs both flags to be true; "email" without "orvo_otp" leaves it off.
  methods.email =
      json::readBool(*parsed, "email") == true && json::readBool(*parsed, "orvo_otp") == true;
  methods.username = json::readBool(*parsed, "telegram_username") == true;
  co_return methods;
}

// Chooses the key from the form of the value: for the Telegram method "12345" becomes the number
// telegram_id 12345, while "@some_name" becomes username "some_name". An empty value is not a
// number and is sent as an empty username.
nlohmann::ordered_json AuthApi::codeRequestBody(LoginMethod method, const std::string& value) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (method == LoginMethod::email) {
    body["email"] = value;
  } else if (onlyDigits(value)) {
    // A Telegram ID has at most 19 digits; an unsigned 64-bit number holds every one of them.
    uint64_t id = 0;
    for (char c : value) {
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tests before multiplying, since unsigned overflow would wrap silently. The maximum is
      // 18446744073709551615: with id at 1844674407370955161 a next digit 5 still fits the bound,
      // but 6 lowers the bound to 1844674407370955160 and throws.
      if (id > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
        throw FormatFailure("Telegram ID is too long");
      }
      id = id * 10 + digit;
    }
    body["telegram_id"] = id;
  } else {
    body["username"] = value.starts_with("@") ? value.substr(1) : value;
  }
  return body;
}

Task<nlohmann::json> AuthApi::loginOtp(LoginMethod method, std::string action,
                                       nlohmann::ordered_json body) {
  // Email codes go to /auth/orvo/otp/ and Telegram codes to /auth/telegram/otp/, each followed by
  // "request" or "verify".
  const std::string path = std::string("/auth/") +
                           (method == LoginMethod::email ? "orvo" : "telegram") + "/otp/" + action;
  net::HttpRequest request = jsonPost(path, body);
  if (action == "verify")
    request.headers.set("X-VESK-Auto-Capabilities", std::string(kCapabilities));
  std::optional<net::HttpResponse> response;
  try {
    response = co_await client_->send(std::move(request));
  } catch (const net::HttpError&) {
    throw AuthApiException(
        AuthErrorCode::network,
        tr("Нет соединения с сервером.", "No connection to the server.", "无法连接到服务器。"));
  }
  // Success needs both a 200 and a body. A blank 200 is therefore reported through mapError, with
  // 200 as its status and "Unknown error" as its message.
  if (response->status != 200 || !hasBody(response->body)) {
    throw mapError(response->status, response->body);
  }
  co_return objectBody(response->body, "Login code answer");
}

Task<LoginCodeChallenge> AuthApi::requestLoginCode(LoginMethod method, std::string value) {
  // The request body is built before anything is sent, so an overlong Telegram ID fails without a
  // network call.
  nlohmann::json answer = co_await loginOtp(method, "request", codeRequestBody(method, value));
  constexpr std::string_view kRecord = "Login code request";
  LoginCodeChallenge challenge;
  challenge.id = requireString(answer, kRecord, "challenge_id");
  // Four digits are accepted only for email with a code_length of exactly 4. A code_length of 5,
  // or a 4 on the Telegram method, gives 6.
  challenge.digits =
      method == LoginMethod::email && json::readInt(answer, "code_length") == 4 ? 4 : 6;
  challenge.resendAfter = requireInt(answer, kRecord, "resend_after_seconds");
  // The expiry may be missing or null and then stays at its default, but a value of another type
  // is an error and is not ignored.
  const nlohmann::json* expires = json::member(answer, "expires_in_seconds");
  if (expires && !expires->is_null()) {
    auto seconds = json::asInt(*expires);
    if (!seconds)
      throw JsonTypeFailure("Login code request: \"expires_in_seconds\" is not an integer");
    challenge.expiresIn = *seconds;
  }
  co_return challenge;
}

Task<VerifyResult> AuthApi::verifyLoginCode(LoginMethod method, std::string challengeId,
                                            std::string code, nlohmann::ordered_json device) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["challenge_id"] = std::move(challengeId);
  body["code"] = std::move(code);
  body["device"] = std::move(device);
  nlohmann::json answer = co_await loginOtp(method, "verify", std::move(body));
  constexpr std::string_view kRecord = "Verify answer";
  VerifyResult result;
  result.accessToken = requireToken(answer, kRecord, "access_token");
  result.refreshToken = requireToken(answer, kRecord, "refresh_token");
  // The lifetime must be in the answer, yet its value is not passed on in the result.
  requireInt(answer, kRecord, "expires_in");
  const nlohmann::json* account = json::member(answer, "account");
  if (!account) throw JsonTypeFailure("Verify answer: \"account\" is not an object");
  result.account = Account::fromJson(*account);
  const nlohmann::json* deviceInfo = json::member(answer, "device");
  if (!deviceInfo) throw JsonTypeFailure("Verify answer: \"device\" is not an object");
  // The device record is parsed and then dropped; the result carries just the tokens and the
  // account.
  DeviceInfo::fromJson(*deviceInfo);
  co_return result;
}

// Returns a new pair of tokens, both required in the answer. Unlike loginOtp, a transport error
// keeps the client's own text here, and a blank 200 ends as a type failure from objectBody.
Task<RefreshResult> AuthApi::refresh(std::string refreshToken) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["refresh_token"] = std::move(refreshToken);
  std::optional<net::HttpResponse> response;
  try {
    response = co_await client_->send(jsonPost("/auth/refresh", body));
  } catch (const net::HttpError& e) {
    throw AuthApiException(AuthErrorCode::network, networkMessage(e));
  }
  if (response->status != 200) throw mapError(response->status, response->body);
  nlohmann::json answer = objectBody(response->body, "Refresh answer");
  constexpr std::string_view kRecord = "Refresh answer";
  RefreshResult result;
  result.accessToken = requireToken(answer, kRecord, "access_token");
  result.refreshToken = requireToken(answer, kRecord, "refresh_token");
  requireInt(answer, kRecord, "expires_in");
  co_return result;
}

Task<void> AuthApi::signOutThisDevice(std::string accessToken) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = "/auth/logout";
  // An empty body, so the request says so (Content-Length: 0) and no server waits for one.
  request.body = "";
  request.headers.set("Authorization", "Bearer " + accessToken);
  // Without redirects the bearer token goes to this one address.
  request.followRedirects = false;
  // Copies of a source share one state, so the copy held by the timer cancels the token given to
  // the request.
  CancelSource cut;
  request.cancel = cut.token();
  // The cut also bounds every phase, so no time limit of the client can outlast it.
  const net::milliseconds limit(kSignOutLimitMs);
  request.limits.connect = request.limits.send = request.limits.receive = request.limits.body =
      limit;
  TimerId timer = scheduler_.after(kSignOutLimitMs, [cut]() mutable { cut.cancel(); });
  try {
    // The response is not looked at: a 401 or 500 ends the sign-out just as a 200 does.
    co_await client_->send(std::move(request));
  } catch (const net::HttpError&) {
    // The session ends on this device whatever the service heard.
  }
  // Reached after an answer and after an HttpError alike; if the timer has already fired, this
  // does nothing. The scheduler is used after the wait, so this object must outlive the task.
  scheduler_.cancel(timer);
}

// Expects {"detail": {"code": ..., "message": ..., "retry_after_seconds": 30}}, which yields that
// message and a retryAfter of 30. If the body is not JSON or detail is not an object, the message
// stays "Unknown error", with no retry time, and the code is mapped from nothing.
AuthApiException AuthApi::mapError(int status, const std::string& body) {
  std::optional<std::string> code;
  std::optional<int64_t> retryAfter;
  std::string message = "Unknown error";
  if (auto parsed = json::parse(body); parsed && parsed->is_object()) {
    const nlohmann::json* detail = json::member(*parsed, "detail");
    if (detail && detail->is_object()) {
      code = json::readString(*detail, "code");
      retryAfter = json::readInt(*detail, "retry_after_seconds");
      if (auto text = json::readString(*detail, "message")) message = *text;
    }
  }
  AuthErrorCode mapped =
      authErrorCodeFor(code ? std::optional<std::string_view>(*code) : std::nullopt);
  return AuthApiException(mapped, std::move(message), retryAfter, status);
}

// Binds the API to the real main loop; the constructor takes another scheduler where time must be
// controlled.
std::shared_ptr<AuthApi> authApiProvider(std::shared_ptr<net::HttpClient> client) {
  return std::make_shared<AuthApi>(std::move(client), MainLoopScheduler::instance());
}

}  // namespace vesk
