#include "features/chat/chat_frame.h"

#include <gtkmm.h>

#include "core/i18n/tr.h"
#include "core/theme/theme.h"
#include "features/chat/chat_composer.h"
#include "features/common/page_navigator.h"

namespace vesk {

namespace {

// The focus goes to the opener when it is still there to take it, else to the first control of
// what shows now, so it is never lost.
void giveFocusBack(GtkWidget* opener, PageNavigator& navigator) {
  auto* window = dynamic_cast<Gtk::Window*>(navigator.get_toplevel());
  Gtk::Widget* focus = window ? window->get_focus() : nullptr;
  // Already there (the navigator may have put it back itself).
  if (opener && focus &&
      (focus->gobj() == opener || gtk_widget_is_ancestor(focus->gobj(), opener))) {
    return;
  }
  if (opener && gtk_widget_get_mapped(opener) && gtk_widget_is_sensitive(opener)) {
    if (gtk_widget_get_can_focus(opener)) {
      gtk_widget_grab_focus(opener);
      return;
    }
    // A composite opener (the chat bubble) focuses its own control.
    if (gtk_widget_child_focus(opener, GTK_DIR_TAB_FORWARD)) return;
  }
  if (window && !window->get_focus()) navigator.child_focus(Gtk::DIR_TAB_FORWARD);
}

}  // namespace

void WeakWidget::reset(GtkWidget* widget) {
  if (widget_)
    g_object_remove_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
  widget_ = widget;
  if (widget_) g_object_add_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
}

ChatFrame::ChatFrame(Gtk::Widget& field, int rowMargin)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), field_(field) {
  back_.set_image_from_icon_name("go-previous-symbolic", Gtk::ICON_SIZE_BUTTON);
  back_.set_relief(Gtk::RELIEF_NONE);
  nameIconButton(back_, [] { return tr("Назад", "Back", "返回"); });
  styleFramed(back_);
  back_.signal_clicked().connect([this] { leave(); });
  header_.set_margin_top(8);
  header_.set_margin_bottom(8);
  header_.pack_start(back_, Gtk::PACK_SHRINK);

  rows_.set_margin_start(rowMargin);
  rows_.set_margin_end(rowMargin);
  rows_.set_margin_top(8);
  rows_.set_margin_bottom(8);
  rows_.set_valign(Gtk::ALIGN_END);
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll_.add(rows_);

  // Escape reaches the page from wherever the focus is inside it.
  signal_key_press_event().connect([this](GdkEventKey* key) {
    if (key->keyval != GDK_KEY_Escape) return false;
    leave();
    return true;
  });
  // Opened, the page is ready for typing.
  signal_map().connect([this] {
    if (shown_) return;
    shown_ = true;
    // After the present event: a navigator that shows the page moves the focus into it too
    // (to its first control, or past one that has it already).
    Glib::signal_idle().connect_once(sigc::track_obj([this] { field_.grab_focus(); }, *this));
  });
}

int ChatFrame::clearRows() {
  int focused = -1;
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  Gtk::Widget* focus = window ? window->get_focus() : nullptr;
  const auto rows = rows_.get_children();
  for (size_t i = 0; focus && i < rows.size(); ++i) {
    if (focus == rows[i] || focus->is_ancestor(*rows[i])) focused = static_cast<int>(i);
  }
  for (Gtk::Widget* row : rows) rows_.remove(*row);
  return focused;
}

void ChatFrame::refocusRow(int index) {
  if (index < 0) return;
  const auto rows = rows_.get_children();
  const auto at = static_cast<size_t>(index);
  if (at < rows.size() && rows[at]->child_focus(Gtk::DIR_TAB_FORWARD)) return;
  field_.grab_focus();
}

void ChatFrame::setOpener(Gtk::Widget& opener) { opener_.reset(opener.gobj()); }

void ChatFrame::leave() {
  PageNavigator* navigator = PageNavigator::of(*this);
  if (!navigator || !route_ || !route_->active()) return;
  // Taken before the page goes: removing it from the navigator destroys it.
  const std::shared_ptr<PageRoute> route = route_;
  const WeakWidget opener(opener_.get());
  navigator->remove(route);
  giveFocusBack(opener.get(), *navigator);
}

}  // namespace vesk
