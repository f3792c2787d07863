// The interface language: three members, one process-wide current value.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

class AppLangNotifier;
class Prefs;
struct AppLangTestAccess;

class AppLang {
 public:
  // Member order matters: `tr` and the flag row use it.
  enum Value : int { en = 0, ru = 1, zh = 2 };

  constexpr AppLang(Value v) : value_(v) {}  // NOLINT: used like the enum it wraps

  static constexpr std::array<Value, 3> all() { return {en, ru, zh}; }

  constexpr Value value() const { return value_; }
  constexpr int index() const { return static_cast<int>(value_); }
  std::string_view code() const;
  // Always in its own language, never translated.
  std::string_view nativeName() const;
  // The flag drawn for the member ("gb", "ru", "cn").
  std::string_view flagArt() const;
  // BCP 47 form of what the toolkit is given: "en", "ru", "zh-Hans".
  std::string_view locale() const;

  // Exact, case-sensitive match; none for an absent or unknown code.
  static std::optional<AppLang> byCode(std::optional<std::string_view> code);

  // Russian until `loadAppLang` has run.
  static AppLang current();

  constexpr bool operator==(const AppLang& other) const = default;

 private:
  friend AppLang loadAppLang(const Prefs*, const std::function<std::string()>&);
  friend class AppLangNotifier;
  friend struct AppLangTestAccess;
  static void setCurrent(AppLang lang);

  Value value_;
};

// The member a system locale speaks: "ru" gives Russian, any Chinese gives Simplified
// Chinese, everything else English. Country, script, encoding and modifier are ignored.
AppLang langForLocale(std::string_view locale);

}  // namespace vesk
