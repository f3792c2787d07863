// Fakes for the chat screens: a sign-in state the test moves by hand.
#pragma once

#include <sigc++/signal.h>

#include <optional>
#include <string>

#include "features/chat/chat_account.h"

namespace vesk::test {

class FakeChatAccount final : public ChatAccountPort {
 public:
  std::optional<SignedInAccount> signedIn() const override { return account_; }
  sigc::connection onChanged(std::function<void()> listener) override {
    return changed_.connect(std::move(listener));
  }
  void signIn(int64_t id, std::string token = "tok") {
    account_ = SignedInAccount{id, std::move(token)};
    changed_.emit();
  }
  void signOut() {
    account_.reset();
    changed_.emit();
  }

 private:
  std::optional<SignedInAccount> account_;
  sigc::signal<void()> changed_;
};

}  // namespace vesk::test
