/*
 * Builds a value whose cursor offset counts code points, not UTF-8 bytes.
 */
#include "features/auth/edit_value.h"

#include <utility>

#include "core/i18n/unicode_text.h"

namespace vesk {

EditValue EditValue::withCursorAtEnd(std::string text) {
  // Counted first, since text is moved from below.
  int end = codePointCount(text);
  return EditValue{std::move(text), end, end};
}

}  // namespace vesk
