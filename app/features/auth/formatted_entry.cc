/*
 * Intercepts insertions and deletions, builds the text each would leave, and asks the formatter
 * about it before the entry changes. An accepted edit goes on to the base handler; otherwise
 * pass() replaces the whole text. That replacement comes back through these same handlers, so
 * replacing_ lets it through unformatted. quiet_ is separate: it silences only the edited signal,
 * which a formatter's replacement still emits.
 */
#include "features/auth/formatted_entry.h"

#include <gtkmm.h>

namespace vesk {

FormattedEntry::FormattedEntry() {
  signal_changed().connect([this] {
    if (!quiet_) edited_.emit(get_text());
  });
}

void FormattedEntry::setTextQuietly(const std::string& text) {
  if (get_text() == text) return;
  quiet_ = true;
  replacing_ = true;
  set_text(text);
  replacing_ = false;
  quiet_ = false;
  set_position(-1);
}

EditValue FormattedEntry::current() const {
  EditValue value;
  value.text = get_text();
  int start = 0, end = 0;
  // Without a selection the call returns false, and the cursor position serves as both ends.
  if (const_cast<FormattedEntry*>(this)->get_selection_bounds(start, end)) {
    value.selectionStart = start;
    value.selectionEnd = end;
  } else {
    value.selectionStart = value.selectionEnd = get_position();
  }
  return value;
}

bool FormattedEntry::pass(const EditValue& oldValue, const EditValue& proposed, int* cursor) {
  EditValue result = formatter_(oldValue, proposed);
  // Only the text is compared, so a formatter that moves just the selection has no effect.
  if (result.text == proposed.text) return true;
  replacing_ = true;
  set_text(result.text);
  replacing_ = false;
  *cursor = result.selectionEnd;
  return false;
}

void FormattedEntry::on_insert_text(const Glib::ustring& text, int* position) {
  if (replacing_ || !formatter_) {
    Gtk::Entry::on_insert_text(text, position);
    return;
  }
  EditValue oldValue = current();
  Glib::ustring proposedText = get_text();
  // Offsets count characters: inserting "5" at 2 in "12" proposes "125" with the cursor at 3.
  const int at = std::clamp(*position, 0, static_cast<int>(proposedText.length()));
  proposedText.insert(at, text);
  EditValue proposed;
  proposed.text = proposedText;
  proposed.selectionStart = proposed.selectionEnd = at + static_cast<int>(text.length());
  if (pass(oldValue, proposed, position)) Gtk::Entry::on_insert_text(text, position);
}

void FormattedEntry::on_delete_text(int start_pos, int end_pos) {
  if (replacing_ || !formatter_) {
    Gtk::Entry::on_delete_text(start_pos, end_pos);
    return;
  }
  EditValue oldValue = current();
  Glib::ustring proposedText = get_text();
  const int length = static_cast<int>(proposedText.length());
  // A negative end means the end of the text.
  if (end_pos < 0 || end_pos > length) end_pos = length;
  start_pos = std::clamp(start_pos, 0, end_pos);
  proposedText.erase(start_pos, end_pos - start_pos);
  EditValue proposed;
  proposed.text = proposedText;
  proposed.selectionStart = proposed.selectionEnd = start_pos;
  int cursor = start_pos;
  if (pass(oldValue, proposed, &cursor)) {
    Gtk::Entry::on_delete_text(start_pos, end_pos);
  } else {
    // A deletion has no position argument to hand the cursor back through, unlike an insertion, so
    // it is set here.
    set_position(cursor);
  }
}

}  // namespace vesk
