/*
 * Draws the home screen in a simple or a full layout and keeps it in step with a shared
 * AutoHomeState. Changes of state, size, text scale or language lead to render(), which compares
 * the Shape now wanted with the one built, has the widget tree replaced when they differ, and
 * updates texts, visibility and sizes in place. Traffic updates go straight to the route label.
 * The build methods keep raw pointers into the tree, and the update methods skip parts whose
 * pointer is null, so clearRefs() must accompany each replaced tree. Presses call the state, and
 * the tasks it returns are handed to spawn.
 */
#include <glib.h>
#include <gtkmm.h>

#include <algorithm>
#include <cmath>

#include "core/async/task.h"
#include "core/brand/icon_art.h"
#include "core/i18n/app_lang_notifier.h"
#include "core/i18n/countries.h"
#include "core/i18n/language_flags.h"
#include "core/i18n/relabel.h"
#include "core/i18n/tr.h"
#include "core/platform/app_prefs.h"
#include "core/theme/motion_entrance.h"
#include "core/theme/motion_size.h"
#include "core/theme/theme.h"
#include "features/account/account_sheet.h"
#include "features/android_auto/connection/connected_route_label.h"
#include "features/android_auto/home/auto_home.h"
#include "features/android_auto/home/home_layout.h"
#include "features/common/auto_scaffold.h"
#include "features/common/bottom_sheet.h"
#include "features/common/cosmic_background.h"
#include "features/common/focus_keeper.h"
#include "features/common/max_width.h"
#include "features/telegram/telegram_buttons.h"
#include "vesk/deployment.h"

namespace vesk {
namespace {

namespace hl = home_layout;

constexpr int kEntranceRise = 5;
// Shared by the action row and by the narrow layout's stack, so that swapping status and actions
// there does not change the height of the controls.
constexpr int kActionRowHeight = 48;
constexpr int kRouteLineHeight = 20;
// These two widths are caps handed to MaxWidth: the first for the narrow button-and-status row,
// the second for the whole advanced page.
constexpr int kNarrowControlsWidth = 300;
constexpr int kAdvancedMaxWidth = 512;
constexpr int kSimpleStars = 52;

constexpr const char* kCss = "/app/veskdovi/style/auto_home.css";

// The user's text scale from the desktop's font resolution (96 dpi is 1).
double desktopTextScale() {
  auto settings = Gtk::Settings::get_default();
  if (!settings) return 1.0;
  // GTK stores this setting as dots per inch times 1024, and -1 stands for the default, so zero
  // and below count as no scaling.
  const int dpi = settings->property_gtk_xft_dpi().get_value();
  if (dpi <= 0) return 1.0;
  // For 120 dpi the setting holds 122880; divided by 1024 that gives 120, and by 96 a scale of
  // 1.25.
  return dpi / 1024.0 / 96.0;
}

Gtk::Label* wrappedLabel(const char* style = nullptr) {
  auto* label = Gtk::make_managed<Gtk::Label>();
  label->set_line_wrap(true);
  // Breaks between words where it can, and inside a word that is longer than the line, so one long
  // word cannot force the column wider.
  label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  label->set_justify(Gtk::JUSTIFY_CENTER);
  label->set_max_width_chars(1);  // the width comes from the column, not from the text
  label->set_hexpand(true);
  if (style) label->get_style_context()->add_class(style);
  return label;
}

// The home screen draws its symbols itself: from the icon theme they would need, with many
// themes, the SVG loader and its library, megabytes for a handful of small pictures.
Gtk::Widget* symbol(IconArt art, int pixels = 16) {
  return Gtk::make_managed<ArtIcon>(art, pixels);
}

// A text button with an optional leading icon; the label is returned for relabelling.
Gtk::Button* textButton(const char* name, std::optional<IconArt> icon, Gtk::Label** label) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  button->set_name(name);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  if (icon) row->pack_start(*symbol(*icon), Gtk::PACK_SHRINK);
  auto* text = Gtk::make_managed<Gtk::Label>();
  row->pack_start(*text, Gtk::PACK_SHRINK);
  button->add(*row);
  styleFramed(*button);
  *label = text;
  return button;
}

Gtk::Button* iconButton(const char* name, IconArt icon, TextFn tooltip) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  button->set_name(name);
  button->add(*symbol(icon));
  styleFramed(*button);
  // The tooltip gets a copy and the accessible name takes the original by move, so this order
  // matters: after the move the function may be empty. Without the accessible name a button
  // holding just a picture would have no text for a screen reader.
  Relabel::tooltip(*button, tooltip);
  Relabel::accessibleName(*button, std::move(tooltip));
  return button;
}

// A column that scrolls when the window is too short for it. The scrollbar stays drawn
// while it scrolls, so a row cut at the fold is seen to go on.
Gtk::ScrolledWindow* scrollingPage(Gtk::Container& column) {
  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  // Scrolling is vertical alone, so the column has to fit the window's width and its texts wrap
  // instead of running off sideways.
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll->set_overlay_scrolling(false);
  scroll->get_style_context()->add_class("vesk-home-scroll");
  scroll->add(column);
  return scroll;
}

Gtk::Widget* gap(int pixels) {
  auto* space = Gtk::make_managed<Gtk::Box>();
  // A width of -1 makes no request, so the spacer affects the height alone.
  space->set_size_request(-1, pixels);
  return space;
}

// The 24-pixel flag of a route: the country's flag in the emoji font, or a flag outline.
Gtk::Widget* routeFlag(const std::optional<std::string>& code) {
  // Two cases end in the outline: a route without a country code, and a code for which
  // countryFlagFor has no flag.
  std::optional<std::string> flag = code ? countryFlagFor(*code) : std::nullopt;
  Gtk::Widget* picture;
  if (flag) {
    auto* label = Gtk::make_managed<Gtk::Label>(*flag);
    label->get_style_context()->add_class("vesk-route-flag");
    picture = label;
  } else {
    picture = symbol(IconArt::flag, 24);
  }
  // Both kinds of picture ask for the same box, so the titles beside them line up down the list.
  picture->set_size_request(24, 24);
  // The tile's title names the route; the picture would only repeat it.
  if (auto accessible = picture->get_accessible()) accessible->set_role(Atk::ROLE_REDUNDANT_OBJECT);
  return picture;
}

