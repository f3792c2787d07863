// A text entry whose every edit passes through a formatter that sees the old and the
// proposed content (text and cursor) and decides what the entry takes, as one step: a paste
// reaches the formatter whole, before any length limit could cut it.
#pragma once

#include <gtkmm/entry.h>

#include <functional>
#include <string>

#include "features/auth/edit_value.h"

namespace vesk {

class FormattedEntry : public Gtk::Entry {
 public:
  using Formatter = std::function<EditValue(const EditValue& oldValue, const EditValue& proposed)>;

  FormattedEntry();

  void setFormatter(Formatter formatter) { formatter_ = std::move(formatter); }
  // Sets the text without running the formatter and without signalEdited.
  void setTextQuietly(const std::string& text);

  // The text after every edit by the user, formatted.
  sigc::signal<void(const std::string&)>& signalEdited() { return edited_; }

 protected:
  void on_insert_text(const Glib::ustring& text, int* position) override;
  void on_delete_text(int start_pos, int end_pos) override;

 private:
  EditValue current() const;
  // True when the proposed edit may go ahead unchanged; otherwise the entry now holds the
  // formatted value.
  bool pass(const EditValue& oldValue, const EditValue& proposed, int* cursor);

  Formatter formatter_;
  bool replacing_ = false;
  bool quiet_ = false;
  sigc::signal<void(const std::string&)> edited_;
};

}  // namespace vesk
