/*
 * Checks identifiers byte by byte, with no shared state: each function tests length or structure
 * together with the character class and returns false at the first violation.
 */
#include "engine/text_checks.h"

#include "common/text.h"

namespace vesk::engine {
namespace {

bool isAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isBase64Url(char c) { return isAlnum(c) || c == '_' || c == '-'; }

}  // namespace

bool isHex24(std::string_view s) {
  if (s.size() != 24) return false;
  for (char c : s)
    if (!isLowerHexChar(c)) return false;
  return true;
}

bool isRouteTag(std::string_view s) {
  if (s.empty() || s.size() > 100) return false;
  for (char c : s)
    if (!isAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

// A dot closes the current segment, which must not be empty. "a.b.c" ends with 3 segments and a
// last length of 1; "a..c" fails at its second dot, "a.b." at the final length test.
bool isThreeSegmentToken(std::string_view s) {
  int segments = 1;
  std::size_t segmentLength = 0;
  for (char c : s) {
    if (c == '.') {
      if (segmentLength == 0) return false;
      ++segments;
      segmentLength = 0;
    } else if (isBase64Url(c)) {
      ++segmentLength;
    } else {
      return false;
    }
  }
  return segments == 3 && segmentLength > 0;
}

bool isLowerUuidV4(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!isLowerHexChar(s[i])) {
      return false;
    }
  }
  // Index 14 opens the third group and holds the version; index 19 opens the fourth, where the
  // variant bits 10 allow just 8, 9, a and b.
  if (s[14] != '4') return false;
  char variant = s[19];
  return variant == '8' || variant == '9' || variant == 'a' || variant == 'b';
}

}  // namespace vesk::engine