bool sameRoute(const std::optional<ContainerRoute>& a, const ContainerRoute& b) {
  // Both the id and the route's own generation must match, so a route that kept its id but has a
  // new generation is a different one. An empty first argument matches nothing, which leaves every
  // tile unselected when there is no selection to show.
  return a && a->routeId() == b.routeId() && a->generation() == b.generation();
}

}  // namespace

AutoHome::AutoHome(std::shared_ptr<AutoHomeState> state) : AutoHome(std::move(state), Options{}) {}

AutoHome::AutoHome(std::shared_ptr<AutoHomeState> state, Options options)
    : state_(std::move(state)), options_(std::move(options)) {
  addFeatureStyles(kCss);
  set_name("auto-home");
  // Filled in here because buildFull() dereferences the pointer for the language flags without
  // testing it.
  if (!options_.lang) options_.lang = &appLangProvider(&appPrefs());

  // The handlers below capture the bare this, so each connection is kept and cut in the
  // destructor. They are connected before start(), so that a signal raised during it is not
  // missed.
  changed_ = state_->signalChanged().connect([this] { render(); });
  snacked_ =
      state_->signalSnack().connect([this](const std::string& text) { showSnackBar(*this, text); });
  // Traffic touches the route label alone and does not go through a full render.
  traffic_ = state_->signalTraffic().connect([this](const TrafficView&) { updateRouteLabel(); });
  // A text scale given in the options overrides the desktop's, so there is then no reason to watch
  // the desktop setting.
  if (auto settings = Gtk::Settings::get_default(); settings && options_.textScale <= 0) {
    textScale_ =
        settings->property_gtk_xft_dpi().signal_changed().connect([this] { scheduleRender(); });
  }
  // A new language: every text re-reads; a failure shown is judged again in it.
  Relabel::follow(*this, [this] {
    // An empty shape_ means that no tree has been built yet, so there is nothing to re-read.
    if (!shape_) return;
    // The key of the route list need not change with the language: with no routes it holds no
    // translated text at all. Dropping it makes updateRoutes() build the list again, so the empty
    // message and its button are read anew.
    routesShown_.reset();
    render();
    if (state_->failure()) spawn(state_->refreshAccess(), "refreshing the access");
  });
  // Builds the first tree at once, before start(), so that changes the state reports from then on
  // find widgets to update.
  render();
  state_->start();
}

AutoHome::~AutoHome() {
  // Connections go before dispose(), so nothing the state signals while it shuts down can reach
  // this half-destroyed widget. The two idle handlers also hold this and could otherwise run after
  // it is gone.
  changed_.disconnect();
  snacked_.disconnect();
  traffic_.disconnect();
  textScale_.disconnect();
  renderIdle_.disconnect();
  rebuildIdle_.disconnect();
  state_->dispose();
}

double AutoHome::textScale() const {
  // Zero or a negative value in the options means that the desktop's scale is used, read afresh at
  // each call.
  return options_.textScale > 0 ? options_.textScale : desktopTextScale();
}

// Gathers what decides which widgets exist. Two equal shapes can share one tree, with the
// differences handled by the update methods; anything that changes what the build methods create
// has to be part of the Shape, or the old tree stays.
AutoHome::Shape AutoHome::shapeNow() const {
  const AutoHomeState& s = *state_;
  Shape shape;
  shape.simple = s.simpleLayout();
  shape.compact = compact_;
  shape.containers = s.containers() != nullptr;
  // The stored advanced mode is not enough by itself: the simple layout overrides it, and without
  // containers there are no routes to offer.
  shape.advanced = !shape.simple && s.advancedMode() && s.containers() != nullptr;
  if (shape.advanced) {
    // Until the area below the toggle has been allocated, its height is estimated as the window's
    // less 160, for example 440 for a height of 600. The measured height replaces the estimate
    // later and may change the shape. sizeButton() uses the same allowance.
    const double available = restHeight_ > 0 ? restHeight_ : std::max(0, height_ - 160);
    shape.controlsCompact = hl::controlsCompact(available, compact_);
  }
  return shape;
}

void AutoHome::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Overlay::on_size_allocate(allocation);
  const int w = allocation.get_width(), h = allocation.get_height();
  // GTK may allocate again with the same size, also after changes that a render made itself.
  // Stopping here keeps render and allocation from setting each other off without end.
  if (w == width_ && h == height_) return;
  width_ = w;
  height_ = h;
  // The layout follows the size; widgets are not rebuilt inside an allocation.
  scheduleRender();
}

// Merges requests: however many arrive before the idle turn, one render follows. Used by callers
// inside an allocation or a settings signal, while state changes call render() directly.
void AutoHome::scheduleRender() {
  if (renderIdle_.connected()) return;
  renderIdle_ = Glib::signal_idle().connect([this] {
    // Disconnected before render() so that connected() is already false while it runs; a size
    // change caused by this render can then schedule the next one.
    renderIdle_.disconnect();
    render();
    return false;
  });
}

