// Keeps the one-time code field to digits, at most the code length, and picks the code out
// of a pasted message.
#pragma once

#include "features/auth/edit_value.h"

namespace vesk {

class CodeInputFormatter {
 public:
  // codeLength is 4 (e-mail codes) or 6 (bot codes).
  explicit CodeInputFormatter(int codeLength) : codeLength_(codeLength) {}

  int codeLength() const { return codeLength_; }

  // Typing keeps the first codeLength digits; a paste (two or more characters more than
  // before) takes the last run of exactly codeLength digits that stands alone, else the
  // last codeLength digits.
  EditValue formatEditUpdate(const EditValue& oldValue, const EditValue& newValue) const;

 private:
  int codeLength_;
};

}  // namespace vesk
