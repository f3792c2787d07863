/*
 * Paints and wires the home screen's round Telegram links and its renew button. Each round link is
 * a button holding a drawing area, and the drawing area reads the focus flag back from that
 * button, so the flag has to change before a redraw is asked for. The row builds its links from a
 * table and sends each click through one coroutine, which opens the address and reports a failure
 * in a snack bar. Texts travel as functions instead of finished strings, so the translation is
 * looked up when the function runs.
 */
#include "features/telegram/telegram_buttons.h"

#include <gtkmm.h>
#include <sigc++/adaptors/track_obj.h>

#include <cmath>
#include <exception>

#include "core/i18n/tr.h"
#include "core/telegram/telegram_links.h"
#include "core/theme/theme.h"
#include "features/common/bottom_sheet.h"

namespace vesk {
namespace {

// Sizes are in pixels. With 8 px of room on each side, the drawing area comes to 52 + 2 * 8 = 68
// px square.
constexpr int kCircle = 52;
constexpr int kBadge = 20;
constexpr int kIcon = 20;
constexpr int kRing = 3;
// Room round the circle for the glow, the ring and the badge.
constexpr int kArea = kCircle + 2 * 8;

constexpr const char* kCss = "/app/veskdovi/style/telegram_buttons.css";

// The circle of a round link, with its glow, icon, badge and focus ring.
class RoundLinkArt : public Gtk::DrawingArea {
 public:
  RoundLinkArt(IconArt icon, const RoundLink& owner) : icon_(icon), owner_(owner) {
    set_size_request(kArea, kArea);
    set_halign(Gtk::ALIGN_CENTER);
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double cx = get_allocated_width() / 2.0, cy = get_allocated_height() / 2.0;
    const double r = kCircle / 2.0;
    // Soft blue glow.
    auto glow = Cairo::RadialGradient::create(cx, cy + 2, r - 4, cx, cy + 2, r + 8);
    // Both stops have the same blue and differ only in opacity, so the glow fades out between 22
    // and 34 px from its centre. It is painted first because the circle has to cover its middle.
    glow->add_color_stop_rgba(0, 0.23, 0.51, 0.96, 0.45);
    glow->add_color_stop_rgba(1, 0.23, 0.51, 0.96, 0);
    cr->arc(cx, cy + 2, r + 8, 0, 2 * M_PI);
    cr->set_source(glow);
    cr->fill();
    // The blue circle.
    auto fill = Cairo::LinearGradient::create(cx - r, cy - r, cx + r, cy + r);
    fill->add_color_stop_rgb(0, 0.36, 0.66, 1.0);
    fill->add_color_stop_rgb(1, 0.15, 0.33, 0.85);
    cr->arc(cx, cy, r, 0, 2 * M_PI);
    cr->set_source(fill);
    cr->fill();
    // The white icon.
    cr->save();
    // Moves the origin to the icon's top left corner so that the icon is centred. The save and
    // restore around it keep this shift away from the badge, whose position is counted from the
    // area's own origin.
    cr->translate(cx - kIcon / 2.0, cy - kIcon / 2.0);
    cr->set_source_rgb(1, 1, 1);
    paintIconArt(cr, icon_, kIcon);
    cr->restore();
    // The Telegram badge over the lower right edge, 3 px out.
    const double bx = cx + r + 3 - kBadge, by = cy + r + 3 - kBadge;
    // The badge's box starts at cx + 26 + 3 - 20 = cx + 9, which puts its centre 19 px right of
    // and below the circle's. The dark disc is 1.5 px larger and goes first, so it remains visible
    // as a rim between badge and circle.
    cr->arc(bx + kBadge / 2.0, by + kBadge / 2.0, kBadge / 2.0 + 1.5, 0, 2 * M_PI);
    cr->set_source_rgb(0.02, 0.03, 0.11);
    cr->fill();
    cr->arc(bx + kBadge / 2.0, by + kBadge / 2.0, kBadge / 2.0, 0, 2 * M_PI);
    cr->set_source_rgb(0.16, 0.63, 0.89);
    cr->fill();
    cr->save();
    cr->translate(bx + 4, by + 4);
    cr->set_source_rgb(1, 1, 1);
    paintIconArt(cr, IconArt::telegram, kBadge - 8);
    cr->restore();
    // The ring's middle line lies at 26 + 1.5 + 1 = 28.5 px, so the 3 px stroke covers 27 to 30 px
    // and leaves a 1 px gap round the circle.
    if (owner_.focused()) {
      cr->arc(cx, cy, r + kRing / 2.0 + 1, 0, 2 * M_PI);
      cr->set_line_width(kRing);
      cr->set_source_rgb(0x9F / 255.0, 0xE0 / 255.0, 1.0);
      cr->stroke();
    }
    return true;
  }