// Brings the whole screen up to date with the state and may be called at any time, as the update
// methods set values again without harm. The first call builds the tree on the spot. When a later
// call finds another shape, it leaves the rebuild to an idle turn and still updates the old tree,
// which stays visible until then.
void AutoHome::render() {
  // Must come before shapeNow(), which copies compact_ into the shape. Before the first allocation
  // there is no size to judge, so compact_ keeps the value it has.
  if (width_ > 0 && height_ > 0) compact_ = hl::isCompact(width_, height_, textScale());
  const Shape shape = shapeNow();
  if (!shape_) {
    rebuild(shape);
  } else if (!(shape == *shape_) && !rebuildIdle_.connected()) {
    // A rebuild may come from a press inside the tree that goes: never under its feet.
    rebuildIdle_ = Glib::signal_idle().connect([this] {
      rebuildIdle_.disconnect();
      // The shape is worked out again, since the state may have moved on while the idle was
      // waiting. If the user switched to advanced and straight back, the two shapes are equal and
      // the tree stays.
      const Shape next = shapeNow();
      if (!(next == *shape_)) rebuild(next);
      // Fills the new tree with current values. The built shape now equals the wanted one, so this
      // call does not ask for another rebuild unless something changed in between.
      render();
      return false;
    });
  }

  const AutoHomeState& s = *state_;
  // The simple layout has no scaffold, so its pointer is null there.
  if (scaffold_) scaffold_->setVpnStatus(hl::statusName(s.status()));
  if (button_) {
    button_->setStatus(s.status());
    hl::ButtonInputs in{s.status(), s.busy(), s.leaving()};
    // The rule follows the layout that is built, not the one the state may already want, because
    // the button on screen still belongs to the old tree until the idle rebuild.
    const bool enabled = shape_->simple ? hl::connectEnabledSimple(in) : hl::connectEnabledFull(in);
    if (enabled) {
      button_->setAction([this] { pressConnect(); });
    } else {
      // Taking the action away is how the button is disabled; pressConnect() itself does not test
      // whether a press is allowed.
      button_->setAction(nullptr);
    }
  }
  sizeButton();
  updateStatusLine();
  updateActions();
  updateTerm();
  updateRouteLabel();
  updateRoutes();
  // The button is built with empty actions, and the real ones are given here, so they follow the
  // current layout choice.
  if (account_) {
    AccountActions actions;
    actions.deleteAccount = options_.deleteAccount;
    actions.simpleLayout = s.simpleLayout();
    // Holds the state weakly so that an action kept by the account button neither extends the
    // state's life nor acts on one that is gone or no longer mounted.
    std::weak_ptr<AutoHomeState> weak = state_;
    actions.setSimpleLayout = [weak](bool on) {
      if (auto st = weak.lock(); st && st->mounted()) st->setGrannyMode(on);
    };
    account_->setActions(std::move(actions));
  }
  if (signOut_) {
    signOut_->set_sensitive(!s.leaving());
    // Set by hand and not through Relabel, because the text depends on whether a sign-out is
    // running. A change of language still reaches it, as that ends in render().
    signOutText_->set_text(s.leaving() ? tr("Выходим…", "Signing out…", "正在退出…")
                                       : tr("Выйти", "Sign out", "退出登录"));
  }
  if (toggle_) {
    toggle_->set_sensitive(!s.leaving());
    // The face names the mode a press leads to, not the present one: in advanced mode the button
    // reads "Auto".
    toggleFace_->set_visible_child(s.advancedMode() ? "auto" : "advanced");
    // Named after the face it shows: the hidden face's label would otherwise name it.
    if (auto accessible = toggle_->get_accessible()) {
      accessible->set_name(s.advancedMode() ? tr("Авто", "Auto", "自动")
                                            : tr("Расширенный", "Advanced", "高级"));
    }
  }
  // A control that went with this change hands the focus on to the one in its place.
  focus_keeper::settle(*this);
}

void AutoHome::pressConnect() {
  const AutoHomeState& s = *state_;
  // In the simple layout the button is also the way to cancel a connect.
  const bool cancel = shape_ && shape_->simple && s.status() == AutoStatus::connecting;
  spawn(state_->toggle(cancel), "connecting or disconnecting");
}

// Forgets every pointer into the tree that was just destroyed; a pointer left out here would
// dangle and pass the null checks of the update methods. A new widget member set by a build method
// belongs in this list.
void AutoHome::clearRefs() {
  scaffold_ = nullptr;
  button_ = nullptr;
  statusEntrance_ = nullptr;
  statusLine_ = nullptr;
  dot_ = nullptr;
  statusText_ = nullptr;
  failureText_ = nullptr;
  actionArea_ = nullptr;
  actionEntrance_ = nullptr;
  actionRow_ = nullptr;
  cancel_ = retry_ = support_ = copy_ = nullptr;
  routeLine_ = nullptr;
  routeLabel_ = nullptr;
  termBlock_ = nullptr;
  term_ = nullptr;
  renew_ = nullptr;
  telegram_ = nullptr;
  account_ = nullptr;
  signOut_ = nullptr;
  signOutText_ = nullptr;
  toggle_ = nullptr;
  toggleFace_ = nullptr;
  rest_ = nullptr;
  badge_ = nullptr;
  routeScroll_ = nullptr;
  routeList_ = nullptr;
  tiles_.clear();
  emptyText_ = nullptr;
  checkAgain_ = nullptr;
  // Empty keys also tell the update methods that nothing has been shown yet: the status and the
  // actions then appear without replaying their entrance, and the route list is filled even if its
  // content is the same as before.
  statusShown_.reset();
  actionsShown_.reset();
  routesShown_.reset();
  containerShown_.reset();
}

// Replaces the tree in a fixed order: the old one is destroyed, the pointers into it are cleared,
// and then the build methods set them anew. Clearing after building would wipe the new pointers.
// The caller must not be inside a handler of a widget in the old tree.
void AutoHome::rebuild(const Shape& shape) {
  if (body_) {
    // Destroyed, not only removed: a removed managed widget would stay alive.
    delete body_;
    body_ = nullptr;
  }
  clearRefs();
  shape_ = shape;
  body_ = shape.simple ? buildSimple() : buildFull(shape);
  add(*body_);
  // Reveals the whole tree apart from widgets marked with no_show_all. Those are left to the
  // update methods, which run right after in render().
  body_->show_all();
}

// --- the simple layout ---

Gtk::Widget* AutoHome::buildSimple() {
  auto* page = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);

  auto* top = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
  account_ = Gtk::make_managed<AccountButton>(AccountActions{});
  account_->set_halign(Gtk::ALIGN_END);
  top->pack_end(*account_, Gtk::PACK_SHRINK);
  top->set_margin_start(12);
  top->set_margin_end(12);
  top->set_margin_top(12);
  // The account button sits outside the scrolling column, so it stays in reach when a short window
  // makes the rest scroll.
  page->pack_start(*top, Gtk::PACK_SHRINK);

  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  column->set_valign(Gtk::ALIGN_CENTER);
  column->set_margin_start(12);
  column->set_margin_end(12);
  column->set_margin_top(12);
  column->set_margin_bottom(12);

  button_ = Gtk::make_managed<NeonConnectButton>(state_->status(), nullptr, options_.button);
  auto* buttonBox = Gtk::make_managed<Gtk::Box>();
  buttonBox->set_halign(Gtk::ALIGN_CENTER);
  buttonBox->pack_start(*button_, Gtk::PACK_SHRINK);
  column->pack_start(*buttonBox, Gtk::PACK_SHRINK);
  column->pack_start(*buildStatusLine(), Gtk::PACK_SHRINK);

  failureText_ = wrappedLabel("vesk-home-failure");
  failureText_->set_name("home-failure");
  // Keeps the tree's show_all from revealing an empty failure line; updateStatusLine() shows it
  // when there is a failure.
  failureText_->set_no_show_all(true);
  column->pack_start(*failureText_, Gtk::PACK_SHRINK);

  termBlock_ = buildTerm();
  // Shown and hidden by the term alone; the page's show_all leaves it as it is.
  termBlock_->show_all();
  termBlock_->set_no_show_all(true);
  column->pack_start(*termBlock_, Gtk::PACK_SHRINK);

  auto* scroll = scrollingPage(*column);
  scroll->set_vexpand(true);
  page->pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);

  auto* stars = Gtk::make_managed<CosmicBackground>(*page, kSimpleStars);
  stars->set_name("home-simple");
  // The page's colours for the texts; its opaque background would cover the stars, and the
  // starfield draws none.
  stars->get_style_context()->add_class("vesk-page");
  return stars;
}

