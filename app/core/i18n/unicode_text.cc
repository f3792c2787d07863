/*
 * Converts between UTF-8 bytes and code points, and builds counting and trimming on that decoding.
 * Malformed input never raises an error: each offending byte becomes one U+FFFD, so a count
 * includes the replacements.
 */
#include "core/i18n/unicode_text.h"

namespace vesk {

bool isTextSpace(char32_t c) {
  return (c >= 0x0009 && c <= 0x000D) || c == 0x0020 || c == 0x0085 || c == 0x00A0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

std::u32string decodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto b0 = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the length: 0xE2 >> 4 is 0xE, so 3. A stray continuation
    // byte matches no case and gets 0.
    size_t len = b0 < 0x80           ? 1
                 : (b0 >> 5) == 0x6  ? 2
                 : (b0 >> 4) == 0xE  ? 3
                 : (b0 >> 3) == 0x1E ? 4
                                     : 0;
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    // Checking the length first keeps the loop from reading past the end when the last sequence is
    // cut short.
    bool valid = len != 0 && i + len <= text.size();
    for (size_t k = 1; valid && k < len; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) valid = false;
      c = (c << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not text.
    static constexpr char32_t kMinForLen[] = {0, 0, 0x80, 0x800, 0x10000};
    // The bytes C0 80 decode to 0 with length 2, which is below 0x80, so this overlong form is
    // refused.
    if (valid && (c < kMinForLen[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) {
      valid = false;
    }
    if (!valid) {
      out.push_back(0xFFFD);
      // Moves by one byte, not by len, so E2 41 gives U+FFFD and then "A" instead of losing the
      // letter.
      ++i;
      continue;
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

std::string encodeUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

int codePointCount(std::string_view text) { return static_cast<int>(decodeUtf8(text).size()); }

std::string trimSpaces(std::string_view text) {
  std::u32string cps = decodeUtf8(text);
  size_t begin = 0;
  size_t end = cps.size();
  while (begin < end && isTextSpace(cps[begin])) ++begin;
  while (end > begin && isTextSpace(cps[end - 1])) --end;
  // Untrimmed text goes back byte for byte; encoding it again would replace malformed bytes with
  // U+FFFD.
  if (begin == 0 && end == cps.size()) return std::string(text);
  return encodeUtf8(std::u32string_view(cps).substr(begin, end - begin));
}

}  // namespace vesk
