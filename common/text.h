// Small text helpers shared by the readers of service answers and files.
#pragma once

#include <cstddef>
#include <string_view>

namespace vesk {

// Without the ASCII white space (space, tab, line feed, carriage return, form feed, vertical
// tab) at either end.
std::string_view trimAsciiSpace(std::string_view text);

// 0-9 or a-f: the digests, ids and keys of this system are written in lower-case hex.
bool isLowerHexChar(char c);
// Exactly `length` lower-case hex digits.
bool isLowerHex(std::string_view text, size_t length);

}  // namespace vesk