// --- the full layout ---

Gtk::Widget* AutoHome::buildHeader() {
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  header->set_name("home-header");
  account_ = Gtk::make_managed<AccountButton>(AccountActions{});
  header->pack_start(*account_, Gtk::PACK_SHRINK);
  if (options_.notificationsButton) {
    // The callback may return null, in which case the header has no bell.
    if (Gtk::Widget* bell = options_.notificationsButton())
      header->pack_start(*bell, Gtk::PACK_SHRINK);
  }
  signOut_ = textButton("sign-out", IconArt::logOut, &signOutText_);
  signOut_->signal_clicked().connect([this] { spawn(state_->signOut(), "signing out"); });
  header->pack_start(*signOut_, Gtk::PACK_SHRINK);
  return header;
}

Gtk::Widget* AutoHome::buildFull(const Shape& shape) {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  column->set_name("home-body");

  // The toggle exists only in a shape with containers, so its later appearance or loss goes
  // through a rebuild.
  if (shape.containers) {
    toggle_ = Gtk::make_managed<Gtk::Button>();
    toggle_->set_name("advance-mode-toggle");
    toggle_->get_style_context()->add_class("vesk-advance-toggle");
    toggleFace_ = Gtk::make_managed<Gtk::Stack>();
    // Both faces share the widest one's size, so the button keeps one width.
    toggleFace_->set_homogeneous(true);
    auto face = [](IconArt icon, TextFn text) {
      auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
      row->set_halign(Gtk::ALIGN_CENTER);
      auto* image = symbol(icon);
      auto* label = Gtk::make_managed<Gtk::Label>();
      Relabel::label(*label, std::move(text));
      row->pack_start(*image, Gtk::PACK_SHRINK);
      row->pack_start(*label, Gtk::PACK_SHRINK);
      return row;
    };
    toggleFace_->add(*face(IconArt::tune, [] { return tr("Расширенный", "Advanced", "高级"); }),
                     "advanced");
    toggleFace_->add(*face(IconArt::back, [] { return tr("Авто", "Auto", "自动"); }), "auto");
    toggle_->add(*toggleFace_);
    styleOutlined(*toggle_);
    toggle_->set_halign(Gtk::ALIGN_CENTER);
    toggle_->set_margin_start(16);
    toggle_->set_margin_end(16);
    toggle_->set_margin_top(8);
    toggle_->set_margin_bottom(4);
    toggle_->signal_clicked().connect([this] {
      // The new mode is read from the state at the time of the press. Setting it comes first and
      // may change the screen; the poll then fetches routes just when advanced mode was turned on
      // and the state is still mounted.
      const bool on = !state_->advancedMode();
      state_->setAdvancedMode(on);
      if (on && state_->mounted())
        spawn(state_->pollContainer(true), "polling the route container");
    });
    column->pack_start(*toggle_, Gtk::PACK_SHRINK);
  }

  Gtk::Widget* rest;
  // The advanced page holds the controls and the route panel and scrolls inside the panel alone.
  // The other page has the term and the Telegram buttons and scrolls as a whole, so term_ and
  // telegram_ are null in advanced mode, as routeList_ is outside it.
  if (shape.advanced) {
    auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
    inner->set_margin_start(16);
    inner->set_margin_top(4);
    inner->set_margin_end(16);
    inner->set_margin_bottom(8);
    inner->pack_start(*buildControls(shape), Gtk::PACK_SHRINK);
    inner->pack_start(*gap(8), Gtk::PACK_SHRINK);
    inner->pack_start(*buildRoutePanel(), Gtk::PACK_EXPAND_WIDGET);
    rest = Gtk::make_managed<MaxWidth>(*inner, kAdvancedMaxWidth);
  } else {
    auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
    inner->set_valign(Gtk::ALIGN_CENTER);
    const int side = shape.compact ? 12 : 24, top = shape.compact ? 6 : 24;
    inner->set_margin_start(side);
    inner->set_margin_end(side);
    inner->set_margin_top(top);
    inner->set_margin_bottom(top);
    inner->pack_start(*buildControls(shape), Gtk::PACK_SHRINK);
    termBlock_ = buildTerm();
    inner->pack_start(*termBlock_, Gtk::PACK_SHRINK);
    inner->pack_start(*gap(shape.compact ? 8 : 22), Gtk::PACK_SHRINK);
    telegram_ = Gtk::make_managed<TelegramButtons>(
        options_.telegramOpener ? options_.telegramOpener : LinkOpener(openLinkOutside));
    inner->pack_start(*telegram_, Gtk::PACK_SHRINK);
    rest = scrollingPage(*inner);
  }
  rest->set_vexpand(true);
  rest_ = rest;
  rest->signal_size_allocate().connect([this](Gtk::Allocation& a) {
    // Only a new height matters here, since it decides between wide and narrow controls and sets
    // the size of the button. The comparison also ends the cycle in which a render resizes the
    // content and brings a new allocation.
    if (a.get_height() == restHeight_) return;
    restHeight_ = a.get_height();
    scheduleRender();
  });
  column->pack_start(*rest, Gtk::PACK_EXPAND_WIDGET);

  auto* flags = Gtk::make_managed<LanguageFlags>(*options_.lang);
  scaffold_ = Gtk::make_managed<AutoScaffold>(
      *column, std::string("home"), hl::statusName(state_->status()), buildHeader(), flags);
  return scaffold_;
}

