/*
 * Joins two back ends behind the one interface the sign-in screen calls: discovery and code
 * requests go to the API, and verification goes to the notifier. Each call forwards its arguments
 * and returns the task it gets.
 */
#include "features/auth/sign_in_port.h"

#include "core/auth/auth_api.h"
#include "features/auth/auth_notifier.h"

namespace vesk {

namespace {

class AppSignInPort final : public SignInPort {
 public:
  AppSignInPort(std::shared_ptr<AuthApi> api, AuthNotifier& notifier)
      : api_(std::move(api)), notifier_(notifier) {}

  Task<LoginMethods> loginMethods() override { return api_->loginMethods(); }

  Task<LoginCodeChallenge> requestLoginCode(LoginMethod method, std::string login) override {
    return api_->requestLoginCode(method, std::move(login));
  }

  Task<void> verifyLoginCode(LoginMethod method, std::string challengeId,
                             std::string code) override {
    return notifier_.verifyLoginCode(method, std::move(challengeId), std::move(code));
  }

 private:
  std::shared_ptr<AuthApi> api_;
  // Held by reference, so the notifier must outlive the port, while the API is kept alive by the
  // shared pointer.
  AuthNotifier& notifier_;
};

}  // namespace

std::shared_ptr<SignInPort> appSignInPort(std::shared_ptr<AuthApi> api, AuthNotifier& notifier) {
  return std::make_shared<AppSignInPort>(std::move(api), notifier);
}

}  // namespace vesk
