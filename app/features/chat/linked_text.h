// A label of text with links (see linkedTextParts): a link opens through the given opener on a
// click, or from the keyboard: Tab reaches each link and Enter opens it. Screen readers see the
// links as links.
#pragma once

#include <gtkmm/label.h>

#include <functional>
#include <string>
#include <vector>

#include "features/chat/linked_text_parts.h"

namespace vesk {

class LinkedText : public Gtk::Label {
 public:
  // `open` gets the URL of an activated link.
  LinkedText(std::string text, std::function<void(const std::string&)> open);

  static std::vector<LinkedTextPart> parts(const std::string& text) {
    return linkedTextParts(text);
  }
  // The text with each link wrapped in a link element and everything escaped, so that the
  // label shows the text exactly as it came.
  static std::string markupOf(const std::string& text);

  const std::string& text() const { return text_; }
  Gtk::Label& label() { return *this; }

 private:
  std::string text_;
  std::function<void(const std::string&)> open_;
};

}  // namespace vesk
