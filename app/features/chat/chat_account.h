// What the chat screens read of the sign-in state: who is signed in with which token, and a
// call after every change. The sign-in state holder sits behind it in the app.
#pragma once

#include <sigc++/connection.h>

#include <functional>
#include <optional>

#include "core/net/api_auth.h"

namespace vesk {

class ChatAccountPort {
 public:
  virtual ~ChatAccountPort() = default;
  // None while nobody is signed in.
  virtual std::optional<SignedInAccount> signedIn() const = 0;
  virtual sigc::connection onChanged(std::function<void()> listener) = 0;
};

// The app's sign-in state holder as the chat screens read it.
ChatAccountPort& appChatAccount();

}  // namespace vesk
