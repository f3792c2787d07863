/*
 * Looks up the process-wide current language on each call, so a string fetched before a language
 * change keeps its old variant.
 */
#include "core/i18n/tr.h"

#include "core/i18n/app_lang.h"

namespace vesk {

std::string tr(std::string_view ru, std::string_view en, std::string_view zh) {
  switch (AppLang::current().value()) {
    case AppLang::en:
      return std::string(en);
    case AppLang::ru:
      return std::string(ru);
    case AppLang::zh:
      return std::string(zh);
  }
  return std::string(ru);
}

}  // namespace vesk
