// UTF-8 text as code points: decoding, encoding, counting and trimming. Pure functions.
//
// "Spaces" are the Unicode White_Space characters and the byte-order mark:
// U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000, U+FEFF.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

bool isTextSpace(char32_t c);
// Decodes UTF-8; a byte that starts no valid sequence becomes U+FFFD on its own.
std::u32string decodeUtf8(std::string_view text);
std::string encodeUtf8(std::u32string_view text);
// Length in code points.
int codePointCount(std::string_view text);
// Removes leading and trailing spaces (the set above).
std::string trimSpaces(std::string_view text);

}  // namespace vesk
