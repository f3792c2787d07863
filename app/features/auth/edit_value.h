// What a text field holds while it is edited: its text and its selection.
#pragma once

#include <string>

namespace vesk {

// Text is UTF-8; the selection ends are offsets in code points (as GTK entries count them).
// A collapsed selection is the cursor.
struct EditValue {
  std::string text;
  int selectionStart = 0;
  int selectionEnd = 0;

  bool operator==(const EditValue&) const = default;

  // The text with the cursor after its last character.
  static EditValue withCursorAtEnd(std::string text);
};

}  // namespace vesk
