/*
 * Holds the login field's rules, from its setup and label to the final check of what was entered.
 * During editing, loginFieldEdit runs the formatter before the length limit, so an ID deep inside
 * a long pasted message is found before anything is cut. The formatter in turn relies on the
 * digit, e-mail and label tests defined here. checkLogin then sorts the text into one login kind
 * or one problem, which loginProblemText puts into words for the kinds on offer.
 */
#include "features/auth/login_input_rules.h"

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "core/i18n/tr.h"
#include "features/auth/code_input_formatter.h"
#include "features/auth/login_input_formatter.h"

namespace vesk {

namespace {

// The longest Telegram ID: the largest signed 64-bit value has 19 digits.
constexpr size_t kMaxIdDigits = 19;
// The service's sign-in limit for Orvo e-mail addresses, in bytes of the lower-cased address.
constexpr size_t kMaxEmailBytes = 60;

bool isAsciiDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Folds the letters that occur in the ID labels (ASCII and basic Cyrillic) to lower case.
char32_t foldLabelChar(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  // The main Cyrillic capitals lie 0x20 below their small letters: U+0412 becomes U+0432.
  if (c >= 0x0410 && c <= 0x042F) return c + 0x20;
  // This block lies 0x50 below its small letters instead: U+0401 becomes U+0451.
  if (c >= 0x0400 && c <= 0x040F) return c + 0x50;
  return c;
}

// Matches the lower-case word at text[pos], ignoring letter case; gives the end or npos.
size_t matchWord(std::u32string_view text, size_t pos, std::u32string_view word) {
  // pos must not exceed text.size(), or the unsigned subtraction would wrap. The callers pass a
  // scan position or the end of an earlier match, which both keep to that.
  if (text.size() - pos < word.size()) return std::u32string_view::npos;
  for (size_t i = 0; i < word.size(); ++i) {
    if (foldLabelChar(text[pos + i]) != word[i]) return std::u32string_view::npos;
  }
  return pos + word.size();
}

size_t skipSpaces(std::u32string_view text, size_t pos) {
  while (pos < text.size() && isTextSpace(text[pos])) ++pos;
  return pos;
}

// The end of the label word at pos, or npos. "您的" and "ID" may be apart by any spaces.
size_t matchLabel(std::u32string_view text, size_t pos) {
  // These labels need exactly one plain space between their words; two spaces do not match.
  for (std::u32string_view word : {U"ваш id", U"your id", U"telegram id"}) {
    size_t end = matchWord(text, pos, word);
    if (end != std::u32string_view::npos) return end;
  }
  size_t end = matchWord(text, pos, U"您的");
  if (end == std::u32string_view::npos) return end;
  return matchWord(text, skipSpaces(text, end), U"id");
}

struct LabelMatch {
  // Index just after the last digit, counted in the whole text, so the scan can go on from there.
  size_t end;
  std::u32string id;
};

std::optional<LabelMatch> labelAt(std::u32string_view text, size_t pos) {
  size_t p = matchLabel(text, pos);
  if (p == std::u32string_view::npos) return std::nullopt;
  p = skipSpaces(text, p);
  // The colon is required, in its ASCII or fullwidth form: "your id 42" is no match, "your id: 42"
  // is.
  if (p >= text.size() || (text[p] != U':' && text[p] != U'\uFF1A')) return std::nullopt;
  p = skipSpaces(text, p + 1);
  size_t digitsEnd = p;
  while (digitsEnd < text.size() && isAsciiDigit(text[digitsEnd])) ++digitsEnd;
  // A longer run is no ID at all, not its first 19 digits.
  size_t count = digitsEnd - p;
  if (count == 0 || count > kMaxIdDigits) return std::nullopt;
  return LabelMatch{digitsEnd, std::u32string(text.substr(p, count))};
}

// A leading "@" belongs to a username, so only a later one hints at an address: "@name" gives
// false, "a@b" and "@a@b" give true.
bool hasAtAfterFirst(std::u32string_view text) {
  return text.size() > 1 && text.find(U'@', 1) != std::u32string_view::npos;
}

bool allAscii(std::u32string_view text) {
  return std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 128; });
}

std::string lowerUtf8(const std::string& text) {
  // GLib returns a newly allocated string, so it is copied into out before being freed. Lowering
  // can change the byte length of some letters, which is why the caller measures the result and
  // not its input.
  gchar* lowered = g_utf8_strdown(text.c_str(), static_cast<gssize>(text.size()));
  std::string out = lowered ? lowered : text;
  g_free(lowered);
  return out;
}

// Russian, English, Chinese, as `tr` takes them.
struct TextTriple {
  const char* ru;
  const char* en;
  const char* zh;
};

