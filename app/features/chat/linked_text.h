// A label of text with tappable links (see linkedTextParts); taps go to the given opener.
#pragma once

#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>

#include <functional>
#include <string>
#include <vector>

#include "features/chat/linked_text_parts.h"

namespace vesk {

class LinkedText : public Gtk::EventBox {
 public:
  // `open` gets the URL of a tapped link.
  LinkedText(std::string text, std::function<void(const std::string&)> open);

  static std::vector<LinkedTextPart> parts(const std::string& text) {
    return linkedTextParts(text);
  }

  const std::string& text() const { return text_; }
  Gtk::Label& label() { return label_; }

 private:
  struct Span {
    int begin = 0;  // byte offsets into the text
    int end = 0;
    std::string url;
  };
  const Span* spanAt(double x, double y);

  std::string text_;
  std::function<void(const std::string&)> open_;
  std::vector<Span> spans_;
  Gtk::Label label_;
  bool overLink_ = false;
};

}  // namespace vesk
