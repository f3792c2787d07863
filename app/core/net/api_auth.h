// What the API client needs of the sign-in state to answer a 401: who is signed in with which
// token, and a way to refresh it. The sign-in state holder implements it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/async/task.h"

namespace vesk {

struct SignedInAccount {
  int64_t accountId = 0;
  std::string accessToken;
};

class ApiAuthPort {
 public:
  virtual ~ApiAuthPort() = default;
  // The signed-in account, or none when the state is not signed in.
  virtual std::optional<SignedInAccount> signedIn() const = 0;
  // Single flight; true when a new token pair is in place.
  virtual Task<bool> refreshAccess() = 0;
};

// The app's sign-in state as the API client reads it; none before the holder exists.
ApiAuthPort* apiAuthPort();
void setApiAuthPort(ApiAuthPort* port);

}  // namespace vesk
