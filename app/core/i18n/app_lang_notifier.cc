#include "core/i18n/app_lang_notifier.h"

#include <exception>

#include "core/i18n/load_app_lang.h"
#include "core/platform/prefs.h"

namespace vesk {

AppLangNotifier::AppLangNotifier(Prefs* prefs) : prefs_(prefs), state_(AppLang::current()) {}

void AppLangNotifier::choose(AppLang lang) {
  AppLang::setCurrent(lang);
  state_ = lang;
  changed_.emit(lang);
  if (!prefs_) return;
  try {
    prefs_->setString(kAppLangKey, lang.code());
  } catch (const std::exception&) {
    // Switched for this run; the next start falls back to the system locale.
  }
}

AppLangNotifier& appLangProvider(Prefs* prefs) {
  static AppLangNotifier notifier(prefs);
  return notifier;
}

}  // namespace vesk
