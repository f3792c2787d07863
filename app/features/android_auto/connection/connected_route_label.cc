/*
 * Builds the route caption and shows it in a label that hides itself when there is nothing to say.
 * A pure function turns the route into a flag and a joined text. The widget keeps the route and
 * the last caption, and both a new route and a language change go through refresh(), which
 * compares the two captions to decide whether to replay the entrance.
 */
#include "features/android_auto/connection/connected_route_label.h"

#include <gtkmm.h>

#include "core/i18n/app_lang.h"
#include "core/i18n/countries.h"
#include "core/i18n/relabel.h"
#include "core/i18n/tr.h"
#include "core/i18n/unicode_text.h"
#include "core/theme/motion_entrance.h"

namespace vesk {
namespace {

constexpr double kEntranceRise = 5;

// Touches ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through unchanged.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

RouteCaption connectedRouteCaption(const ConnectedRoute& route) {
  RouteCaption out;
  const std::string code = upper(trimSpaces(route.countryCode.value_or("")));
  const bool valid = isCountryCodeShape(code);
  if (valid) out.flag = countryFlagFor(code).value_or("");

  // Russian names come from the service as they should be shown; other languages use the
  // app's own name of the code.
  const bool russian = AppLang::current() == AppLang::ru;
  std::string name;
  // With the code "de" outside Russian, the name is looked up for "DE" and falls back to "DE"
  // itself. A malformed code gives no flag, and the service's name is used in any language.
  if (!russian && valid) {
    name = countryNameFor(code).value_or(code);
  } else {
    name = trimSpaces(route.countryName.value_or(""));
  }
  if (name.empty() && valid) name = code;

  std::string technology = trimSpaces(route.technology.value_or(""));
  for (const std::string& part :
       {name, technology,
        route.severalRoutes ? tr("Несколько маршрутов", "Several routes", "多条线路")
                            : std::string()}) {
    // Empty parts are skipped before the separator is added: a name, no technology and several
    // routes give two parts with one separator.
    if (part.empty()) continue;
    if (!out.caption.empty()) out.caption += " · ";
    out.caption += part;
  }
  return out;
}

ConnectedRouteLabel::ConnectedRouteLabel(ConnectedRoute route)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0), route_(std::move(route)) {
  get_style_context()->add_class("vesk-route-label");
  line_.set_single_line_mode(true);
  line_.set_ellipsize(Pango::ELLIPSIZE_END);
  line_.set_justify(Gtk::JUSTIFY_CENTER);
  line_.set_halign(Gtk::ALIGN_CENTER);
  // Screen readers get the box's own name; the visible line would only repeat it.
  if (auto accessible = line_.get_accessible()) accessible->set_role(Atk::ROLE_REDUNDANT_OBJECT);
  entrance_ = Gtk::make_managed<MotionEntrance>(line_, kEntranceRise);
  pack_start(*entrance_, Gtk::PACK_EXPAND_WIDGET);
  // Keeps a parent's show_all() from revealing an empty label. It also stops this box from showing
  // its children that way, hence the explicit call on the entrance.
  set_no_show_all(true);
  entrance_->show_all();
  Relabel::follow(*this, [this] { refresh(); });
}

void ConnectedRouteLabel::setRoute(ConnectedRoute route) {
  if (route == route_) return;
  route_ = std::move(route);
  refresh();
}

void ConnectedRouteLabel::refresh() {
  RouteCaption next = connectedRouteCaption(route_);
  // Must be compared before shown_ is overwritten. Hiding stores the empty caption too, so the
  // same route coming back later counts as a change and enters again.
  const bool changed = next != shown_;
  shown_ = std::move(next);
  if (shown_.caption.empty()) {
    hide();
    return;
  }
  line_.set_text(shown_.flag.empty() ? shown_.caption : shown_.flag + "  " + shown_.caption);
  if (auto accessible = get_accessible()) {
    accessible->set_role(Atk::ROLE_LABEL);
    accessible->set_name(tr("VPN-маршрут. ", "VPN route. ", "VPN 线路。") + shown_.caption);
  }
  show();
  // A new caption enters again, so the change catches the eye.
  if (changed) entrance_->restart();
}

}  // namespace vesk
