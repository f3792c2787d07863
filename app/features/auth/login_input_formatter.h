// Keeps the sign-in login field to what the offered login kinds allow, and reduces a pasted
// bot message or a padded paste to the login it holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "features/auth/edit_value.h"

namespace vesk {

class LoginInputFormatter {
 public:
  LoginInputFormatter(bool usernamesAllowed, bool emailAllowed)
      : usernamesAllowed_(usernamesAllowed), emailAllowed_(emailAllowed) {}

  // An optional "@" and 1 to 32 ASCII letters, digits or underscores, not digits alone
  // (digits alone are an ID; "@" and digits is a username).
  static bool isUsername(std::string_view text);

  // The login to put into the field for a pasted text, or none.
  static std::optional<std::string> pastedLogin(std::string_view text, bool emailAllowed,
                                                bool usernamesAllowed);

  // The value the field takes for a proposed edit. A result that differs from the proposed
  // text has the cursor at its end.
  EditValue formatEditUpdate(const EditValue& oldValue, const EditValue& newValue) const;

 private:
  bool usernamesAllowed_;
  bool emailAllowed_;
};

}  // namespace vesk
