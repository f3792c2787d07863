/*
 * Holds the current interface language and maps each language to its code, native name, flag and
 * toolkit locale. It also works the other way, from a stored code by exact match or from a system
 * locale by its language part, where English is the fallback.
 */
#include "core/i18n/app_lang.h"

#include <cctype>

namespace vesk {
namespace {

AppLang current_ = AppLang::ru;

// Deprecated ISO 639 codes that a locale may still carry, with their current ones.
constexpr std::pair<std::string_view, std::string_view> kDeprecatedCodes[] = {
    {"iw", "he"}, {"in", "id"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"}, {"sh", "sr"},
};

}  // namespace

std::string_view AppLang::code() const {
  switch (value_) {
    case en:
      return "en";
    case ru:
      return "ru";
    case zh:
      return "zh";
  }
  // Reached only if the value is none of the enumerators.
  return "en";
}

std::string_view AppLang::nativeName() const {
  switch (value_) {
    case en:
      return "English";
    case ru:
      return "Русский";
    case zh:
      return "简体中文";
  }
  return "English";
}

std::string_view AppLang::flagArt() const {
  switch (value_) {
    case en:
      return "gb";
    case ru:
      return "ru";
    case zh:
      return "cn";
  }
  return "gb";
}

std::string_view AppLang::locale() const {
  return value_ == zh ? std::string_view("zh-Hans") : code();
}

std::optional<AppLang> AppLang::byCode(std::optional<std::string_view> code) {
  if (!code) return std::nullopt;
  // Compares with code(), not locale(), so "zh" matches and "zh-Hans" does not.
  for (Value v : all()) {
    if (AppLang(v).code() == *code) return AppLang(v);
  }
  return std::nullopt;
}

AppLang AppLang::current() { return current_; }

void AppLang::setCurrent(AppLang lang) { current_ = lang; }

AppLang langForLocale(std::string_view locale) {
  // The language subtag ends at the first country, script, encoding or modifier separator.
  std::string lang;
  for (char c : locale) {
    if (c == '_' || c == '-' || c == '.' || c == '@') break;
    // tolower is undefined for negative values, which a plain char may hold; hence the cast.
    lang.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // None of the replacements is "ru" or "zh", so these locales still end in English below.
  for (const auto& [old_code, new_code] : kDeprecatedCodes) {
    if (lang == old_code) lang = new_code;
  }
  // "zh_TW.UTF-8" was cut to "zh" and gives Chinese; "C.UTF-8" became "c" and gives English.
  if (lang == "ru") return AppLang::ru;
  if (lang == "zh") return AppLang::zh;
  return AppLang::en;
}

}  // namespace vesk
