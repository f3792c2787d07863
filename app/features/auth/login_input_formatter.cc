/*
 * Decides what the login field holds after an edit. Text with a labelled ID is reduced to the
 * login found in it, or the edit is refused. Other text is accepted as it stands, trimmed, or
 * refused by returning the old value, depending on the login kinds allowed.
 */
#include "features/auth/login_input_formatter.h"

#include <algorithm>
#include <vector>

#include "features/auth/login_input_rules.h"

namespace vesk {

namespace {

// Counted without the leading "@", which isUsername strips first.
constexpr size_t kMaxUsernameChars = 32;
constexpr int kMaxEmailChars = 254;

bool isUsernameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool allDigits(std::string_view text) {
  // all_of is true for an empty range, so emptiness is tested separately.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Printable ASCII without blanks ("!" to "~"), at least one character.
bool isPrintableAscii(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x21 && u <= 0x7E;
  });
}

EditValue takeText(const EditValue& proposed, std::string text) {
  if (text == proposed.text) return proposed;
  return EditValue::withCursorAtEnd(std::move(text));
}

}  // namespace

bool LoginInputFormatter::isUsername(std::string_view text) {
  std::string_view name = text;
  if (!name.empty() && name.front() == '@') name.remove_prefix(1);
  if (name.empty() || name.size() > kMaxUsernameChars) return false;
  if (!std::all_of(name.begin(), name.end(), isUsernameChar)) return false;
  // Tests text, not name, so the "@" still counts: "@123" is a username while "123" is not.
  return !allDigits(text);
}

std::optional<std::string> LoginInputFormatter::pastedLogin(std::string_view text,
                                                            bool emailAllowed,
                                                            bool usernamesAllowed) {
  std::string trimmed = trimSpaces(text);
  // The whole text is tried as a login before any label is searched for.
  if (isLoginDigits(trimmed)) return trimmed;
  if (usernamesAllowed && isUsername(trimmed)) return trimmed;
  if (emailAllowed && codePointCount(trimmed) <= kMaxEmailChars && isEmailLike(trimmed)) {
    return trimmed;
  }
  // A bot message may name the ID more than once; two different IDs are ambiguous.
  std::vector<std::string> ids = labelledIds(text);
  if (ids.empty()) return std::nullopt;
  // IDs are compared as strings: 42 named twice gives "42", but 42 and 43, or 42 and 042, give
  // none.
  if (std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return id != ids[0]; })) {
    return std::nullopt;
  }
  return ids[0];
}

EditValue LoginInputFormatter::formatEditUpdate(const EditValue& oldValue,
                                                const EditValue& newValue) const {
  const std::string& text = newValue.text;
  if (!labelledIds(text).empty()) {
    auto login = pastedLogin(text, emailAllowed_, usernamesAllowed_);
    return login ? takeText(newValue, *login) : oldValue;
  }
  // Partly typed addresses must pass, so with e-mail allowed the text is not restricted here.
  if (emailAllowed_) return newValue;
  if (usernamesAllowed_ && isPrintableAscii(text)) return newValue;
  if (text.empty() || isLoginDigits(text)) return newValue;
  std::string trimmed = trimSpaces(text);
  // Reached by padded text: " 12345 " fails the checks above because of its blanks and becomes
  // "12345".
  if (isLoginDigits(trimmed) || (usernamesAllowed_ && isUsername(trimmed))) {
    return takeText(newValue, std::move(trimmed));
  }
  // The edit is refused whole: in a field for IDs only, typing "a" after "12" leaves "12".
  return oldValue;
}

}  // namespace vesk
