// A sign-in port whose calls wait until the test answers them.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "core/async/completer.h"
#include "features/auth/sign_in_port.h"

namespace vesk::test {

// Parks each sign-in call on a new Completer and keeps a handle to it, with the call's arguments,
// in a list. The coroutine awaits the same completer, so it resumes only when the test completes
// the stored one. Several calls can be open at once and be answered in any order.
class FakeSignIn : public SignInPort {
 public:
  struct CodeCall {
    LoginMethod method;
    std::string login;
    Completer<LoginCodeChallenge> answer;
  };
  struct VerifyCall {
    LoginMethod method;
    std::string challenge;
    std::string code;
    Completer<std::monostate> answer;
  };

  // offer() answers the last entry, so a discovery must have been requested before it; earlier
  // entries stay pending until completed one by one.
  std::vector<Completer<LoginMethods>> methodCalls;
  std::vector<CodeCall> codeCalls;
  std::vector<VerifyCall> verifyCalls;

  Task<LoginMethods> loginMethods() override {
    Completer<LoginMethods> answer;
    methodCalls.push_back(answer);
    co_return co_await answer;
  }
  Task<LoginCodeChallenge> requestLoginCode(LoginMethod method, std::string login) override {
    Completer<LoginCodeChallenge> answer;
    codeCalls.push_back({method, login, answer});
    co_return co_await answer;
  }
  Task<void> verifyLoginCode(LoginMethod method, std::string challengeId,
                             std::string code) override {
    Completer<std::monostate> answer;
    verifyCalls.push_back({method, challengeId, code, answer});
    co_await answer;
  }

  // Answers the latest discovery.
  void offer(bool email, bool username) { methodCalls.back().complete({email, username}); }
};

}  // namespace vesk::test
