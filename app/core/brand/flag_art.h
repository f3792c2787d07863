// The three language flags, drawn by us with Cairo (no image files to find at run time).
#pragma once

#include <cairomm/context.h>

#include <string_view>

namespace vesk {

// Paints the flag "gb", "ru" or "cn" so that it covers the square (0, 0)–(size, size),
// centred, keeping the flag's proportions; the caller clips (the flag row clips to a circle).
// An unknown name paints nothing.
void paintFlagCover(const Cairo::RefPtr<Cairo::Context>& cr, std::string_view art, double size);

}  // namespace vesk
