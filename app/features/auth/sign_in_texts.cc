/*
 * Picks one language's variant of a text; a value outside the enumeration gives Russian.
 */
#include "features/auth/sign_in_texts.h"

namespace vesk {

std::string pickText(const TextTriple& text, SignInLang lang) {
  switch (lang) {
    case SignInLang::en:
      return text.en;
    case SignInLang::zh:
      return text.zh;
    case SignInLang::ru:
      break;
  }
  return text.ru;
}

}  // namespace vesk
