// The typed client of the service's sign-in endpoints. It reads the HTTP status itself and
// turns every other outcome into an AuthApiException; a success body of the wrong form is a
// JsonTypeFailure or FormatFailure instead.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "core/async/task.h"
#include "core/auth/auth_errors.h"
#include "core/auth/auth_records.h"

namespace vesk {

class Scheduler;

namespace net {
class HttpClient;
}

class AuthApi {
 public:
  // The sign-out call is cut off this long after it starts.
  static constexpr int64_t kSignOutLimitMs = 3000;
  static constexpr std::string_view kCapabilities = "awg31-v1, ss-v1, route-info-v1, load-v1";

  // `client` is the shared API client (base URL ".../v1"); `scheduler` times the sign-out.
  AuthApi(std::shared_ptr<net::HttpClient> client, Scheduler& scheduler);

  Task<LoginMethods> loginMethods();
  Task<LoginCodeChallenge> requestLoginCode(LoginMethod method, std::string value);
  Task<VerifyResult> verifyLoginCode(LoginMethod method, std::string challengeId, std::string code,
                                     nlohmann::ordered_json device);
  Task<RefreshResult> refresh(std::string refreshToken);
  // Never fails for network reasons and never takes longer than kSignOutLimitMs.
  Task<void> signOutThisDevice(std::string accessToken);

  // The exception an error answer stands for.
  static AuthApiException mapError(int status, const std::string& body);
  // The body of a code request for a login text.
  static nlohmann::ordered_json codeRequestBody(LoginMethod method, const std::string& value);

 private:
  Task<nlohmann::json> loginOtp(LoginMethod method, std::string action,
                                nlohmann::ordered_json body);

  std::shared_ptr<net::HttpClient> client_;
  Scheduler& scheduler_;
};

// Built on the shared API client.
std::shared_ptr<AuthApi> authApiProvider(std::shared_ptr<net::HttpClient> client);

}  // namespace vesk