Gtk::Widget* AutoHome::buildControls(const Shape& shape) {
  button_ = Gtk::make_managed<NeonConnectButton>(state_->status(), nullptr, options_.button);
  // Disabled while a connect runs: "Cancel connection" is then the control in its place.
  focus_keeper::setSuccessors(*button_, {"cancel-connection", "try-again"});
  // In this variant no route line is made, so routeLabel_ stays null and updateRouteLabel() does
  // nothing. actionArea_ is set instead, which tells updateActions() to switch the stack rather
  // than hide the row.
  const bool narrow = shape.advanced && shape.controlsCompact;
  if (narrow) {
    // The button beside one 48-pixel area: the action row when something needs doing, else
    // the status line.
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
    row->pack_start(*button_, Gtk::PACK_SHRINK);
    actionArea_ = Gtk::make_managed<Gtk::Stack>();
    actionArea_->set_size_request(-1, kActionRowHeight);
    actionArea_->set_valign(Gtk::ALIGN_CENTER);
    actionArea_->add(*buildStatusLine(), "status");
    actionArea_->add(*buildActionRow(), "actions");
    row->pack_start(*actionArea_, Gtk::PACK_EXPAND_WIDGET);
    auto* limited = Gtk::make_managed<MaxWidth>(*row, kNarrowControlsWidth);
    limited->set_halign(Gtk::ALIGN_CENTER);
    return limited;
  }
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  column->pack_start(*gap(shape.advanced ? 5 : 12), Gtk::PACK_SHRINK);
  auto* buttonBox = Gtk::make_managed<Gtk::Box>();
  buttonBox->set_halign(Gtk::ALIGN_CENTER);
  buttonBox->pack_start(*button_, Gtk::PACK_SHRINK);
  column->pack_start(*buttonBox, Gtk::PACK_SHRINK);
  column->pack_start(*buildStatusLine(), Gtk::PACK_SHRINK);
  column->pack_start(*gap(5), Gtk::PACK_SHRINK);
  auto* line = Gtk::make_managed<Gtk::Box>();
  // The line keeps its height while the label has no route, so the action row beneath does not
  // jump when a connection comes up.
  line->set_size_request(-1, kRouteLineHeight);
  routeLabel_ = Gtk::make_managed<ConnectedRouteLabel>();
  routeLabel_->set_name("connected-route");
  routeLabel_->set_halign(Gtk::ALIGN_CENTER);
  line->pack_start(*routeLabel_, Gtk::PACK_EXPAND_WIDGET);
  routeLine_ = line;
  column->pack_start(*line, Gtk::PACK_SHRINK);
  column->pack_start(*buildActionRow(), Gtk::PACK_SHRINK);
  return column;
}

Gtk::Widget* AutoHome::buildStatusLine() {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  row->set_halign(Gtk::ALIGN_CENTER);
  row->set_valign(Gtk::ALIGN_CENTER);
  dot_ = Gtk::make_managed<Gtk::DrawingArea>();
  dot_->set_size_request(7, 7);
  dot_->set_valign(Gtk::ALIGN_CENTER);
  // The dot is shown and hidden by updateStatusLine(), which takes it away while a failure stands
  // in place of the status.
  dot_->set_no_show_all(true);
  dot_->signal_draw().connect([this](const Cairo::RefPtr<Cairo::Context>& cr) {
    // The state is read at drawing time, so the colour needs no copy of the status, but a change
    // shows only after a redraw is queued, as updateStatusLine() does.
    const bool on = state_->status() == AutoStatus::connected;
    // Centre and radius of 3.5 fill the requested 7 by 7 pixels exactly.
    cr->arc(3.5, 3.5, 3.5, 0, 2 * M_PI);
    if (on) {
      cr->set_source_rgb(0x4C / 255.0, 0xD9 / 255.0, 0x7B / 255.0);
    } else {
      cr->set_source_rgb(0x8A / 255.0, 0x8C / 255.0, 0xA8 / 255.0);
    }
    cr->fill();
    return true;
  });
  statusText_ = Gtk::make_managed<Gtk::Label>();
  statusText_->set_name("home-status");
  statusText_->get_style_context()->add_class("vesk-home-status");
  statusText_->set_line_wrap(true);
  statusText_->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  // The limit of two lines takes effect because the label both wraps and ellipsizes; with either
  // one off, GTK would ignore it.
  statusText_->set_lines(2);
  statusText_->set_ellipsize(Pango::ELLIPSIZE_END);
  statusText_->set_justify(Gtk::JUSTIFY_CENTER);
  statusText_->set_max_width_chars(30);
  // Screen readers announce a new status as it comes.
  if (auto accessible = statusText_->get_accessible()) accessible->set_role(Atk::ROLE_STATUSBAR);
  row->pack_start(*dot_, Gtk::PACK_SHRINK);
  row->pack_start(*statusText_, Gtk::PACK_SHRINK);
  auto* box = Gtk::make_managed<Gtk::Box>();
  // The height is reserved from the text scale, so a status that wraps to a second line need not
  // push the controls below it.
  box->set_size_request(-1, hl::statusLineHeight(textScale()));
  box->pack_start(*row, Gtk::PACK_EXPAND_WIDGET);
  statusEntrance_ = Gtk::make_managed<MotionEntrance>(*box, kEntranceRise);
  statusLine_ = statusEntrance_;
  return statusEntrance_;
}

