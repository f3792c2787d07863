// What the sign-in field accepts and how a login is recognised before a code is requested.
// Pure functions: no widgets, no network.
//
// Text is UTF-8. "Characters" are Unicode code points. Digits are the ASCII digits 0-9 only.
// Spaces (for trimming and wherever a blank may stand in a labelled ID or breaks an e-mail
// address) are those of core/i18n/unicode_text.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/i18n/unicode_text.h"
#include "features/auth/edit_value.h"

namespace vesk {

// 1 to 19 ASCII digits and nothing else.
bool isLoginDigits(std::string_view text);
// One "@" with a non-empty part before it and a domain part after it that holds a "." with
// something on both sides; no spaces anywhere.
bool isEmailLike(std::string_view text);
// The IDs of every labelled ID in the text ("Your ID", "Telegram ID", "Ваш ID" or "您的 ID" in
// any letter case, an ASCII or full-width colon, then 1 to 19 digits not followed by a digit),
// in order of appearance.
std::vector<std::string> labelledIds(std::string_view text);
// A 1-19 digit text whose value is a positive signed 64-bit integer.
bool isTelegramId(std::string_view text);

// ---- Field set-up by the login kinds the service offers ----

struct LoginOffer {
  bool email = false;
  bool username = false;
  bool operator==(const LoginOffer&) const = default;
};

enum class LoginKeyboard { email, text, number };
enum class LoginAutofill { none, email };

struct LoginFieldSetup {
  LoginKeyboard keyboard;
  LoginAutofill autofill;
  // Applied after the input formatter, so a pasted labelled text is reduced first.
  int maxLength;
};

LoginFieldSetup loginFieldSetup(const LoginOffer& offer);
// In the current interface language.
std::string loginLabel(const LoginOffer& offer);

// Cuts a proposed value to maxLength code points. A field that is already full keeps its
// old value rather than dropping a character the user did not touch.
EditValue limitLength(const EditValue& oldValue, const EditValue& proposed, int maxLength);

// The login field of the input step: the login formatter, then the length limit.
EditValue loginFieldEdit(const LoginOffer& offer, const EditValue& oldValue,
                         const EditValue& proposed);
// The code field of the code step (codeLength 4 or 6).
EditValue codeFieldEdit(int codeLength, const EditValue& oldValue, const EditValue& proposed);

// ---- Checks before a code is requested ----

struct LoginCheckContext {
  LoginOffer offer;
  bool methodsKnown = false;
  bool codeStep = false;
  // The login method of the code step is e-mail.
  bool emailMethod = false;
};

enum class LoginKind { email, telegramId, telegramUsername };

enum class LoginProblem {
  emailUnavailable,  // an e-mail address while e-mail sign-in is not offered
  enterEmail,        // not an e-mail address where one is expected
  emailTooLong,      // more than 60 bytes with an ASCII domain
  emailNotLatin,     // a non-ASCII character before the "@"
  enterLogin,        // neither an e-mail address, an ID nor a username
};

struct LoginCheck {
  // The trimmed text, sent as typed (letter case kept).
  std::string login;
  std::optional<LoginKind> kind;
  std::optional<LoginProblem> problem;

  bool ok() const { return kind.has_value(); }
};

LoginCheck checkLogin(std::string_view text, const LoginCheckContext& context);

// The message of a failed check in the current interface language; offer is the one the
// check ran with.
std::string loginProblemText(LoginProblem problem, const LoginOffer& offer);
// Also the service's answer to an e-mail address that is too long.
std::string emailLengthErrorText();

}  // namespace vesk