 private:
  IconArt icon_;
  const RoundLink& owner_;
};

}  // namespace

RoundLink::RoundLink(IconArt icon, TextFn label, TextFn tooltip) {
  addFeatureStyles(kCss);
  get_style_context()->add_class("vesk-round-link");
  set_relief(Gtk::RELIEF_NONE);
  set_focus_on_click(false);
  // The circle only stores the reference to this unfinished button; the focus flag is not read
  // until the first draw.
  auto* art = Gtk::make_managed<RoundLinkArt>(icon, *this);
  column_.pack_start(*art, Gtk::PACK_SHRINK);
  // The glow area adds 8 px above and below the circle; the gap under the circle is 7 px.
  column_.set_spacing(7 - 8);
  label_.get_style_context()->add_class("vesk-round-link-label");
  column_.pack_start(label_, Gtk::PACK_SHRINK);
  add(column_);
  Relabel::label(label_, std::move(label));
  // The function is copied, not moved, because the accessible name uses it too. The visible label
  // is too short to serve as that name.
  Relabel::tooltip(*this, tooltip);
  Relabel::accessibleName(*this, tooltip);
  // Tracked by the circle: nothing runs once it is gone (the button's own teardown still
  // moves the focus).
  property_has_focus().signal_changed().connect(sigc::track_obj(
      [this, art] {
        auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
        // Focus alone is not enough: the window must also be showing focus. Without a window the
        // ring stays off.
        bool now = has_focus() && window && window->get_focus_visible();
        if (now == focused_) return;
        focused_ = now;
        art->queue_draw();
      },
      *art));
}

TelegramButtons::TelegramButtons(LinkOpener opener)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 18), opener_(std::move(opener)) {
  set_halign(Gtk::ALIGN_CENTER);
  const TelegramLinks links = *TelegramLinks::of(TargetPlatform::linux);
  struct Entry {
    IconArt icon;
    TextFn label, tooltip;
    std::string link;
  };
  // The order here becomes the order of links().
  const std::vector<Entry> entries{
      {IconArt::robot, [] { return tr("Бот", "Bot", "机器人"); },
       [] {
         return tr("Бот Vesk Sarn в Telegram", "The Vesk Sarn bot in Telegram",
                   "Telegram 中的 Vesk Sarn 机器人");
       },
       links.bot},
      {IconArt::bubbles, [] { return tr("Чат", "Chat", "聊天"); },
       [] {
         return tr("Чат пользователей в Telegram", "Users’ chat in Telegram", "Telegram 用户群聊");
       },
       links.chat},
      {IconArt::megaphone, [] { return tr("Канал", "Channel", "频道"); },
       [] {
         return tr("Канал Vesk Info в Telegram", "The Vesk Info channel in Telegram",
                   "Telegram 中的 Vesk Info 频道");
       },
       links.channel},
  };
  for (const auto& entry : entries) {
    auto* link = Gtk::make_managed<RoundLink>(entry.icon, entry.label, entry.tooltip);
    // The address is captured by value because the table ends with this constructor.
    link->signal_clicked().connect(
        [this, target = entry.link] { spawn(go(target), "opening a Telegram link"); });
    pack_start(*link, Gtk::PACK_SHRINK);
    links_.push_back(link);
  }
}

Task<void> TelegramButtons::go(std::string link) {
  // False once this row is gone or no longer on screen.
  auto shown = whileShown(*this);
  bool opened = false;
  try {
    // The task is named before the wait so that it is not a temporary of the co_await expression.
    Task<bool> opening = opener_(std::move(link));
    opened = co_await std::move(opening);
  } catch (const std::exception& e) {
    g_debug("telegram link: %s", e.what());
    opened = false;
  }
  // The row may have gone during the wait, so this test must come before the snack bar uses it.
  if (opened || !shown()) co_return;
  showSnackBar(*this,
               tr("Не удалось открыть Telegram. Попробуйте ещё раз.",
                  "Couldn't open Telegram. Please try again.", "无法打开 Telegram，请重试。"));
}

TelegramTariffsButton::TelegramTariffsButton(std::function<void()> action, bool highlighted)
    : action_(std::move(action)) {
  addFeatureStyles(kCss);
  set_halign(Gtk::ALIGN_CENTER);
  button_.add(label_);
  button_.set_focus_on_click(false);
  button_.set_name("renew-subscription");
  Relabel::label(label_, [] { return tr("Продлить подписку", "Renew subscription", "续订订阅"); });
  button_.signal_clicked().connect([this] {
    // Read at the time of the click, so a later setAction() takes effect; an empty action does
    // nothing.
    if (action_) action_();
  });
  pack_start(button_, Gtk::PACK_SHRINK);
  // Starts from the opposite value, or setHighlighted() would return early and no style class
  // would be set. For false, the field is first true, then the call adds "vesk-renew" and stores
  // false.
  highlighted_ = !highlighted;
  setHighlighted(highlighted);
}

void TelegramTariffsButton::setHighlighted(bool highlighted) {
  if (highlighted == highlighted_) return;
  highlighted_ = highlighted;
  auto style = button_.get_style_context();
  style->remove_class(highlighted ? "vesk-renew" : "vesk-renew-highlight");
  style->add_class(highlighted ? "vesk-renew-highlight" : "vesk-renew");
}

}  // namespace vesk