// Creates all four buttons once; updateActions() then decides which of them can be seen. Showing
// and hiding instead of creating keeps focus and handlers in place while the state changes.
Gtk::Widget* AutoHome::buildActionRow() {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  row->set_halign(Gtk::ALIGN_CENTER);
  row->set_size_request(-1, kActionRowHeight);
  // Reused as the out parameter for both text buttons; each label is handed to Relabel before the
  // next call overwrites the pointer.
  Gtk::Label* text = nullptr;
  cancel_ = textButton("cancel-connection", std::nullopt, &text);
  Relabel::label(*text, [] { return tr("Отменить подключение", "Cancel connection", "取消连接"); });
  cancel_->signal_clicked().connect(
      [this] { spawn(state_->toggle(true), "cancelling the connection"); });
  retry_ = textButton("try-again", std::nullopt, &text);
  Relabel::label(*text, [] { return tr("Повторить", "Try again", "重试"); });
  retry_->signal_clicked().connect([this] { spawn(state_->toggle(), "retrying the connection"); });
  support_ = iconButton("support-contact", IconArt::mail,
                        [] { return tr("Связь с поддержкой", "Support contact", "联系支持"); });
  support_->signal_clicked().connect([this] { showSupportContact(); });
  copy_ = iconButton("copy-error-code", IconArt::copy, [] {
    return tr("Скопировать код ошибки", "Copy error code", "复制错误代码");
  });
  copy_->signal_clicked().connect([this] {
    // Looked up again at the press, since the failure may have gone or changed since the button
    // was shown. Without a code nothing is copied.
    const auto& failure = state_->failure();
    if (failure && failure->code) copyFailureCode(*failure->code);
  });
  // When they go, the connect button takes their place.
  for (Gtk::Button* b : {cancel_, retry_, support_, copy_}) {
    focus_keeper::setSuccessors(*b, {"connect-button"});
  }
  for (Gtk::Button* b : {cancel_, retry_, support_, copy_}) {
    b->set_no_show_all(true);
    // The tree's show_all passes by buttons marked with no_show_all, and their contents with them,
    // so the contents are shown here. Otherwise set_visible would later reveal an empty button.
    b->get_child()->show_all();
    b->set_valign(Gtk::ALIGN_CENTER);
    row->pack_start(*b, Gtk::PACK_SHRINK);
  }
  actionEntrance_ = Gtk::make_managed<MotionEntrance>(*row, kEntranceRise);
  actionRow_ = actionEntrance_;
  return actionEntrance_;
}

Gtk::Widget* AutoHome::buildTerm() {
  auto* block = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  term_ = wrappedLabel("vesk-home-term");
  term_->set_name("home-term");
  block->pack_start(*Gtk::make_managed<MotionSize>(*term_, 0.5f, 0.0f), Gtk::PACK_SHRINK);
  block->pack_start(*gap(10), Gtk::PACK_SHRINK);
  // The press handler keeps the state weakly and takes it strongly just for the call, so the
  // button does not prolong its life.
  std::weak_ptr<AutoHomeState> weak = state_;
  renew_ = Gtk::make_managed<TelegramTariffsButton>(
      [weak] {
        if (auto s = weak.lock(); s && s->mounted())
          spawn(s->renewSubscription(), "renewing the subscription");
      },
      state_->endsSoon());
  block->pack_start(*renew_, Gtk::PACK_SHRINK);
  return block;
}

Gtk::Widget* AutoHome::buildRoutePanel() {
  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  card->set_name("advance-routes");
  card->get_style_context()->add_class("vesk-route-card");
  auto* badgeRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  badgeRow->set_name("advance-network-badge");
  badgeRow->get_style_context()->add_class("vesk-network-badge");
  auto* wifi = symbol(IconArt::wifi);
  wifi->set_name("advance-network-wifi");
  // Visible on Wi-Fi alone: updateRoutes() finds this picture by its name among the children of
  // badge_'s parent. Renaming it, or wrapping either widget in another box, would break that
  // lookup without an error.
  wifi->set_no_show_all(true);
  badge_ = Gtk::make_managed<Gtk::Label>();
  badge_->set_ellipsize(Pango::ELLIPSIZE_END);
  badge_->set_single_line_mode(true);
  badge_->set_xalign(0);
  badgeRow->pack_start(*wifi, Gtk::PACK_SHRINK);
  badgeRow->pack_start(*badge_, Gtk::PACK_EXPAND_WIDGET);
  card->pack_start(*badgeRow, Gtk::PACK_SHRINK);

  routeScroll_ = Gtk::make_managed<Gtk::ScrolledWindow>();
  // Always scrollable, so a long list never grows the page.
  routeScroll_->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_ALWAYS);
  routeList_ = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  routeScroll_->add(*routeList_);
  routeScroll_->set_vexpand(true);
  card->pack_start(*routeScroll_, Gtk::PACK_EXPAND_WIDGET);
  return card;
}

// --- updates in place ---

void AutoHome::updateStatusLine() {
  // A null statusText_ stands for the whole status line, as dot_ and statusText_ are created
  // together.
  if (!statusText_) return;
  const AutoHomeState& s = *state_;
  const std::string status = hl::statusText(s.status(), s.gettingSettings());
  const auto& failure = s.failure();
  const bool simple = shape_ && shape_->simple;
  const std::string message = failure ? failure->message() : std::string();
  // The full layout shows a failure in place of the status; the simple one keeps the status.
  const bool showsFailure = failure && !simple;
  statusText_->set_text(showsFailure ? message : status);
  dot_->set_visible(!showsFailure);
  // A change from connecting to connected may leave the dot's visibility as it was, so the new
  // colour has to be asked for.
  dot_->queue_draw();
  auto pair = std::make_pair(status, message);
  // The entrance replays when the status or the failure message differs from what was last shown.
  // A render with the same pair leaves the line still, and so does the first one after a rebuild.
  if (statusShown_ && *statusShown_ != pair && statusEntrance_) statusEntrance_->restart();
  statusShown_ = pair;
  if (failureText_) {
    failureText_->set_text(message);
    failureText_->set_visible(simple && failure.has_value());
  }
}

void AutoHome::updateActions() {
  // The simple layout builds no action row, so there is nothing to update there.
  if (!actionRow_) return;
  const AutoHomeState& s = *state_;
  const auto& failure = s.failure();
  hl::ActionInputs in{s.status(), s.busy(), failure.has_value(), failure && failure->retry,
                      failure && failure->code};
  cancel_->set_visible(hl::showCancel(in));
  cancel_->set_sensitive(!s.leaving());
  retry_->set_visible(hl::showTryAgain(in));
  support_->set_visible(hl::showSupportContact(in));
  copy_->set_visible(hl::showCopyCode(in));
  const bool advanced = shape_ && shape_->advanced;
  if (actionArea_) {
    // With the narrow controls the stack shows either the status or the buttons. In the other full
    // layouts the row itself is shown or left out, depending on the actions, the compact size and
    // the advanced mode.
    actionArea_->set_visible_child(hl::actionAreaShowsActions(in) ? "actions" : "status");
  } else {
    actionRow_->set_visible(!hl::actionRowLeftOut(in, compact_, advanced));
  }
  // Sums up what the row offers. Going from a failure that can be retried with code "E1" to a
  // running connect turns (false, true, "E1") into, say, (true, false, ""), and the differing key
  // replays the entrance.
  auto key = std::make_tuple(s.status() == AutoStatus::connecting, in.retry,
                             failure && failure->code ? *failure->code : std::string());
  if (actionsShown_ && *actionsShown_ != key && actionEntrance_) actionEntrance_->restart();
  actionsShown_ = key;
}

