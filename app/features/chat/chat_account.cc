/*
 * Adapts the app's sign-in notifier to the port the chat screens read, through one stateless
 * object kept for the life of the process; each read asks the notifier anew.
 */
#include "features/chat/chat_account.h"

#include "features/auth/auth_notifier.h"

namespace vesk {

namespace {

class AppChatAccount final : public ChatAccountPort {
 public:
  std::optional<SignedInAccount> signedIn() const override {
    return authNotifierProvider().signedIn();
  }
  sigc::connection onChanged(std::function<void()> listener) override {
    return authNotifierProvider().signalChanged().connect(
        [listener = std::move(listener)](const AuthState&) { listener(); });
  }
};

}  // namespace

ChatAccountPort& appChatAccount() {
  static AppChatAccount account;
  return account;
}

}  // namespace vesk
