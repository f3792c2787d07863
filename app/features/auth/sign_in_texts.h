// The sign-in rules' texts in the app's three languages, as plain data.
#pragma once

#include <string>

namespace vesk {

// The interface language as the sign-in rules take it. Members and indices are those of the
// app's language enumeration (en 0, ru 1, zh 2), so callers convert by index.
enum class SignInLang { en = 0, ru = 1, zh = 2 };

// One text in three variants, in the app's usual argument order: Russian, English, Chinese.
struct TextTriple {
  const char* ru;
  const char* en;
  const char* zh;
};

std::string pickText(const TextTriple& text, SignInLang lang);

}  // namespace vesk
