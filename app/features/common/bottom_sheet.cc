#include "features/common/bottom_sheet.h"

#include <gtkmm.h>
#include <sigc++/adaptors/track_obj.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "core/theme/motion.h"
#include "core/theme/theme.h"
#include "features/common/focus_keeper.h"

namespace vesk {
namespace {

constexpr int kSnackMs = 4000;
constexpr const char* kSheetKey = "vesk-bottom-sheet";

// The open sheets, oldest first: Escape closes the newest one of its window.
std::vector<BottomSheet*>& openSheets() {
  static std::vector<BottomSheet*> sheets;
  return sheets;
}

constexpr const char* kCss = "/app/veskdovi/style/bottom_sheet.css";

}  // namespace

Gtk::Overlay* pageOverlayOf(Gtk::Widget& widget) {
  Gtk::Overlay* page = nullptr;
  for (Gtk::Widget* at = widget.get_parent(); at; at = at->get_parent()) {
    if (auto* overlay = dynamic_cast<Gtk::Overlay*>(at)) page = overlay;
  }
  if (!page) page = dynamic_cast<Gtk::Overlay*>(&widget);
  return page;
}

BottomSheet* BottomSheet::open(Gtk::Widget& from, Gtk::Widget& content) {
  Gtk::Overlay* page = pageOverlayOf(from);
  if (!page) {
    g_warning("bottom sheet: the opener is in no page");
    delete &content;
    return nullptr;
  }
  return new BottomSheet(*page, from, content);
}

BottomSheet* BottomSheet::of(Gtk::Widget& inside) {
  for (Gtk::Widget* at = &inside; at; at = at->get_parent()) {
    if (auto* sheet = static_cast<BottomSheet*>(at->get_data(kSheetKey))) return sheet;
  }
  return nullptr;
}

BottomSheet::BottomSheet(Gtk::Overlay& page, Gtk::Widget& from, Gtk::Widget& content)
    : page_(page), content_(content) {
  addFeatureStyles(kCss);
  const MotionSheetStyle style = motionSheetStyleOf(page);
  closeMs_ = style.close_ms;
  // The control that opened the sheet takes the focus back; else whatever had it.
  Gtk::Widget* opener = &from;
  if (!from.get_can_focus()) {
    auto* window = dynamic_cast<Gtk::Window*>(page.get_toplevel());
    opener = window ? window->get_focus() : nullptr;
  }
  if (opener) {
    opener_ = opener;
    openerName_ = focus_keeper::explicitName(*opener);
    opener->add_destroy_notify_callback(this, [](void* data) -> void* {
      static_cast<BottomSheet*>(data)->opener_ = nullptr;
      return nullptr;
    });
  }

  auto* scrim = Gtk::make_managed<Gtk::EventBox>();
  scrim->get_style_context()->add_class("vesk-sheet-scrim");
  scrim->set_name("bottom-sheet-scrim");
  scrim->set_data(kSheetKey, this);
  scrim_ = scrim;

  auto* sheet = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  sheet->get_style_context()->add_class("vesk-sheet");
  auto* handle = Gtk::make_managed<Gtk::Box>();
  handle->get_style_context()->add_class("vesk-sheet-handle");
  handle->set_halign(Gtk::ALIGN_CENTER);
  sheet->pack_start(*handle, Gtk::PACK_SHRINK);
  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll->set_propagate_natural_height(true);
  scroll->add(content);
  sheet->pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);
  // A tap inside the sheet is not a tap on the scrim.
  auto* sheetEvents = Gtk::make_managed<Gtk::EventBox>();
  sheetEvents->add(*sheet);
  sheetEvents->signal_button_press_event().connect([](GdkEventButton*) { return true; });

  auto* revealer = Gtk::make_managed<Gtk::Revealer>();
  revealer->set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_SLIDE_UP);
  revealer->set_transition_duration(style.open_ms);
  revealer->set_valign(Gtk::ALIGN_END);
  revealer->add(*sheetEvents);
  revealer_ = revealer;
  scrim->add(*revealer);

  scrim->signal_button_press_event().connect([this](GdkEventButton*) {
    close();
    return true;
  });
  panel_ = sheet;

  // Keys first reach the window: Escape closes the newest sheet wherever the focus is, and
  // Tab never leaves it.
  if (Gtk::Window* window = this->window()) {
    keys_ = window->signal_key_press_event().connect(
        [this](GdkEventKey* key) { return onKey(key); }, false);
    // Whatever else moves the focus behind the sheet (arrow keys, a mnemonic), it comes back.
    focusGuard_ = window->signal_set_focus().connect([this](Gtk::Widget* next) {
      if (!next || holds(*next) || closing_ || !isTop() || focusIdle_.connected()) return;
      focusIdle_ = Glib::signal_idle().connect([this] {
        focusIdle_.disconnect();
        Gtk::Window* w = this->window();
        Gtk::Widget* now = w ? w->get_focus() : nullptr;
        if (now && !holds(*now) && !closing_ && isTop()) moveFocus(GTK_DIR_TAB_FORWARD);
        return false;
      });
    });
  }
  openSheets().push_back(this);
  // The content goes with the scrim; so does this controller.
  scrim->add_destroy_notify_callback(this, [](void* data) -> void* {
    delete static_cast<BottomSheet*>(data);
    return nullptr;
  });

  page_.add_overlay(*scrim);
  scrim->show_all();
  gtk_grab_add(GTK_WIDGET(scrim->gobj()));
  revealer->set_reveal_child(true);
  // The controls can take the focus once they are on the screen.
  panel_->signal_map().connect([this] {
    Gtk::Window* w = this->window();
    Gtk::Widget* now = w ? w->get_focus() : nullptr;
    if (!closing_ && isTop() && !(now && holds(*now))) moveFocus(GTK_DIR_TAB_FORWARD);
  });
  if (panel_->get_mapped()) moveFocus(GTK_DIR_TAB_FORWARD);
}

