/*
 * Puts the text field in a scroller that grows with its text, sets Send beside it, and hands a
 * press of Send on as a signal; the owner reads and replaces the text through text and setText.
 * The hint is painted by a draw handler that looks at the buffer, so each change of the buffer has
 * to redraw the field.
 */
#include "features/chat/chat_composer.h"

#include <gtkmm.h>

#include <algorithm>

#include "core/i18n/tr.h"
#include "core/theme/theme.h"

namespace vesk {

namespace {

constexpr int kLines = 4;
constexpr int kLineHeight = 20;
constexpr int kInset = 8;

}  // namespace

void nameIconButton(Gtk::Button& button, TextFn name) {
  // Takes name before the next call moves it away.
  Relabel::tooltip(button, name);
  // A tooltip is no name: screen readers and the focus way need one of their own.
  Relabel::accessibleName(button, std::move(name));
}

ChatComposer::ChatComposer(TextFn hint, TextFn name) : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6) {
  field_.set_wrap_mode(Gtk::WRAP_WORD_CHAR);
  // Tab moves the focus on instead of being typed into the text.
  field_.set_accepts_tab(false);
  field_.set_top_margin(kInset);
  field_.set_bottom_margin(kInset);
  field_.set_left_margin(10);
  field_.set_right_margin(10);
  field_.get_style_context()->add_class("vesk-chat-composer");
  Relabel::accessibleName(field_, std::move(name));
  field_.get_buffer()->signal_changed().connect([this] { field_.queue_draw(); });
  // The hint, drawn while the field is empty.
  field_.signal_draw().connect(
      [this, hint = std::move(hint)](const Cairo::RefPtr<Cairo::Context>& cr) {
        if (field_.get_buffer()->size() > 0) return false;
        auto layout = field_.create_pango_layout(hint());
        cr->set_source_rgba(1, 1, 1, 0.45);
        // The same offsets as the field's margins, so the hint starts where typed text will.
        cr->move_to(10, kInset);
        layout->show_in_cairo_context(cr);
        return false;
      },
      true);
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll_.set_propagate_natural_height(true);
  scroll_.set_min_content_height(36);
  // 4 lines of 20 and the 8 above and below make 96; longer text scrolls.
  scroll_.set_max_content_height(kLines * kLineHeight + 2 * kInset);
  scroll_.add(field_);
  scroll_.get_style_context()->add_class("vesk-surface");

  send_.set_image_from_icon_name("mail-send-symbolic", Gtk::ICON_SIZE_BUTTON);
  nameIconButton(send_, [] { return tr("Отправить", "Send", "发送"); });
  styleFramed(send_);
  send_.set_valign(Gtk::ALIGN_END);
  send_.signal_clicked().connect([this] {
    if (send_.is_focus()) field_.grab_focus();
    send_signal_.emit();
  });

  set_margin_start(12);
  set_margin_end(12);
  set_margin_top(6);
  set_margin_bottom(12);
  pack_start(scroll_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(send_, Gtk::PACK_SHRINK);
}

std::string ChatComposer::text() const {
  return std::string(const_cast<Gtk::TextView&>(field_).get_buffer()->get_text());
}

void ChatComposer::setText(const std::string& text) { field_.get_buffer()->set_text(text); }

void ChatComposer::addLeading(Gtk::Widget& widget) {
  const auto children = get_children();
  // The widget is packed last and then moved to the field's index. With the field at 0 and Send at
  // 1, a first widget lands at 0 and a second at 1, between the first and the field.
  const auto at = std::find(children.begin(), children.end(), &scroll_) - children.begin();
  pack_start(widget, Gtk::PACK_SHRINK);
  reorder_child(widget, static_cast<int>(at));
}

}  // namespace vesk
