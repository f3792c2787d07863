/*
 * Reduces each edit of the code field to its ASCII digits, then tells typing from pasting by how
 * many code points the text grew.
 */
#include "features/auth/code_input_formatter.h"

#include <string>
#include <utility>

#include "core/i18n/unicode_text.h"

namespace vesk {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The last run of exactly n digits with no digit right before or after it, or empty.
std::string lastStandaloneRun(const std::string& text, size_t n) {
  std::string found;
  size_t i = 0;
  while (i < text.size()) {
    if (!isDigit(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    // A later match replaces an earlier one. With n = 4, "1234 or 56789" gives "1234", as the
    // five-digit run is passed over whole.
    if (i - start == n) found = text.substr(start, n);
  }
  return found;
}

}  // namespace

EditValue CodeInputFormatter::formatEditUpdate(const EditValue& oldValue,
                                               const EditValue& newValue) const {
  const size_t n = static_cast<size_t>(codeLength_);
  std::string digits;
  for (char c : newValue.text) {
    if (isDigit(c)) digits.push_back(c);
  }
  // A deletion gives a negative difference, so it takes the typing path.
  const bool pasted = codePointCount(newValue.text) - codePointCount(oldValue.text) >= 2;
  std::string result;
  if (!pasted) {
    result = digits.size() > n ? digits.substr(0, n) : digits;
  } else if (std::string run = lastStandaloneRun(newValue.text, n); !run.empty()) {
    result = std::move(run);
  } else {
    result = digits.size() > n ? digits.substr(digits.size() - n) : digits;
  }
  // Returning newValue itself keeps the cursor in place when editing mid-code.
  if (result == newValue.text) return newValue;
  return EditValue::withCursorAtEnd(std::move(result));
}

}  // namespace vesk
