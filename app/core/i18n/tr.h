// The text picker: every user-visible text is written at its point of use in three variants.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// Arguments in the order Russian, English, Chinese; the current language picks one.
// No fallback and no formatting: a caller assembles numbers and names per variant first.
std::string tr(std::string_view ru, std::string_view en, std::string_view zh);

}  // namespace vesk
