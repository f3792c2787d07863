/*
 * Looks up country names and codes in a fixed table and builds flag emoji from two-letter codes.
 * Names depend on the current interface language and exist only for countries in the table. Flags
 * need no table row: text or JSON input is first normalized to a valid code, and each letter is
 * then shifted to its regional indicator symbol. Input that fails a step gives an empty optional,
 * not an error.
 */
#include "core/i18n/countries.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "core/i18n/app_lang.h"
#include "core/i18n/unicode_text.h"

namespace vesk {
namespace {

// Lookups scan from the top, and countryTable() exposes this same order. The array size has to
// follow the number of rows: a size too large would compile and leave rows with empty fields at
// the end.
constexpr std::array<CountryRow, 70> kCountries{{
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
}};

// User-assigned or grouping codes that never name one country.
constexpr std::array<std::string_view, 7> kNeverValid{"ZZ", "EU", "EZ", "QO", "XA", "XB", "UN"};

// Regional indicator symbol A is U+1F1E6.
constexpr char32_t kIndicatorOffset = 0x1F1E6 - U'A';

}  // namespace

// The span points at static data, so it stays valid for the whole run.
std::span<const CountryRow> countryTable() { return kCountries; }

// Lower case fails here: "GB" passes, "gb" does not. Callers with raw text go through
// normalizeCountryCode() first.
bool isCountryCodeShape(std::string_view code) {
  return code.size() == 2 &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::optional<std::string> countryNameFor(std::string_view code) {
  for (const CountryRow& row : kCountries) {
    if (row.code != code) continue;
    // The language is read on each call and the name is returned as a copy, so a name obtained
    // before a language switch stays in the old language until it is asked for again.
    switch (AppLang::current().value()) {
      case AppLang::en:
        return std::string(row.en);
      case AppLang::ru:
        return std::string(row.ru);
      case AppLang::zh:
        return std::string(row.zh);
    }
  }
  return std::nullopt;
}

std::optional<std::string> countryCodeForRussianName(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  for (const CountryRow& row : kCountries) {
    // The comparison is byte for byte, so a difference in case or a stray blank finds nothing.
    if (row.ru == *name) return std::string(row.code);
  }
  return std::nullopt;
}

std::optional<std::string> normalizeCountryCode(std::string_view text) {
  // The same blanks as everywhere else the app trims user-facing text.
  std::string code = trimSpaces(text);
  // The size is in bytes. One Cyrillic letter takes two bytes in UTF-8 and gets past this check,
  // but the shape check below rejects it.
  if (code.size() != 2) return std::nullopt;
  for (char& c : code) {
    // Only ASCII letters are raised, independent of the process locale: " gb " has been trimmed to
    // "gb" and becomes "GB".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (!isCountryCodeShape(code)) return std::nullopt;
  // These have the right shape, so only this list keeps them out; "EU" ends here and yields no
  // flag either.
  if (std::find(kNeverValid.begin(), kNeverValid.end(), code) != kNeverValid.end()) {
    return std::nullopt;
  }
  return code;
}

std::optional<std::string> normalizeCountryCodeOfValue(const nlohmann::json& value) {
  // The type is checked first because get_ref throws when the value is not a string. Numbers, null
  // and objects therefore simply give no code.
  if (!value.is_string()) return std::nullopt;
  return normalizeCountryCode(value.get_ref<const std::string&>());
}

namespace {

// Expects a code already normalized to A-Z, since any other character would be shifted to an
// unrelated symbol. An empty optional passes straight through, which lets both callers hand over
// the normalizer's result unchecked.
std::optional<std::string> flagOf(const std::optional<std::string>& code) {
  if (!code) return std::nullopt;
  std::u32string flag;
  // The offset is 0x1F1E6 - 0x41 = 0x1F1A5. For "GB", G (0x47) becomes U+1F1EC and B (0x42)
  // becomes U+1F1E7, a pair that fonts with flag emoji draw as one flag.
  for (char c : *code) flag += kIndicatorOffset + static_cast<char32_t>(c);
  return encodeUtf8(flag);
}

}  // namespace

// A well-formed code outside the table, such as "PK", still gets its flag although
// countryNameFor() has no name for it.
std::optional<std::string> countryFlagFor(std::string_view text) {
  return flagOf(normalizeCountryCode(text));
}

std::optional<std::string> countryFlagForValue(const nlohmann::json& value) {
  return flagOf(normalizeCountryCodeOfValue(value));
}

}  // namespace vesk
