// The remaining subscription term as the home screen shows it, in the interface language.
#pragma once

#include <cstdint>
#include <string>

namespace vesk {

// The Russian plural form of n: 0 one (1, 21), 1 few (2-4, 22), 2 many (0, 5-20, 25, 111).
int russianPluralForm(int64_t n);

// The label for the remaining seconds, in the current interface language.
std::string subscriptionTimeLabel(int64_t remainingSeconds);

}  // namespace vesk
