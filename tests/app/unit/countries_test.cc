// Country names and flags: the whole table as the app must show it, and the code checks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "core/i18n/app_lang.h"
#include "core/i18n/countries.h"

namespace vesk {

// Compares the country table with a second full copy of it, then checks name lookup in each
// language, code clean-up and flag building. Names follow the current language, a shared setting,
// so the name tests change it through LangGuard, which puts the old one back at the end of its
// scope. normalizeCountryCode accepts JSON of any type and forgives case and outer spaces, whereas
// the name lookups match exactly, so raw input has to be normalized before it is looked up.
struct AppLangTestAccess {
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

namespace {

struct Country {
  const char* code;
  const char* en;
  const char* ru;
  const char* zh;
};

// Written out in full: a changed, lost or reordered row fails.
const std::vector<Country> kExpected = {
    {"RU", "Russia", "Россия", "俄罗斯"},
    {"BY", "Belarus", "Беларусь", "白俄罗斯"},
    {"UA", "Ukraine", "Украина", "乌克兰"},
    {"KZ", "Kazakhstan", "Казахстан", "哈萨克斯坦"},
    {"AM", "Armenia", "Армения", "亚美尼亚"},
    {"GE", "Georgia", "Грузия", "格鲁吉亚"},
    {"KG", "Kyrgyzstan", "Кыргызстан", "吉尔吉斯斯坦"},
    {"UZ", "Uzbekistan", "Узбекистан", "乌兹别克斯坦"},
    {"AZ", "Azerbaijan", "Азербайджан", "阿塞拜疆"},
    {"TR", "Türkiye", "Турция", "土耳其"},
    {"AE", "UAE", "ОАЭ", "阿联酋"},
    {"CN", "China", "Китай", "中国"},
    {"JP", "Japan", "Япония", "日本"},
    {"KR", "South Korea", "Южная Корея", "韩国"},
    {"IN", "India", "Индия", "印度"},
    {"TH", "Thailand", "Таиланд", "泰国"},
    {"VN", "Vietnam", "Вьетнам", "越南"},
    {"ID", "Indonesia", "Индонезия", "印度尼西亚"},
    {"NL", "Netherlands", "Нидерланды", "荷兰"},
    {"DE", "Germany", "Германия", "德国"},
    {"FR", "France", "Франция", "法国"},
    {"GB", "United Kingdom", "Великобритания", "英国"},
    {"IE", "Ireland", "Ирландия", "爱尔兰"},
    {"IT", "Italy", "Италия", "意大利"},
    {"ES", "Spain", "Испания", "西班牙"},
    {"PT", "Portugal", "Португалия", "葡萄牙"},
    {"PL", "Poland", "Польша", "波兰"},
    {"CZ", "Czechia", "Чехия", "捷克"},
    {"AT", "Austria", "Австрия", "奥地利"},
    {"CH", "Switzerland", "Швейцария", "瑞士"},
    {"SE", "Sweden", "Швеция", "瑞典"},
    {"NO", "Norway", "Норвегия", "挪威"},
    {"FI", "Finland", "Финляндия", "芬兰"},
    {"DK", "Denmark", "Дания", "丹麦"},
    {"US", "USA", "США", "美国"},
    {"CA", "Canada", "Канада", "加拿大"},
    {"MX", "Mexico", "Мексика", "墨西哥"},
    {"BR", "Brazil", "Бразилия", "巴西"},
    {"AR", "Argentina", "Аргентина", "阿根廷"},
    {"AU", "Australia", "Австралия", "澳大利亚"},
    {"NZ", "New Zealand", "Новая Зеландия", "新西兰"},
    {"ZA", "South Africa", "ЮАР", "南非"},
    {"LT", "Lithuania", "Литва", "立陶宛"},
    {"LV", "Latvia", "Латвия", "拉脱维亚"},
    {"EE", "Estonia", "Эстония", "爱沙尼亚"},
    {"AL", "Albania", "Албания", "阿尔巴尼亚"},
    {"RS", "Serbia", "Сербия", "塞尔维亚"},
    {"BG", "Bulgaria", "Болгария", "保加利亚"},
    {"RO", "Romania", "Румыния", "罗马尼亚"},
    {"HU", "Hungary", "Венгрия", "匈牙利"},
    {"GR", "Greece", "Греция", "希腊"},
    {"CY", "Cyprus", "Кипр", "塞浦路斯"},
    {"IL", "Israel", "Израиль", "以色列"},
    {"SG", "Singapore", "Сингапур", "新加坡"},
    {"HK", "Hong Kong", "Гонконг", "香港"},
    {"MD", "Moldova", "Молдова", "摩尔多瓦"},
    {"BE", "Belgium", "Бельгия", "比利时"},
    {"LU", "Luxembourg", "Люксембург", "卢森堡"},
    {"IS", "Iceland", "Исландия", "冰岛"},
    {"SK", "Slovakia", "Словакия", "斯洛伐克"},
    {"SI", "Slovenia", "Словения", "斯洛文尼亚"},
    {"HR", "Croatia", "Хорватия", "克罗地亚"},
    {"ME", "Montenegro", "Черногория", "黑山"},
    {"MK", "North Macedonia", "Северная Македония", "北马其顿"},
    {"BA", "Bosnia and Herzegovina", "Босния и Герцеговина", "波黑"},
    {"MT", "Malta", "Мальта", "马耳他"},
    {"MY", "Malaysia", "Малайзия", "马来西亚"},
    {"PH", "Philippines", "Филиппины", "菲律宾"},
    {"EG", "Egypt", "Египет", "埃及"},
    {"SA", "Saudi Arabia", "Саудовская Аравия", "沙特阿拉伯"},
};

// Switches the language for one scope. It has to be a named variable, since a temporary would
// switch back at the end of its own statement.
class LangGuard {
 public:
  // saved_ is initialized before the body runs, so it holds the language from before the switch.
  explicit LangGuard(AppLang lang) : saved_(AppLang::current()) { AppLangTestAccess::set(lang); }
  // Runs on an early return too, such as a failed ASSERT, so no language leaks into the next test.
  ~LangGuard() { AppLangTestAccess::set(saved_); }

