// What the sign-in screen calls out to: login-method discovery, the code request and the
// verification of a code.
#pragma once

#include <memory>
#include <string>

#include "core/async/task.h"
#include "core/auth/auth_errors.h"
#include "core/auth/auth_records.h"

namespace vesk {


// The three calls of the sign-in screen. In the app: AuthApi.loginMethods,
// AuthApi.requestLoginCode and AuthNotifier.verifyLoginCode. Failures of the code calls are
// AuthApiException for the service's answers; anything else is a general failure.
class SignInPort {
 public:
  virtual ~SignInPort() = default;

  virtual Task<LoginMethods> loginMethods() = 0;
  virtual Task<LoginCodeChallenge> requestLoginCode(LoginMethod method, std::string login) = 0;
  // Completes once the session holds the new sign-in (the screen then goes away).
  virtual Task<void> verifyLoginCode(LoginMethod method, std::string challengeId,
                                     std::string code) = 0;
};

class AuthApi;
class AuthNotifier;

// The app's port: discovery and code requests through the sign-in API, the verification
// through the state holder (whose success replaces the screen).
std::shared_ptr<SignInPort> appSignInPort(std::shared_ptr<AuthApi> api, AuthNotifier& notifier);

}  // namespace vesk