std::string trText(const TextTriple& text) { return tr(text.ru, text.en, text.zh); }

const TextTriple kLabelBoth{"Telegram ID, @username или email", "Telegram ID, @username or email",
                            "Telegram ID、@用户名或邮箱"};
const TextTriple kLabelEmail{"Telegram ID или email", "Telegram ID or email", "Telegram ID 或邮箱"};
const TextTriple kLabelUsername{"Telegram ID или @username", "Telegram ID or @username",
                                "Telegram ID 或 @用户名"};
const TextTriple kLabelIdOnly{"Telegram ID", "Telegram ID", "Telegram ID"};

const TextTriple kEmailUnavailable{
    "Вход по email сейчас недоступен. Введите ваш Telegram ID или @username.",
    "Email sign-in is currently unavailable. Enter your Telegram ID or @username.",
    "邮箱登录暂不可用。请输入您的 Telegram ID 或 @用户名。"};
const TextTriple kEnterEmail{"Введите адрес email.", "Enter your email address.",
                             "请输入您的邮箱地址。"};
const TextTriple kEmailTooLong{"Для входа в Orvo используйте адрес email длиной не более 60 байт.",
                               "Use an email address of up to 60 bytes to sign in to Orvo.",
                               "请使用不超过 60 字节的邮箱地址登录 Orvo。"};
const TextTriple kEmailNotLatin{"Используйте латинские буквы, цифры и символы до @.",
                                "Use Latin letters, numbers and symbols before @.",
                                "@ 之前请使用拉丁字母、数字和符号。"};
const TextTriple kEnterNumericId{"Введите ваш числовой Telegram ID.",
                                 "Enter your numeric Telegram ID.", "请输入您的数字 Telegram ID。"};

}  // namespace

