/*
 * Runs tables of text edits and finished logins through the sign-in field's rules and compares the
 * results exactly. An edit goes in as an old and a proposed value, and the field rules return the
 * value the field should then hold. Finished text goes through a separate check that yields either
 * a kind of login or a problem. Labels and messages depend on one process-wide language that no
 * test restores, so the helpers choose a language right before each lookup. What is acceptable
 * depends on the offer, which says whether e-mail and usernames are allowed besides numeric IDs.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/i18n/app_lang.h"
#include "core/i18n/app_lang_notifier.h"
#include "features/auth/code_input_formatter.h"
#include "features/auth/login_input_formatter.h"
#include "features/auth/login_input_rules.h"

namespace vesk {
namespace {

// The first flag is e-mail, the second is usernames. Numeric IDs have no flag because they are
// accepted under each of the four offers. kEmail leaves usernames out, so "@123" under it is
// neither a username nor an address.
constexpr LoginOffer kIdsOnly{false, false};
constexpr LoginOffer kUsernames{false, true};
constexpr LoginOffer kEmail{true, false};
constexpr LoginOffer kBoth{true, true};

// Gives the offer a short name for failure traces, since the same text can be right under one
// offer and wrong under another.
const char* offerName(const LoginOffer& o) {
  return o.email ? (o.username ? "both" : "email") : (o.username ? "usernames" : "ids");
}

// Puts the cursor behind the last character, as after ordinary typing or pasting. Tests about the
// caret or a selection build the EditValue themselves with explicit start and end offsets.
EditValue typed(std::string text) { return EditValue::withCursorAtEnd(std::move(text)); }

// Switches the process-wide interface language (the store is not needed).
void useLanguage(AppLang lang) {
  // The notifier lives only for this call, yet the choice outlasts it because the language is
  // process-wide. A later lookup therefore sees the last language chosen, even one from another
  // test.
  AppLangNotifier notifier(nullptr);
  notifier.choose(lang);
}

// loginLabel takes no language argument, so the language has to be set before the call; the other
// order would return the label of the previous lookup's language.
std::string labelIn(const LoginOffer& offer, AppLang lang) {
  useLanguage(lang);
  return loginLabel(offer);
}

// Same order as in labelIn: language first, then the text. The offer is needed as well because the
// wording of enterLogin lists the kinds of login on offer.
std::string problemIn(LoginProblem problem, const LoginOffer& offer, AppLang lang) {
  useLanguage(lang);
  return loginProblemText(problem, offer);
}

// Uses parentheses on purpose: with braces, std::string{n, c} would prefer the initializer-list
// constructor and treat the count as a character.
std::string repeat(char c, size_t n) { return std::string(n, c); }

// An address of exactly `bytes` bytes with the given domain.
std::string emailOfBytes(size_t bytes, const std::string& domain) {
  // One byte goes to the at-sign and the rest to the local part: 60 bytes with "example.com" (11
  // bytes) gives 48 letters. The subtraction is unsigned, so `bytes` must be at least the domain's
  // size plus one, or the count wraps to a huge number.
  return repeat('a', bytes - 1 - domain.size()) + "@" + domain;
}

// oldText matters even where the proposed text is the point of the case: a refused edit must give
// back the old text, so a non-empty oldText tells a refusal apart from a field that was cleared.
struct FieldCase {
  const char* name;
  LoginOffer offer;
  std::string oldText;
  std::string proposed;
  std::string expected;
};

// Covers three different outcomes: an edit is taken, perhaps trimmed or reduced to an ID; it is
// refused and the old text returns; or it is too long and gets cut.
TEST(LoginField, TakesOnlyWhatTheOfferedKindsAllow) {
  // Nineteen digits fill the ID-only field, so one more digit must be refused. The same twenty
  // digits are kept when usernames are offered, because that field holds up to 33 characters.
  const std::string id19 = "1234567890123456789";
  const std::vector<FieldCase> cases = {
      {"letter after digits is refused", kIdsOnly, "12", "12a", "12"},
      {"padded paste is trimmed", kIdsOnly, "", "  123456  ", "123456"},
      {"non-breaking spaces around a paste", kIdsOnly, "", "\u00A0123456\u00A0", "123456"},
      {"ideographic space and trailing newline", kIdsOnly, "", "\u3000123456\n", "123456"},
      {"trailing newline", kIdsOnly, "", "123456\n", "123456"},
      {"full-width digits are no digits", kIdsOnly, "7", "7１２３", "7"},
      {"bot message with label", kIdsOnly, "", "Welcome!\nYour ID: 123456789\nSend it to the app.",
       "123456789"},
      {"Russian label, full-width colon", kIdsOnly, "", "Ваш ID：42", "42"},
      {"Russian label in upper case, spaced colon", kIdsOnly, "", "ВАШ ID ： 42", "42"},
      {"Chinese label with blanks before ID", kIdsOnly, "", "您的 \u00A0ID: 77", "77"},
      {"two different labelled IDs change nothing", kIdsOnly, "5", "Your ID: 111\nTelegram ID: 222",
       "5"},
      {"same ID under two labels", kIdsOnly, "", "Your ID: 777\nTelegram ID: 777", "777"},
      {"label before a 20-digit run is no ID", kIdsOnly, "5", "Your ID: 12345678901234567890", "5"},
      {"label wins over e-mail acceptance", kEmail, "", "Your ID: 99 mail a@b.co", "99"},
      {"at-name refused without usernames", kIdsOnly, "", "@name", ""},
      {"20th typed digit refused", kIdsOnly, id19, id19 + "0", id19},
      {"20 digits stay with usernames", kUsernames, "", id19 + "0", id19 + "0"},
      {"username characters", kUsernames, "", "@user_01", "@user_01"},
      {"at and digits", kUsernames, "", "@123", "@123"},
      {"Cyrillic letter refused", kUsernames, "ab", "abд", "ab"},
      {"padded username is trimmed", kUsernames, "", " @name\n", "@name"},
      {"printable ASCII passes while typing", kUsernames, "", "a@b.co", "a@b.co"},
      {"labelled ID with usernames", kUsernames, "", "Your ID: 5", "5"},
      {"any text with e-mail", kEmail, "", "Иван Петров", "Иван Петров"},
      {"username cut at 33", kUsernames, "", "@" + repeat('a', 33), "@" + repeat('a', 32)},
      {"e-mail text cut at 254", kBoth, "", repeat('x', 255), repeat('x', 254)},
      {"empty is taken", kIdsOnly, "12", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " [" + offerName(c.offer) + "]");
    // Both values carry an end cursor here and only the text is compared; cursor results have
    // their own tests.
    EditValue out = loginFieldEdit(c.offer, typed(c.oldText), typed(c.proposed));
    EXPECT_EQ(out.text, c.expected);
  }
}

TEST(LoginField, ChangedTextPutsCursorAtEndAndUnchangedKeepsSelection) {
  // The caret sits inside the leading blanks. Trimming leaves "42", where offset 1 would no longer
  // mean the same place, so the caret moves to the end, offset 2.
  EditValue proposed{"  42 ", 1, 1};
  EXPECT_EQ(loginFieldEdit(kIdsOnly, typed(""), proposed), (EditValue{"42", 2, 2}));
  // A "9" was put into "142" and is left selected. The text is acceptable as it stands, so the
  // selection 1 to 2 must survive; moving the caret to the end would disturb editing in the
  // middle.
  EditValue inMiddle{"1942", 1, 2};
  EXPECT_EQ(loginFieldEdit(kIdsOnly, typed("142"), inMiddle), inMiddle);
  // The caret counts code points, not bytes.
  EXPECT_EQ(loginFieldEdit(kIdsOnly, typed(""), typed("Ваш ID: 7")), (EditValue{"7", 1, 1}));
}

// Separates typing into a full field from pasting a long text into an empty one. Inserting "x" at
// offset 5 makes 34 characters; cutting that to 33 would silently drop the last "b", so the whole
// old value comes back, including its caret at 5.
TEST(LoginField, FullFieldKeepsItsTextWhenTypedInto) {
  const std::string full = "@" + repeat('b', 32);
  EditValue old{full, 5, 5};
  EditValue proposed{full.substr(0, 5) + "x" + full.substr(5), 6, 6};
  EXPECT_EQ(loginFieldEdit(kUsernames, old, proposed), old);
}

// Keyboard, autofill and length follow the widest kind on offer. E-mail decides all three, even
// together with usernames. Without it, 33 is the at-sign plus 32 username characters, and 19 is
// the longest ID in digits.
TEST(LoginField, SetUpFollowsTheOffer) {
  struct Case {
    LoginOffer offer;
    const char* label;
    LoginKeyboard keyboard;
    LoginAutofill autofill;
    int maxLength;
  };
  const std::vector<Case> cases = {
      {kBoth, "Telegram ID, @username or email", LoginKeyboard::email, LoginAutofill::email, 254},
      {kEmail, "Telegram ID or email", LoginKeyboard::email, LoginAutofill::email, 254},
      {kUsernames, "Telegram ID or @username", LoginKeyboard::text, LoginAutofill::none, 33},
      {kIdsOnly, "Telegram ID", LoginKeyboard::number, LoginAutofill::none, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(offerName(c.offer));
    // Labels are compared in English here; the checks after the loop cover the other languages,
    // where only the joining words and the username placeholder are translated.
    EXPECT_EQ(labelIn(c.offer, AppLang::en), c.label);
    LoginFieldSetup setup = loginFieldSetup(c.offer);
    EXPECT_EQ(setup.keyboard, c.keyboard);
    EXPECT_EQ(setup.autofill, c.autofill);
    EXPECT_EQ(setup.maxLength, c.maxLength);
  }
  // With IDs only there is nothing to translate, so the label must be identical in each language.
  for (AppLang lang : AppLang::all()) {
    EXPECT_EQ(labelIn(kIdsOnly, lang), "Telegram ID");
  }
  EXPECT_EQ(labelIn(kEmail, AppLang::ru), "Telegram ID или email");
  EXPECT_EQ(labelIn(kUsernames, AppLang::zh), "Telegram ID 或 @用户名");
}

// The at-sign is what separates a username from an ID: "123" alone is an ID and fails, "@123"
// passes. The limit of 32 does not count the at-sign. Blanks are not stripped here, so "name\n"
// fails and callers must trim first.
TEST(LoginInputFormatter, UsernameIsAtOptionalAndNotDigitsAlone) {
  struct Case {
    std::string text;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"@123", true},
      {"123", false},
      {"@", false},
      {"", false},
      {repeat('a', 32), true},
      {repeat('a', 33), false},
      {"@" + repeat('a', 32), true},
      {"user name", false},
      {"@@a", false},
      {"юзер", false},
      {"name\n", false},
      {"A_b9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoginInputFormatter::isUsername(c.text), c.expected) << c.text;
  }
}

// Unlike the field edit, which can keep unfinished text, this extraction returns a complete login
// or nothing. "hello there" gives nothing even with both kinds allowed, although an e-mail field
// would let it stand while typing.
TEST(LoginInputFormatter, PastedLogin) {
  struct Case {
    const char* name;
    std::string text;
    bool email;
    bool usernames;
    std::optional<std::string> expected;
  };
  // The local part is 254 - 1 - 11 = 242 letters, and one more "a" in front takes the address just
  // past the limit.
  const std::string email254 = emailOfBytes(254, "example.com");
  // The two flags are e-mail, then usernames. Label matching ignores case but is strict on the
  // rest: "Your  ID" with two blanks and a label without a colon do not match. Digits are read up
  // to the first non-digit, so "5x" gives "5", and differing IDs give no value because neither can
  // be preferred.
  const std::vector<Case> cases = {
      {"padded ID", " \t42\r\n", false, false, "42"},
      {"at-digits with usernames", "@123", false, true, "@123"},
      {"at-digits without usernames", "@123", false, false, std::nullopt},
      {"e-mail of 254", email254, true, false, email254},
      {"e-mail of 255", "a" + email254, true, false, std::nullopt},
      {"e-mail not allowed", "a@b.co", false, true, std::nullopt},
      {"English label any case", "YOUR id: 7", false, false, "7"},
      {"Chinese label, no blank", "您的ID：99", false, false, "99"},
      {"label needs exactly one blank", "Your  ID: 5", false, false, std::nullopt},
      {"19-digit labelled ID", "Telegram ID: 1234567890123456789", false, false,
       "1234567890123456789"},
      {"ID ends at a non-digit", "Your ID: 5x", false, false, "5"},
      {"two different IDs", "Your ID: 1 Your ID: 2", false, false, std::nullopt},
      {"colon required", "Your ID 5", false, false, std::nullopt},
      {"nothing usable", "hello there", true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoginInputFormatter::pastedLogin(c.text, c.email, c.usernames), c.expected) << c.name;
  }
}

// The growth in length tells typing from pasting. From "123456" to "1234567" one character is
// added to a full field and is ignored; from "12345" to the same text two are added, and the last
// six digits win.
TEST(CodeField, TypingAndPasting) {
  struct Case {
    const char* name;
    int length;
    std::string oldText;
    std::string proposed;
    std::string expected;
  };
  // A standalone run of exactly the code's length is preferred, the last one if there are several.
  // Otherwise the digits are gathered across gaps and the last ones kept: " 123 456 " gives
  // "123456", and "12345678" gives "345678". Fewer digits than the code needs are kept as they
  // are, and full-width digits count as none.
  const std::vector<Case> cases = {
      {"seventh typed digit ignored", 6, "123456", "1234567", "123456"},
      // Two characters more at once count as a paste: the last six digits, not the first.
      {"two characters at once are a paste", 6, "12345", "1234567", "234567"},
      {"code between words", 6, "", "Your code 123456 expires soon", "123456"},
      {"run of seven gives the last six", 6, "", "1234567", "234567"},
      {"last of two standalone runs", 6, "", "111111 or 222222", "222222"},
      {"letters dropped while typing", 6, "12", "12a", "12"},
      {"four-digit e-mail code", 4, "", "Code: 4821. Valid for 10 minutes.", "4821"},
      {"full-width digits dropped", 6, "", "１２３４５６", ""},
      {"trailing newline", 6, "", "123456\n", "123456"},
      {"split digits pasted", 6, "", " 123 456 ", "123456"},
      {"short paste keeps its digits", 6, "", "a12b", "12"},
      {"paste onto typed digits", 6, "12", "12345678", "345678"},
      {"deleting", 6, "1234", "123", "123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The caret is expected at the end, counted in code points, for both ends of the selection.
    EditValue out = codeFieldEdit(c.length, typed(c.oldText), typed(c.proposed));
    EXPECT_EQ(out.text, c.expected);
    EXPECT_EQ(out.selectionStart, codePointCount(c.expected));
    EXPECT_EQ(out.selectionEnd, codePointCount(c.expected));
  }
  // A "9" typed between digits leaves four digits, which fit. The value must come back unchanged
  // with its caret at 2, or the next digit would land at the end.
  EditValue midEdit{"1293", 2, 2};
  EXPECT_EQ(CodeInputFormatter(6).formatEditUpdate(typed("123"), midEdit), midEdit);
}

// Each row sets exactly one of kind and problem. Both are compared, so a result that carries a
// kind and a problem together would fail.
struct CheckCase {
  const char* name;
  std::string text;
  LoginCheckContext context;
  std::optional<LoginKind> kind;
  std::optional<LoginProblem> problem;
};

// The flags after the offer are: the offered methods are known, the check belongs to the code
// step, and that step uses e-mail. This helper describes the first entry of a login, with the
// methods already known.
LoginCheckContext input(LoginOffer offer) { return {offer, true, false, false}; }
// The code step checks against the method in use. `known` false means the offer cannot be relied
// on, so it must not rule out an e-mail address.
LoginCheckContext codeStep(LoginOffer offer, bool known, bool emailMethod) {
  return {offer, known, true, emailMethod};
}

// The order of the checks decides which problem is named when a text breaks several rules, so
// changing that order changes the expected results here.
TEST(LoginCheck, RecognisesTheLoginOrNamesTheProblem) {
  using K = LoginKind;
  using P = LoginProblem;
  // The pair sits on both sides of the 60-byte limit, with 48 and 49 letters before
  // "@example.com". This sign-in limit is much lower than the 254 characters the field lets a user
  // type.
  const std::string email60 = emailOfBytes(60, "example.com");
  const std::string email61 = emailOfBytes(61, "example.com");
  // 61 bytes with a non-ASCII domain: the length check is skipped.
  const std::string email61Idn = repeat('a', 61 - 1 - 15) + "@пример.рф";
  // The largest ID is the int64 maximum; one more is refused even with usernames offered, because
  // bare digits are never a username. Length comes before the Latin check: 45 letters, 8 bytes of
  // Cyrillic and 12 bytes of "@example.com" make 65 bytes, so emailTooLong wins over
  // emailNotLatin. For an address under an ID-only offer, the first entry reports
  // emailUnavailable, the e-mail code step enterEmail, and the Telegram code step enterLogin.
  const std::vector<CheckCase> cases = {
      {"ID", "123456789", input(kIdsOnly), K::telegramId, {}},
      {"zero is no ID", "0", input(kIdsOnly), {}, P::enterLogin},
      {"largest ID", "9223372036854775807", input(kIdsOnly), K::telegramId, {}},
      {"above int64", "9223372036854775808", input(kUsernames), {}, P::enterLogin},
      {"full-width digits", "１２３", input(kIdsOnly), {}, P::enterLogin},
      {"padded ID is trimmed", "\u00A042\n", input(kIdsOnly), K::telegramId, {}},
      {"at-digits without usernames", "@123", input(kIdsOnly), {}, P::enterLogin},
      {"at-digits as username", "@123", input(kUsernames), K::telegramUsername, {}},
      {"at-digits with e-mail only", "@123", input(kEmail), {}, P::enterLogin},
      {"blank inside a name", "user name", input(kUsernames), {}, P::enterLogin},
      {"e-mail not offered", "a@b.co", input(kUsernames), {}, P::emailUnavailable},
      {"e-mail not offered, ids", "a@b.co", input(kIdsOnly), {}, P::emailUnavailable},
      {"e-mail", " a@b.co\n", input(kEmail), K::email, {}},
      {"e-mail without dot", "a@b", input(kBoth), {}, P::enterEmail},
      {"two at-signs", "a@b@c.de", input(kEmail), {}, P::enterEmail},
      {"60 bytes", email60, input(kEmail), K::email, {}},
      {"61 bytes", email61, input(kEmail), {}, P::emailTooLong},
      {"61 bytes upper case", "A" + email60, input(kEmail), {}, P::emailTooLong},
      {"61 bytes, non-ASCII domain", email61Idn, input(kEmail), K::email, {}},
      {"Cyrillic before at", "иван@mail.ru", input(kEmail), {}, P::emailNotLatin},
      {"length is checked first",
       repeat('a', 45) + "иван@example.com",
       input(kEmail),
       {},
       P::emailTooLong},
      {"code step, e-mail method", "a@b.co", codeStep(kEmail, true, true), K::email, {}},
      {"code step, e-mail withdrawn", "a@b.co", codeStep(kIdsOnly, true, true), {}, P::enterEmail},
      {"code step, methods unknown", "a@b.co", codeStep(kIdsOnly, false, true), K::email, {}},
      {"code step, telegram method",
       "@name",
       codeStep(kBoth, true, false),
       K::telegramUsername,
       {}},
      {"code step skips the unavailable check",
       "a@b.co",
       codeStep(kIdsOnly, true, false),
       {},
       P::enterLogin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginCheck check = checkLogin(c.text, c.context);
    EXPECT_EQ(check.kind, c.kind);
    EXPECT_EQ(check.problem, c.problem);
    // The trimmed text is returned with a problem too, not just with a recognised login.
    EXPECT_EQ(check.login, trimSpaces(c.text));
  }
}

// enterLogin is tried with several offers because its wording changes with them.
TEST(LoginCheck, MessagesInThreeLanguages) {
  using P = LoginProblem;
  const AppLang en = AppLang::en;
  EXPECT_EQ(problemIn(P::enterLogin, kIdsOnly, en), "Enter your numeric Telegram ID.");
  EXPECT_EQ(problemIn(P::enterLogin, kBoth, en), "Enter Telegram ID, @username or email.");
  EXPECT_EQ(problemIn(P::enterLogin, kEmail, AppLang::ru), "Введите Telegram ID или email.");
  EXPECT_EQ(problemIn(P::enterLogin, kUsernames, AppLang::zh), "请输入 Telegram ID 或 @用户名。");
  EXPECT_EQ(problemIn(P::emailUnavailable, kIdsOnly, en),
            "Email sign-in is currently unavailable. Enter your Telegram ID or @username.");
  EXPECT_EQ(problemIn(P::enterEmail, kEmail, en), "Enter your email address.");
  EXPECT_EQ(problemIn(P::emailTooLong, kEmail, en),
            "Use an email address of up to 60 bytes to sign in to Orvo.");
  EXPECT_EQ(problemIn(P::emailNotLatin, kEmail, en),
            "Use Latin letters, numbers and symbols before @.");
  // Every problem has its own text in every language.
  for (AppLang lang : AppLang::all()) {
    // Starts empty for each language and holds the texts met so far; comparing each new text with
    // all of them covers every pair of the five problems.
    std::vector<std::string> seen;
    for (P p :
         {P::emailUnavailable, P::enterEmail, P::emailTooLong, P::emailNotLatin, P::enterLogin}) {
      std::string text = problemIn(p, kBoth, lang);
      EXPECT_FALSE(text.empty());
      for (const auto& other : seen) EXPECT_NE(text, other);
      seen.push_back(text);
    }
  }
}

// Trimming works on both ends and leaves inner blanks alone. U+FEFF is removed although it has no
// width, unlike U+200B and U+2060. In the last check the literal is split because a hex escape
// takes in all following hex digits, and "b" is one.
TEST(LoginText, TrimCoversUnicodeSpacesOnly) {
  EXPECT_EQ(trimSpaces("\u2003\u202F\uFEFF\u0085 x y \u2028\u3000"), "x y");
  // Zero-width space and word joiner are no White_Space characters.
  EXPECT_EQ(trimSpaces("\u200B42\u2060"), "\u200B42\u2060");
  EXPECT_EQ(trimSpaces(" \t "), "");
  // A stray byte stays one character and does not swallow its neighbours.
  EXPECT_EQ(codePointCount("a\xC3"
                           "b"),
            3);
}

}  // namespace
}  // namespace vesk
