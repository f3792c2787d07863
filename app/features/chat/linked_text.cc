#include "features/chat/linked_text.h"

#include <glib.h>
#include <gtkmm.h>

namespace vesk {

namespace {

std::string escaped(const std::string& text) {
  gchar* out = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string result(out);
  g_free(out);
  return result;
}

}  // namespace

std::string LinkedText::markupOf(const std::string& text) {
  std::string markup;
  for (const auto& part : parts(text)) {
    const std::string shown = escaped(part.text);
    markup += part.link ? "<a href=\"" + shown + "\">" + shown + "</a>" : shown;
  }
  return markup;
}

LinkedText::LinkedText(std::string text, std::function<void(const std::string&)> open)
    : text_(std::move(text)), open_(std::move(open)) {
  // Service text never carries markup of its own: every character of it is escaped, and the
  // only elements are the links found in it.
  const std::string markup = markupOf(text_);
  if (markup == escaped(text_)) {
    set_text(text_);
  } else {
    set_markup(markup);
  }
  set_line_wrap(true);
  set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  set_xalign(0);
  get_style_context()->add_class("vesk-chat-text");
  // The label opens nothing itself: the URL goes to the opener.
  signal_activate_link().connect(
      [this](const Glib::ustring& uri) {
        if (open_) open_(uri);
        return true;
      },
      false);
}

}  // namespace vesk
