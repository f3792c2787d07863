/*
 * Trims by narrowing the view, without copying, so a result lives only as long as the text it was
 * cut from.
 */
#include "common/text.h"

namespace vesk {
namespace {

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string_view trimAsciiSpace(std::string_view text) {
  while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool isLowerHexChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool isLowerHex(std::string_view text, size_t length) {
  // The length settles first; an empty text passes when the wanted length is 0.
  if (text.size() != length) return false;
  for (char c : text) {
    if (!isLowerHexChar(c)) return false;
  }
  return true;
}

}  // namespace vesk