BottomSheet::~BottomSheet() {
  keys_.disconnect();
  focusGuard_.disconnect();
  focusIdle_.disconnect();
  if (opener_) opener_->remove_destroy_notify_callback(this);
  auto& sheets = openSheets();
  sheets.erase(std::remove(sheets.begin(), sheets.end(), this), sheets.end());
}

Gtk::Window* BottomSheet::window() const {
  auto* window = dynamic_cast<Gtk::Window*>(page_.get_toplevel());
  return window && window->get_is_toplevel() ? window : nullptr;
}

bool BottomSheet::holds(Gtk::Widget& widget) const {
  return &widget == panel_ || widget.is_ancestor(*panel_);
}

bool BottomSheet::onKey(GdkEventKey* key) {
  if (closing_ || !isTop()) return false;
  const unsigned keyval = key->keyval;
  switch (keyval) {
    case GDK_KEY_Escape:
      close();
      return true;
    case GDK_KEY_Tab:
    case GDK_KEY_KP_Tab:
    case GDK_KEY_ISO_Left_Tab:
      moveFocus(keyval == GDK_KEY_ISO_Left_Tab || (key->state & GDK_SHIFT_MASK)
                    ? GTK_DIR_TAB_BACKWARD
                    : GTK_DIR_TAB_FORWARD);
      return true;
    default:
      break;
  }
  // Never a key for a control behind the sheet: the focus comes inside first.
  Gtk::Window* window = this->window();
  Gtk::Widget* focus = window ? window->get_focus() : nullptr;
  if (!key->is_modifier && (!focus || !holds(*focus))) {
    moveFocus(GTK_DIR_TAB_FORWARD);
    return true;
  }
  return false;
}

void BottomSheet::moveFocus(int direction) {
  Gtk::Window* window = this->window();
  if (!window) return;
  const auto dir = static_cast<Gtk::DirectionType>(direction);
  Gtk::Widget* focus = window->get_focus();
  if (focus && holds(*focus) && panel_->child_focus(dir)) return;
  // From outside, or past the last control: start again at the sheet's near end.
  window->unset_focus();
  panel_->child_focus(dir);
}

void BottomSheet::giveFocusBack() {
  Gtk::Window* window = this->window();
  if (!window) return;
  Gtk::Widget* focus = window->get_focus();
  // Only the focus that the sheet held: one the user has put elsewhere stays there.
  if (focus && !holds(*focus)) return;
  std::vector<std::string> names;
  if (!openerName_.empty()) names.push_back(openerName_);
  focus_keeper::moveTo(page_, opener_, std::move(names));
}

bool BottomSheet::isTop() const {
  const Gtk::Widget* window = page_.get_toplevel();
  const auto& sheets = openSheets();
  for (auto it = sheets.rbegin(); it != sheets.rend(); ++it) {
    if ((*it)->closing_ || (*it)->page_.get_toplevel() != window) continue;
    return *it == this;
  }
  return false;
}

void BottomSheet::close() {
  if (closing_) return;
  closing_ = true;
  closingSignal_.emit();
  gtk_grab_remove(GTK_WIDGET(scrim_->gobj()));
  giveFocusBack();
  // Sliding away, its controls are no stops for Tab any more.
  std::function<void(GtkWidget*)> unfocusable = [&unfocusable](GtkWidget* widget) {
    gtk_widget_set_can_focus(widget, FALSE);
    if (!GTK_IS_CONTAINER(widget)) return;
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer walk) {
          (*static_cast<std::function<void(GtkWidget*)>*>(walk))(child);
        },
        &unfocusable);
  };
  unfocusable(GTK_WIDGET(panel_->gobj()));
  revealer_->set_transition_duration(closeMs_);
  revealer_->set_reveal_child(false);
  if (closeMs_ == 0 || !revealer_->get_mapped()) {
    // Nothing to watch slide: leave once the present event is done.
    Glib::signal_idle().connect_once(sigc::track_obj([this] { finish(); }, *scrim_));
    return;
  }
  revealer_->property_child_revealed().signal_changed().connect([this] {
    if (revealer_->get_child_revealed()) return;
    // Not inside the revealer's own notification: it goes with the scrim.
    Glib::signal_idle().connect_once(sigc::track_obj([this] { finish(); }, *scrim_));
  });
}

void BottomSheet::finish() {
  // Destroys the scrim, the sheet, its content and this controller: a managed widget that is
  // only removed from its container stays alive.
  delete scrim_;
}

void showSnackBar(Gtk::Widget& from, const std::string& text) {
  addFeatureStyles(kCss);
  Gtk::Overlay* page = pageOverlayOf(from);
  if (!page) {
    g_message("%s", text.c_str());
    return;
  }
  auto* label = Gtk::make_managed<Gtk::Label>();
  label->set_text(text);
  label->set_line_wrap(true);
  label->set_max_width_chars(1);
  label->set_name("snack-bar");
  label->get_style_context()->add_class("vesk-page-snack");
  label->set_valign(Gtk::ALIGN_END);
  label->set_halign(Gtk::ALIGN_FILL);
  page->add_overlay(*label);
  label->show();
  // Destroyed, not only removed: a removed managed widget would stay alive.
  Glib::signal_timeout().connect_once(sigc::track_obj([label] { delete label; }, *label), kSnackMs);
}

}  // namespace vesk
