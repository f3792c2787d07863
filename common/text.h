// Small text helpers shared by the readers of service answers and files.
#pragma once

#include <string_view>

namespace vesk {

// Without the ASCII white space (space, tab, line feed, carriage return, form feed, vertical
// tab) at either end.
std::string_view trimAsciiSpace(std::string_view text);

}  // namespace vesk
