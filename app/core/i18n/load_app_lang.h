// The interface language at start.
#pragma once

#include <functional>
#include <string>

#include "core/i18n/app_lang.h"

namespace vesk {

class Prefs;

// The key under which the user's last choice is kept ("en", "ru" or "zh").
inline constexpr const char* kAppLangKey = "app_lang_override_v2";

// The first entry of the system's preferred-locale list as GLib derives it from LANGUAGE,
// LC_ALL, LC_MESSAGES and LANG; "C" when none is set.
std::string firstSystemLocale();

// The saved choice when it names a member, else the system locale's language; a missing
// store (null) or a failing one counts as no saved choice. Sets AppLang::current() to the
// result before returning it. Prefs reads are synchronous, so this is too.
AppLang loadAppLang(const Prefs* prefs);
AppLang loadAppLang(const Prefs* prefs, const std::function<std::string()>& systemLocale);

}  // namespace vesk