void AutoHome::updateTerm() {
  if (!term_) return;
  const AutoHomeState& s = *state_;
  term_->set_text(s.termLabel());
  renew_->setHighlighted(s.endsSoon());
  // Only the simple layout hides the term, leaving it out unless the rule calls for it. In the
  // full layout the block stays visible and just its text and highlight change.
  if (shape_ && shape_->simple) {
    termBlock_->set_visible(
        hl::simpleShowsTerm(s.endsSoon(), s.termFallback() == TermFallback::inactive));
  }
}

void AutoHome::updateRouteLabel() {
  // Checked first because both a render and each traffic update end up here, whichever layout is
  // built. routeLine_ is created together with the label, so one test covers both.
  if (!routeLabel_) return;
  const AutoHomeState& s = *state_;
  const bool connected = s.status() == AutoStatus::connected;
  routeLine_->set_visible(true);
  if (!connected) {
    routeLabel_->setRoute({});
    return;
  }
  const TrafficView& view = s.trafficView();
  std::optional<ContainerRoute> manual;
  if (const auto& c = s.containerConnection()) manual = c->selectedRoute;
  ConnectedRoute route;
  const std::optional<RouteDisplay>& display = view.route;
  // A route chosen by hand comes first and the one reported with the traffic fills the gaps. If
  // the chosen route has no country code and the traffic reports "DE", the label gets "DE", while
  // the technology is still that of the chosen route.
  route.countryCode = manual && manual->countryCode() ? manual->countryCode()
                      : display                       ? display->countryCode
                                                      : std::nullopt;
  route.countryName = manual && manual->advancedCountry() ? manual->advancedCountry()
                      : display                           ? display->countryName
                                                          : std::nullopt;
  route.technology = manual    ? std::optional<std::string>(manual->technology())
                     : display ? display->technology
                               : std::nullopt;
  // A chosen route is a single one by definition of the choice, so the hint about several routes
  // is dropped for it.
  route.severalRoutes = !manual && view.severalRoutes;
  routeLabel_->setRoute(std::move(route));
}

// Refreshes the network badge on every call but rebuilds the tiles only when a key made of their
// inputs changes. Rebuilding each time would throw away focus and restart the spinner on every
// render.
void AutoHome::updateRoutes() {
  if (!routeList_) return;
  const AutoHomeState& s = *state_;
  const auto& containers = s.containers();
  if (!containers) return;
  const auto transport = containers->transport();
  badge_->set_text(hl::networkBadgeText(transport));
  if (auto* row = dynamic_cast<Gtk::Box*>(badge_->get_parent())) {
    const bool wifi = transport == std::string("wifi");
    auto style = row->get_style_context();
    if (wifi) {
      style->add_class("vesk-wifi");
    } else {
      style->remove_class("vesk-wifi");
    }
    for (Gtk::Widget* child : row->get_children()) {
      if (child->get_name() == "advance-network-wifi") child->set_visible(wifi);
    }
  }

  const auto snapshot = containers->snapshot();
  const uint64_t generation = containers->generation();
  std::vector<ContainerRoute> routes =
      snapshot ? snapshot->advancedRoutes() : std::vector<ContainerRoute>{};
  // The selection to show: the switch under way, else the route in use, else the choice.
  std::optional<ContainerRoute> shown;
  bool switching = false;
  // A pending switch counts only for the present network generation; one begun on an earlier
  // network is ignored, and the branches below decide. If connected on another generation, no
  // route is marked at all.
  if (const auto& pending = s.pendingRouteSwitch(); pending && pending->first == generation) {
    shown = pending->second;
    switching = true;
  } else if (s.status() == AutoStatus::connected) {
    if (const auto& c = s.containerConnection(); c && c->networkGeneration == generation) {
      shown = c->selectedRoute;
    }
  } else {
    shown = containers->advancedSelection();
  }
  const bool taps = hl::routeTapsEnabled(s.busy(), snapshot && snapshot->fresh(), s.status());

  std::vector<std::string> countries;
  // One entry per route, in the same order and with an empty string for a missing country, because
  // the tiles below read names[i] for routes[i].
  for (const auto& route : routes) countries.push_back(route.advancedCountry().value_or(""));
  const std::vector<std::string> names = hl::routeNames(countries);

  // Container "c1" at revision "r7", generation 3, taps allowed, no switch, selected route "de" of
  // generation "2", supported value 1, no failed refresh and one route named Germany give
  // "c1/r7|3|t-|de2|1-|Germany". Anything new that a tile or the empty text shows must enter this
  // key, or its changes will not appear.
  std::string key = snapshot ? snapshot->containerId() + "/" + snapshot->revision() : "none";
  key += "|" + std::to_string(generation) + "|" + (taps ? "t" : "-") + (switching ? "s" : "-");
  key += "|" + (shown ? shown->routeId() + shown->generation() : std::string());
  key += "|" + std::to_string(static_cast<int>(containers->supported()));
  key += containers->lastRefreshFailed() ? "f" : "-";
  for (const auto& name : names) key += "|" + name;
  if (routesShown_ == key) return;
  routesShown_ = key;

  const std::string containerId = snapshot ? snapshot->containerId() : "no-container";
  // The scroll position is kept when the same container brings a new revision, so the list does
  // not jump while the user reads it.
  if (containerShown_ != containerId) {
    // A new container starts at the top.
    routeScroll_->get_vadjustment()->set_value(0);
    containerShown_ = containerId;
  }
  for (Gtk::Widget* child : routeList_->get_children()) delete child;
  // The stored pointers referred to the children just destroyed, so they are dropped at once.
  tiles_.clear();
  emptyText_ = nullptr;
  checkAgain_ = nullptr;

  if (routes.empty()) {
    auto* empty = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
    empty->set_valign(Gtk::ALIGN_CENTER);
    empty->set_vexpand(true);
    empty->set_margin_start(16);
    empty->set_margin_end(16);
    empty->set_margin_top(16);
    empty->set_margin_bottom(16);
    emptyText_ = wrappedLabel("vesk-muted");
    emptyText_->set_name("advance-routes-empty");
    emptyText_->set_text(hl::emptyRoutesText(containers->supported(),
                                             containers->lastRefreshFailed(), snapshot != nullptr));
    Gtk::Label* text = nullptr;
    checkAgain_ = textButton("advance-check-again", std::nullopt, &text);
    // Plain text is enough here: a change of language resets the key, and this button is then
    // created again.
    text->set_text(tr("Проверить снова", "Check again", "重新检查"));
    checkAgain_->set_halign(Gtk::ALIGN_CENTER);
    checkAgain_->signal_clicked().connect(
        [this] { spawn(state_->pollContainer(true), "polling the route container"); });
    empty->pack_start(*emptyText_, Gtk::PACK_SHRINK);
    empty->pack_start(*checkAgain_, Gtk::PACK_SHRINK);
    routeList_->pack_start(*empty, Gtk::PACK_EXPAND_WIDGET);
    routeList_->show_all();
    return;
  }

  for (size_t i = 0; i < routes.size(); ++i) {
    // Copied into the click handler below, since the vector it refers to ends with this call.
    const ContainerRoute& route = routes[i];
    const bool selected = sameRoute(shown, route);
    auto* tile = Gtk::make_managed<Gtk::Button>();
    tile->set_name("route-" + route.routeId());
    tile->set_relief(Gtk::RELIEF_NONE);
    tile->get_style_context()->add_class("vesk-route-tile");
    if (selected) tile->get_style_context()->add_class("vesk-selected");
    styleFramed(*tile);
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
    row->pack_start(*routeFlag(route.countryCode()), Gtk::PACK_SHRINK);
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    auto* title = Gtk::make_managed<Gtk::Label>(names[i]);
    title->set_ellipsize(Pango::ELLIPSIZE_END);
    title->set_single_line_mode(true);
    title->set_xalign(0);
    title->get_style_context()->add_class("vesk-semibold");
    auto* subtitle = Gtk::make_managed<Gtk::Label>(route.technology());
    subtitle->set_xalign(0);
    subtitle->set_ellipsize(Pango::ELLIPSIZE_END);
    subtitle->get_style_context()->add_class("vesk-muted");
    subtitle->get_style_context()->add_class("vesk-small");
    texts->pack_start(*title, Gtk::PACK_SHRINK);
    texts->pack_start(*subtitle, Gtk::PACK_SHRINK);
    row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
    // The selected tile has one of two marks: a spinner while a switch to it is under way,
    // otherwise a check.
    if (selected && switching) {
      auto* spinner = Gtk::make_managed<Gtk::Spinner>();
      spinner->set_size_request(18, 18);
      spinner->start();
      Relabel::accessibleName(
          *spinner, [] { return tr("Переключаем сервер", "Switching server", "正在切换服务器"); });
      row->pack_end(*spinner, Gtk::PACK_SHRINK);
    } else if (selected) {
      auto* check = symbol(IconArt::check);
      check->get_style_context()->add_class("vesk-route-check");
      row->pack_end(*check, Gtk::PACK_SHRINK);
    }
    tile->add(*row);
    tile->set_sensitive(taps);
    std::weak_ptr<HomeContainers> weakContainers = containers;
    // The snapshot is present here: without one the route list is empty, and the method has
    // returned above.
    const std::string revision = snapshot->revision();
    // The press carries the generation and revision the tile was drawn from, so the state can tell
    // which list the user chose from. The containers are held weakly, and a press after they are
    // gone does nothing.
    tile->signal_clicked().connect([this, weakContainers, route, generation, revision] {
      auto c = weakContainers.lock();
      if (!c) return;
      spawn(state_->selectAdvancedRoute(c, route, generation, revision), "selecting a route");
    });
    routeList_->pack_start(*tile, Gtk::PACK_SHRINK);
    tiles_.emplace_back(title, tile);
  }
  routeList_->show_all();
}