// Tests the shape only: "0" and nineteen nines both pass here, though isTelegramId refuses them.
bool isLoginDigits(std::string_view text) {
  return !text.empty() && text.size() <= kMaxIdDigits &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isEmailLike(std::string_view text) {
  std::u32string cps = decodeUtf8(text);
  size_t at = cps.find(U'@');
  if (at == std::u32string::npos || at == 0) return false;
  // A second "@" rules the text out, so callers may rely on exactly one after a true result.
  if (cps.find(U'@', at + 1) != std::u32string::npos) return false;
  if (std::any_of(cps.begin(), cps.end(), isTextSpace)) return false;
  std::u32string_view domain = std::u32string_view(cps).substr(at + 1);
  // A "." with at least one character on each side within the domain.
  if (domain.size() < 3) return false;
  // The first and last characters are dropped before the search: "b.c" leaves "." and passes,
  // ".bc" leaves "b" and fails.
  return domain.substr(1, domain.size() - 2).find(U'.') != std::u32string_view::npos;
}

std::vector<std::string> labelledIds(std::string_view text) {
  std::u32string cps = decodeUtf8(text);
  std::vector<std::string> ids;
  size_t pos = 0;
  while (pos < cps.size()) {
    if (auto match = labelAt(cps, pos)) {
      ids.push_back(encodeUtf8(match->id));
      // Resumes after the digits of a match; otherwise the scan moves one code point, so a label
      // is found anywhere in a message, as "telegram id" is within "Your Telegram ID: 42".
      pos = match->end;
    } else {
      ++pos;
    }
  }
  return ids;
}

bool isTelegramId(std::string_view text) {
  if (!isLoginDigits(text)) return false;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports a value beyond int64_t as an error, which refuses some 19-digit texts; zero
  // is refused by the last test.
  return ec == std::errc() && end == text.data() + text.size() && value > 0;
}

LoginFieldSetup loginFieldSetup(const LoginOffer& offer) {
  // E-mail is tested first because its field must also have room for IDs and usernames.
  if (offer.email) return {LoginKeyboard::email, LoginAutofill::email, 254};
  // 33 is the 32 characters of a username plus its "@".
  if (offer.username) return {LoginKeyboard::text, LoginAutofill::none, 33};
  return {LoginKeyboard::number, LoginAutofill::none, 19};
}

std::string loginLabel(const LoginOffer& offer) {
  if (offer.email && offer.username) return trText(kLabelBoth);
  if (offer.email) return trText(kLabelEmail);
  if (offer.username) return trText(kLabelUsername);
  return trText(kLabelIdOnly);
}

EditValue limitLength(const EditValue& oldValue, const EditValue& proposed, int maxLength) {
  std::u32string cps = decodeUtf8(proposed.text);
  // A limit of zero or less means no limit.
  if (maxLength <= 0 || static_cast<int>(cps.size()) <= maxLength) return proposed;
  // When a full field has no selection, the edit is refused instead of pushing out the last
  // character: with a limit of 4, typing "x" after the "a" of "abcd" keeps "abcd", not "axbc".
  // With a selection, the new text is cut to fit.
  if (codePointCount(oldValue.text) == maxLength &&
      oldValue.selectionStart == oldValue.selectionEnd) {
    return oldValue;
  }
  EditValue out;
  out.text = encodeUtf8(std::u32string_view(cps).substr(0, static_cast<size_t>(maxLength)));
  // Both ends are pulled back so that neither points past the cut text.
  out.selectionStart = std::min(proposed.selectionStart, maxLength);
  out.selectionEnd = std::min(proposed.selectionEnd, maxLength);
  return out;
}

EditValue loginFieldEdit(const LoginOffer& offer, const EditValue& oldValue,
                         const EditValue& proposed) {
  LoginInputFormatter formatter(offer.username, offer.email);
  return limitLength(oldValue, formatter.formatEditUpdate(oldValue, proposed),
                     loginFieldSetup(offer).maxLength);
}

EditValue codeFieldEdit(int codeLength, const EditValue& oldValue, const EditValue& proposed) {
  return CodeInputFormatter(codeLength).formatEditUpdate(oldValue, proposed);
}

LoginCheck checkLogin(std::string_view text, const LoginCheckContext& context) {
  LoginCheck result;
  // Filled in before any check, so the trimmed text is returned along with a problem too.
  result.login = trimSpaces(text);
  std::u32string cps = decodeUtf8(result.login);
  const bool inputStep = !context.codeStep;
  const bool atAfterFirst = hasAtAfterFirst(cps);

  // Gives an address its own message when e-mail is not offered, where it would otherwise end as
  // the general enterLogin.
  if (inputStep && atAfterFirst && !context.offer.email) {
    result.problem = LoginProblem::emailUnavailable;
    return result;
  }
  // Before the code step the text itself shows whether it is an address; in the code step the
  // method already chosen decides, whatever the text looks like.
  const bool asEmail = (inputStep && context.offer.email && atAfterFirst) ||
                       (context.codeStep && context.emailMethod);
  if (asEmail) {
    // A missing e-mail offer counts only once the methods are known. This part matters in the code
    // step alone, as the input step gets here only with e-mail offered.
    if ((context.methodsKnown && !context.offer.email) || !isEmailLike(result.login)) {
      result.problem = LoginProblem::enterEmail;
      return result;
    }
    std::u32string_view view(cps);
    size_t lastAt = view.rfind(U'@');
    size_t firstAt = view.find(U'@');
    // The byte limit applies only to addresses with an ASCII domain. It is tested before the
    // letters are: thirty Cyrillic letters and "@a.ru" make 65 bytes, so emailTooLong is reported
    // and not emailNotLatin.
    if (allAscii(view.substr(lastAt + 1)) && lowerUtf8(result.login).size() > kMaxEmailBytes) {
      result.problem = LoginProblem::emailTooLong;
      return result;
    }
    // Only the part before "@" must be ASCII; a domain in other letters passes.
    if (!allAscii(view.substr(0, firstAt))) {
      result.problem = LoginProblem::emailNotLatin;
      return result;
    }
    result.kind = LoginKind::email;
    return result;
  }
  // Digits that make no valid ID do not fall back to a username: "0" or a run of twenty digits
  // ends as enterLogin, because isUsername refuses digits alone.
  if (isTelegramId(result.login)) {
    result.kind = LoginKind::telegramId;
  } else if (context.offer.username && LoginInputFormatter::isUsername(result.login)) {
    result.kind = LoginKind::telegramUsername;
  } else {
    result.problem = LoginProblem::enterLogin;
  }
  return result;
}

std::string loginProblemText(LoginProblem problem, const LoginOffer& offer) {
  switch (problem) {
    case LoginProblem::emailUnavailable:
      return trText(kEmailUnavailable);
    case LoginProblem::enterEmail:
      return trText(kEnterEmail);
    case LoginProblem::emailTooLong:
      return emailLengthErrorText();
    case LoginProblem::emailNotLatin:
      return trText(kEmailNotLatin);
    // Leaves the switch because this text depends on the offer and is built below.
    case LoginProblem::enterLogin:
      break;
  }
  if (!offer.email && !offer.username) return trText(kEnterNumericId);
  std::string label = loginLabel(offer);
  // The label doubles as the object of the sentence: with only usernames offered besides IDs, the
  // English text is "Enter Telegram ID or @username."
  return tr("Введите " + label + ".", "Enter " + label + ".", "请输入 " + label + "。");
}

std::string emailLengthErrorText() { return trText(kEmailTooLong); }

}  // namespace vesk
