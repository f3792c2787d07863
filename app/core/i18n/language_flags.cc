#include "core/i18n/language_flags.h"

#include <gtkmm.h>
#include <sigc++/adaptors/track_obj.h>

#include <cmath>

#include "core/brand/flag_art.h"
#include "core/i18n/app_lang_notifier.h"
#include "core/theme/motion.h"

namespace vesk {
namespace {

constexpr int kPicture = 26;
constexpr int64_t kOpacityUs = 150'000;
constexpr double kDimmed = 0.55;

}  // namespace

LanguageFlag::LanguageFlag(AppLang lang, Gtk::Widget* down_target)
    : lang_(lang), down_target_(down_target), opacity_(kDimmed, kEaseOut, kOpacityUs) {
  get_style_context()->add_class("vesk-flag");
  set_relief(Gtk::RELIEF_NONE);
  // Only the keyboard gives a flag the focus, so the focus ring means keyboard focus.
  set_focus_on_click(false);
  picture_.set_size_request(kPicture, kPicture);
  picture_.signal_draw().connect(sigc::mem_fun(*this, &LanguageFlag::paint), false);
  add(picture_);
  set_tooltip_text(std::string(lang.nativeName()));
  if (auto accessible = get_accessible()) accessible->set_name(std::string(lang.nativeName()));
  if (auto accessible = picture_.get_accessible()) {
    // The picture is part of the button, not a thing of its own.
    accessible->set_role(Atk::ROLE_REDUNDANT_OBJECT);
  }
}

LanguageFlag::~LanguageFlag() {
  // A widget its container destroyed has no object left, and its ticks went with it.
  if (tick_ && gobj()) remove_tick_callback(tick_);
}

int64_t LanguageFlag::now() const { return frameTimeOf(*this); }

void LanguageFlag::setSelected(bool selected) {
  selected_ = selected;
  // The toggle's active state carries "selected" to assistive technology.
  syncing_ = true;
  set_active(selected);
  syncing_ = false;
  restyle();
}

double LanguageFlag::ringWidth() const {
  if (focused_) return 3;
  if (selected_) return 2;
  return 1;
}

double LanguageFlag::opacityNow() const { return opacity_.valueAt(now()); }

void LanguageFlag::restyle() {
  double target = (selected_ || focused_) ? 1.0 : kDimmed;
  bool animate = get_mapped() && animationsEnabled(this);
  if (opacity_.target() != target) opacity_.animateTo(target, now(), animate);
  picture_.queue_draw();
  if (opacity_.runningAt(now()) && !tick_) {
    tick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>& clock) {
      picture_.queue_draw();
      if (opacity_.runningAt(clock->get_frame_time())) return true;
      tick_ = 0;
      return false;
    });
  }
}

void LanguageFlag::on_clicked() {
  // set_active toggles through "clicked"; a tap leaves the toggle alone, since the selected
  // state follows the language, and only reports the choice.
  if (syncing_) {
    Gtk::ToggleButton::on_clicked();
    return;
  }
  chosen_.emit();
}

bool LanguageFlag::on_focus_in_event(GdkEventFocus* event) {
  focused_ = true;
  restyle();
  return Gtk::ToggleButton::on_focus_in_event(event);
}

bool LanguageFlag::on_focus_out_event(GdkEventFocus* event) {
  focused_ = false;
  restyle();
  return Gtk::ToggleButton::on_focus_out_event(event);
}

bool LanguageFlag::on_key_press_event(GdkEventKey* event) {
  if (down_target_ && (event->keyval == GDK_KEY_Down || event->keyval == GDK_KEY_KP_Down)) {
    down_target_->grab_focus();
    return true;
  }
  return Gtk::ToggleButton::on_key_press_event(event);
}

bool LanguageFlag::paint(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double size = kPicture, r = size / 2;
  cr->push_group();
  cr->save();
  cr->arc(r, r, r, 0, 2 * M_PI);
  cr->clip();
  paintFlagCover(cr, lang_.flagArt(), size);
  cr->restore();
  // The ring lies inside the circle, so it never leaves the picture's box.
  double w = ringWidth();
  if (focused_ || selected_) {
    cr->set_source_rgb(0x9F / 255.0, 0xE0 / 255.0, 0xFF / 255.0);
  } else {
    cr->set_source_rgba(1, 1, 1, 0.25);
  }
  cr->set_line_width(w);
  cr->arc(r, r, r - w / 2, 0, 2 * M_PI);
  cr->stroke();
  cr->pop_group_to_source();
  cr->paint_with_alpha(opacityNow());
  return true;
}

LanguageFlags::LanguageFlags(AppLangNotifier& notifier, Gtk::Widget* down_target)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0), notifier_(notifier) {
  set_halign(Gtk::ALIGN_START);
  for (AppLang::Value v : AppLang::all()) {
    AppLang lang(v);
    auto* flag = Gtk::make_managed<LanguageFlag>(lang, down_target);
    flag->signalChosen().connect([this, lang] { notifier_.choose(lang); });
    flags_[lang.index()] = flag;
    pack_start(*flag, Gtk::PACK_SHRINK);
  }
  show(notifier.state());
  notifier.signalChanged().connect(sigc::track_obj([this](AppLang lang) { show(lang); }, *this));
  show_all_children();
}

void LanguageFlags::show(AppLang lang) {
  for (LanguageFlag* flag : flags_) flag->setSelected(flag->lang() == lang);
}

}  // namespace vesk