 private:
  AppLang saved_;
};

TEST(CountryTable, HoldsEveryRowInOrderWithUniqueCodes) {
  auto table = countryTable();
  // The literal 70 catches a row removed from both lists at once, which comparing the two sizes
  // would miss. Both checks are ASSERTs because the loop indexes the two lists with the same i.
  ASSERT_EQ(table.size(), 70u);
  ASSERT_EQ(table.size(), kExpected.size());
  std::set<std::string_view> codes;
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(kExpected[i].code);
    EXPECT_EQ(table[i].code, kExpected[i].code);
    EXPECT_EQ(table[i].en, kExpected[i].en);
    EXPECT_EQ(table[i].ru, kExpected[i].ru);
    EXPECT_EQ(table[i].zh, kExpected[i].zh);
    // insert reports false in second when the code is already in the set.
    EXPECT_TRUE(codes.insert(table[i].code).second) << "duplicate code";
  }
}

TEST(CountryTable, NamesFollowTheInterfaceLanguage) {
  for (const Country& row : kExpected) {
    SCOPED_TRACE(row.code);
    {
      // Each block ends its guard before the next one starts, so the languages do not overlap.
      LangGuard lang(AppLang::en);
      EXPECT_EQ(countryNameFor(row.code), row.en);
    }
    {
      LangGuard lang(AppLang::ru);
      EXPECT_EQ(countryNameFor(row.code), row.ru);
      // The way back from name to code works only while Russian names are unique. If two rows
      // shared a name, both would get the same code and one of them would fail here.
      EXPECT_EQ(countryCodeForRussianName(std::string(row.ru)), row.code);
    }
    {
      LangGuard lang(AppLang::zh);
      EXPECT_EQ(countryNameFor(row.code), row.zh);
    }
  }
}

TEST(CountryTable, LooksCodesAndNamesUpExactly) {
  LangGuard lang(AppLang::en);
  EXPECT_EQ(countryNameFor("DE"), "Germany");
  // The lookup neither trims nor changes case; "de" and " DE" find nothing although
  // normalizeCountryCode would turn both into "DE".
  EXPECT_EQ(countryNameFor("de"), std::nullopt);
  EXPECT_EQ(countryNameFor(" DE"), std::nullopt);
  // A valid code without a table row has no name, so callers need a fallback such as showing the
  // code itself.
  EXPECT_EQ(countryNameFor("XK"), std::nullopt);
  EXPECT_EQ(countryNameFor(""), std::nullopt);

  EXPECT_EQ(countryCodeForRussianName(std::nullopt), std::nullopt);
  // A trailing space, a small first letter or the English name is enough to miss.
  EXPECT_EQ(countryCodeForRussianName(std::string("Германия ")), std::nullopt);
  EXPECT_EQ(countryCodeForRussianName(std::string("германия")), std::nullopt);
  EXPECT_EQ(countryCodeForRussianName(std::string("Germany")), std::nullopt);
  // The current language is English here, so the reverse lookup does not depend on the interface
  // language.
  EXPECT_EQ(countryCodeForRussianName(std::string("ЮАР")), "ZA");
}

TEST(CountryCode, NormalizesTextOnly) {
  struct Case {
    nlohmann::json value;
    std::optional<std::string> expected;
  };
  // Outer white space is cut, including the no-break space U+00A0 and the wide space U+3000, and
  // letters become capitals; an inner space as in "D E" is an error. "ZZ", "EU", "EZ", "QO", "XA",
  // "XB" and "UN" have the right shape, so they need an exclusion of their own. "ÄÖ" is two
  // letters but not ASCII. Values that are not strings give no code instead of throwing.
  const std::vector<Case> cases = {
      {"DE", "DE"},
      {" de ", "DE"},
      {"\tfR\n", "FR"},
      {"\u00a0nl\u3000", "NL"},
      {"XK", "XK"},  // not in the table, still a code
      {"ZZ", std::nullopt},
      {"EU", std::nullopt},
      {"eu", std::nullopt},
      {"EZ", std::nullopt},
      {"QO", std::nullopt},
      {"XA", std::nullopt},
      {"XB", std::nullopt},
      {"UN", std::nullopt},
      {"G1", std::nullopt},
      {"D", std::nullopt},
      {"DEU", std::nullopt},
      {"D E", std::nullopt},
      {"", std::nullopt},
      {"ÄÖ", std::nullopt},
      {42, std::nullopt},
      {nullptr, std::nullopt},
      {nlohmann::json::array({"DE"}), std::nullopt},
      {true, std::nullopt},
  };
  for (const Case& c : cases) {
    // dump() keeps the quotes of strings, so a failing text case can be told from a number or
    // null.
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(normalizeCountryCode(c.value), c.expected);
  }
}

// Each letter maps to U+1F1E6 plus its distance from A: F is 5 and gives U+1F1EB, R is 17 and
// gives U+1F1F7. "AZ" covers both ends of the range. The JSON form takes small letters as well,
// and what is not a country code gives no flag rather than an empty string.
TEST(CountryFlag, IsTwoRegionalIndicators) {
  EXPECT_EQ(countryFlagFor(nlohmann::json("fr")), "\U0001F1EB\U0001F1F7");
  EXPECT_EQ(countryFlagFor(std::string_view("DE")), "\U0001F1E9\U0001F1EA");
  EXPECT_EQ(countryFlagFor(std::string_view("XK")), "\U0001F1FD\U0001F1F0");
  EXPECT_EQ(countryFlagFor(std::string_view("AZ")), "\U0001F1E6\U0001F1FF");
  EXPECT_EQ(countryFlagFor(std::string_view("EU")), std::nullopt);
  EXPECT_EQ(countryFlagFor(std::string_view("1A")), std::nullopt);
  EXPECT_EQ(countryFlagFor(nlohmann::json(7)), std::nullopt);
}

}  // namespace
}  // namespace vesk