void AutoHome::sizeButton() {
  // Until the first allocation there is no size to work from, and the button keeps the one it was
  // built with.
  if (!button_ || width_ <= 0 || height_ <= 0) return;
  int side;
  if (shape_->simple) {
    // Scaled down to fit: the status line and the term stay in view beneath it.
    side = std::min({hl::kButtonSize, width_ - 24 - 2 * 36, height_ - 280});
  } else if (shape_->advanced) {
    side = hl::advancedButtonSize(restHeight_ > 0 ? restHeight_ : height_ - 160);
  } else {
    side = hl::autoButtonSize(compact_, width_, height_);
  }
  // A lower bound of 48 keeps the button large enough to press: in the simple layout a height of
  // 300 would leave 20, and negative results are caught too.
  button_->setSize(std::max(48, side));
}

void AutoHome::copyFailureCode(const std::string& code) {
  // Only the code: a support request needs nothing else, and the message may be long.
  Gtk::Clipboard::get()->set_text(code);
  showSnackBar(*this, tr("Код ошибки скопирован", "Error code copied", "错误代码已复制"));
}

void AutoHome::showSupportContact() {
  // The cast fails when this widget is not inside a window; the dialog then opens without a
  // parent.
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  // Created with new and owned by nobody else, so the response handler has to free it. It is modal
  // but shown without a nested main loop, and this method returns while it is open.
  auto* dialog = new Gtk::Dialog(tr("Связь с поддержкой", "Support contact", "联系支持"), true);
  dialog->set_name("support-contact-dialog");
  if (window) dialog->set_transient_for(*window);
  auto* address = Gtk::make_managed<Gtk::Label>();
  address->set_text(std::string(deployment::kSupportEmail));
  address->set_selectable(true);
  address->set_margin_start(24);
  address->set_margin_end(24);
  address->set_margin_top(16);
  address->set_margin_bottom(16);
  dialog->get_content_area()->pack_start(*address, Gtk::PACK_SHRINK);
  auto* close = dialog->add_button(tr("Закрыть", "Close", "关闭"), Gtk::RESPONSE_CLOSE);
  close->set_name("support-contact-close");
  // Closing the dialog through the window manager also arrives as a response, so the Close button
  // and that way out share this cleanup.
  dialog->signal_response().connect([dialog](int) {
    // Freed once the present signal has returned.
    dialog->hide();
    Glib::signal_idle().connect_once([dialog] { delete dialog; });
  });
  dialog->show_all();
}

}  // namespace vesk
