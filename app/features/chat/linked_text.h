// Text with tappable links: every "https://" run up to white space or one of < > « » and the
// double quote, without trailing . , ; : ! ? ) », that parses as a URL with a host. Nothing
// else becomes a link (no other scheme, no capital "HTTPS://"). The text is always plain text;
// links are marked with attributes, never with markup.
#pragma once

#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>

#include <functional>
#include <string>
#include <vector>

namespace vesk {

struct LinkedTextPart {
  std::string text;
  bool link = false;
  bool operator==(const LinkedTextPart&) const = default;
};

class LinkedText : public Gtk::EventBox {
 public:
  // `open` gets the URL of a tapped link.
  LinkedText(std::string text, std::function<void(const std::string&)> open);

  static std::vector<LinkedTextPart> parts(const std::string& text);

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
