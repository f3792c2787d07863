/*
 * Settles the interface language at start from the saved code or else the system locale, and makes
 * it current before anything reads a text with it.
 */
#include "core/i18n/load_app_lang.h"

#include <glib.h>

#include <exception>
#include <optional>

#include "core/platform/prefs.h"

namespace vesk {

std::string firstSystemLocale() {
  const gchar* const* names = g_get_language_names();
  if (names && names[0]) return names[0];
  return "C";
}

AppLang loadAppLang(const Prefs* prefs) { return loadAppLang(prefs, firstSystemLocale); }

AppLang loadAppLang(const Prefs* prefs, const std::function<std::string()>& systemLocale) {
  std::optional<std::string> saved;
  if (prefs) {
    try {
      saved = prefs->getString(kAppLangKey);
    } catch (const std::exception&) {
      // A failing store is the same as no saved choice.
    }
  }
  std::optional<AppLang> lang = AppLang::byCode(saved);
  // The locale function runs only when the saved code is absent or matches no member.
  if (!lang) lang = langForLocale(systemLocale());
  AppLang::setCurrent(*lang);
  return *lang;
}

}  // namespace vesk
