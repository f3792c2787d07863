#include "features/chat/linked_text.h"

#include <glib.h>
#include <gtkmm.h>
#include <pango/pango.h>

namespace vesk {

LinkedText::LinkedText(std::string text, std::function<void(const std::string&)> open)
    : text_(std::move(text)), open_(std::move(open)) {
  set_visible_window(false);
  set_above_child(false);
  label_.set_text(text_);
  label_.set_use_markup(false);
  label_.set_line_wrap(true);
  label_.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  label_.set_xalign(0);
  label_.get_style_context()->add_class("vesk-chat-text");

  PangoAttrList* attrs = pango_attr_list_new();
  int offset = 0;
  for (const auto& part : parts(text_)) {
    const int begin = offset;
    offset += static_cast<int>(part.text.size());
    if (!part.link) continue;
    spans_.push_back({begin, offset, part.text});
    PangoAttribute* underline = pango_attr_underline_new(PANGO_UNDERLINE_SINGLE);
    underline->start_index = begin;
    underline->end_index = offset;
    pango_attr_list_insert(attrs, underline);
    // The theme's link colour.
    PangoAttribute* colour = pango_attr_foreground_new(0x9a9a, 0xb4b4, 0xffff);
    colour->start_index = begin;
    colour->end_index = offset;
    pango_attr_list_insert(attrs, colour);
  }
  gtk_label_set_attributes(label_.gobj(), attrs);
  pango_attr_list_unref(attrs);
  add(label_);

  if (!spans_.empty()) {
    add_events(Gdk::BUTTON_RELEASE_MASK | Gdk::POINTER_MOTION_MASK | Gdk::LEAVE_NOTIFY_MASK);
    signal_button_release_event().connect([this](GdkEventButton* event) {
      if (event->button != 1) return false;
      const Span* span = spanAt(event->x, event->y);
      if (!span || !open_) return false;
      open_(span->url);
      return true;
    });
    signal_motion_notify_event().connect([this](GdkEventMotion* event) {
      bool over = spanAt(event->x, event->y) != nullptr;
      if (over != overLink_ && get_window()) {
        overLink_ = over;
        get_window()->set_cursor(over ? Gdk::Cursor::create(get_display(), "pointer")
                                      : Glib::RefPtr<Gdk::Cursor>());
      }
      return false;
    });
    signal_leave_notify_event().connect([this](GdkEventCrossing*) {
      if (overLink_ && get_window()) get_window()->set_cursor(Glib::RefPtr<Gdk::Cursor>());
      overLink_ = false;
      return false;
    });
  }
}

const LinkedText::Span* LinkedText::spanAt(double x, double y) {
  // Events come in the event box's coordinates; the layout offsets are in those of the
  // window the box and the label draw on (the box has no visible window of its own).
  int lx = 0;
  int ly = 0;
  label_.get_layout_offsets(lx, ly);
  Gtk::Allocation box = get_allocation();
  lx -= box.get_x();
  ly -= box.get_y();
  int index = 0;
  int trailingChars = 0;
  auto layout = label_.get_layout();
  if (!layout->xy_to_index(static_cast<int>((x - lx) * PANGO_SCALE),
                           static_cast<int>((y - ly) * PANGO_SCALE), index, trailingChars)) {
    return nullptr;
  }
  for (const auto& span : spans_) {
    if (index >= span.begin && index < span.end) return &span;
  }
  return nullptr;
}

}  // namespace vesk
