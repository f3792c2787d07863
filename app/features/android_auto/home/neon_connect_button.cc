#include "features/android_auto/home/neon_connect_button.h"

#include <gtkmm.h>
#include <sigc++/adaptors/track_obj.h>

#include <algorithm>
#include <cmath>

#include "core/async/task.h"
#include "core/brand/icon_art.h"
#include "core/i18n/relabel.h"
#include "core/i18n/tr.h"
#include "core/theme/motion.h"
#include "core/theme/slow_frames.h"
#include "core/theme/theme.h"
#include "features/android_auto/connection/auto_vpn.h"
#include "features/android_auto/home/connect_button_painters.h"

namespace vesk {
namespace {

constexpr int64_t kConnectPressUs = 155'000;
constexpr double kConnectPressedScale = 0.96;

constexpr const char* kCss = "/app/veskdovi/style/connect_button.css";

void defaultHaptic(ConnectionHaptic cue) {
  // No receiver on this platform; the controller swallows the failure.
  spawn(autoVpnProvider().connectionHaptic(cue), "playing the connection haptic");
}

}  // namespace

NeonConnectButton::NeonConnectButton(std::optional<AutoStatus> status, std::function<void()> action)
    : NeonConnectButton(status, std::move(action), Options{}) {}

NeonConnectButton::NeonConnectButton(std::optional<AutoStatus> status, std::function<void()> action,
                                     Options options)
    : press_(1, kEaseOutCubic, kConnectPressUs) {
  addFeatureStyles(kCss);
  get_style_context()->add_class("vesk-connect-button");
  set_relief(Gtk::RELIEF_NONE);
  set_focus_on_click(false);
  set_name("connect-button");
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);

  ConnectButtonMotion::Ports ports;
  ports.action = std::move(action);
  ports.haptic = options.haptic ? std::move(options.haptic) : defaultHaptic;
  motion_ = std::make_unique<ConnectButtonMotion>(status, !animationsEnabled(this),
                                                  std::move(ports), now());

  // A mouse press is always a tap: only touch and stylus can hold.
  longPress_ = Gtk::GestureLongPress::create(*this);
  longPress_->set_touch_only(true);
  longPress_->set_propagation_phase(Gtk::PHASE_CAPTURE);
  conns_.push_back(longPress_->signal_begin().connect([this](GdkEventSequence*) { touchDown(); }));
  conns_.push_back(longPress_->signal_pressed().connect([this](double, double) {
    beginHold();
    if (motion_->holding()) {
      // The hold ran the action: the release that ends it is no tap.
      swallowClick_ = true;
      longPress_->set_state(Gtk::EVENT_SEQUENCE_CLAIMED);
    }
  }));
  conns_.push_back(longPress_->signal_cancelled().connect([this] { endHold(); }));
  conns_.push_back(longPress_->signal_end().connect([this](GdkEventSequence*) {
    endHold();
    // The button handles the same release after this recogniser; the mark ends after it.
    Glib::signal_idle().connect_once(sigc::track_obj([this] { swallowClick_ = false; }, *this));
  }));

  Lifecycle& lifecycle = options.lifecycle ? *options.lifecycle : appLifecycle();
  lifecycle_ = lifecycle.onStateChanged([this](AppState state) {
    if (state == AppState::kResumed) return;
    motion_->leaveResumed(now());
    changed();
  });

  conns_.push_back(signal_state_flags_changed().connect([this](Gtk::StateFlags) {
    bool pressed = (get_state_flags() & Gtk::STATE_FLAG_ACTIVE) != 0;
    bool animate = !motion_->reducedMotion() && get_mapped();
    press_.animateTo(pressed && animate ? kConnectPressedScale : 1.0, now(), animate);
    ensureTick();
    queue_draw();
  }));
  conns_.push_back(signal_screen_changed().connect([this](const Glib::RefPtr<Gdk::Screen>&) {
    motion_->setReducedMotion(!animationsEnabled(this), now());
    changed();
  }));
  if (auto settings = Gtk::Settings::get_default()) {
    animationsChanged_ =
        settings->property_gtk_enable_animations().signal_changed().connect([this] {
          motion_->setReducedMotion(!animationsEnabled(this), now());
          if (motion_->reducedMotion()) press_.animateTo(1, now(), false);
          changed();
        });
  }

  syncSensitiveAndToggle();
  Relabel::follow(*this, [this] { updateAccessible(); });
}

NeonConnectButton::~NeonConnectButton() {
  // The base destructor unparents the widget, which still emits signals: none may reach
  // the members that are already gone.
  for (auto& c : conns_) c.disconnect();
  animationsChanged_.disconnect();
  windowState_.disconnect();
  // A widget its container destroyed has no object left, and its ticks went with it.
  if (tick_ && gobj()) remove_tick_callback(tick_);
  slowFrames_.disconnect();
  motion_->dispose();
}

int64_t NeonConnectButton::now() const { return frameTimeOf(*this); }

void NeonConnectButton::setStatus(std::optional<AutoStatus> status) {
  if (status == motion_->status()) return;
  motion_->setStatus(status, now());
  syncSensitiveAndToggle();
  updateAccessible();
  changed();
}

void NeonConnectButton::setAction(std::function<void()> action) {
  motion_->setAction(std::move(action));
  syncSensitiveAndToggle();
}

void NeonConnectButton::syncSensitiveAndToggle() {
  set_sensitive(motion_->enabled());
  if (get_active() != motion_->connected()) {
    // Setting the toggle emits a click of its own; it must not reach the action.
    syncing_ = true;
    set_active(motion_->connected());
    syncing_ = false;
  }
}

void NeonConnectButton::updateAccessible() {
  auto accessible = get_accessible();
  if (!accessible) return;
  accessible->set_name(motion_->engaged()
                           ? tr("Выключить Vesk Dovi", "Turn Vesk Dovi off", "关闭 Vesk Dovi")
                           : tr("Включить Vesk Dovi", "Turn Vesk Dovi on", "开启 Vesk Dovi"));
}

void NeonConnectButton::on_clicked() {
  if (syncing_) {
    Gtk::ToggleButton::on_clicked();
    return;
  }
  if (swallowClick_) {
    swallowClick_ = false;
    return;
  }
  // The toggle only ever shows the status it is given, so the click stops here.
  motion_->press(now());
  changed();
}

void NeonConnectButton::touchDown() { motion_->touchDown(); }

void NeonConnectButton::beginHold() {
  motion_->beginHold(now());
  changed();
}

void NeonConnectButton::endHold() {
  motion_->endHold(now());
  changed();
}

CoronaFrame NeonConnectButton::frameNow() const { return motion_->frameAt(now()); }
double NeonConnectButton::sparkNow() const { return motion_->sparkAt(now()); }
double NeonConnectButton::pressScaleNow() const {
  return motion_->reducedMotion() ? 1.0 : press_.valueAt(now());
}

void NeonConnectButton::changed() {
  queue_draw();
  ensureTick();
}

bool NeonConnectButton::onScreen() const { return shownOnScreen(*this); }

void NeonConnectButton::ensureTick() {
  if (!onScreen()) return;
  const int64_t t = now();
  if (motion_->movingFastAt(t) || press_.runningAt(t)) {
    slowFrames_.disconnect();
    if (!tick_) {
      tick_ = add_tick_callback(sigc::mem_fun(*this, &NeonConnectButton::onTick));
    }
    return;
  }
  // A running tick hands over to the slow frames itself once the fast motions end.
  if (tick_) return;
  if (motion_->animatingAt(t)) {
    if (!slowFrames_.connected()) {
      slowFrames_ = SlowFrames::connect(sigc::mem_fun(*this, &NeonConnectButton::onSlowFrame));
    }
    return;
  }
  slowFrames_.disconnect();
  motion_->tick(t);
}

bool NeonConnectButton::onTick(const Glib::RefPtr<Gdk::FrameClock>& clock) {
  const int64_t at = clock->get_frame_time();
  motion_->tick(at);
  queue_draw();
  // Nothing is ticked while the window is hidden or minimised; showing it starts again.
  if (onScreen() && (motion_->movingFastAt(at) || press_.runningAt(at))) return true;
  tick_ = 0;
  // The layers kept for the fast motion's passing states are not drawn again; the steady state
  // keeps only what its next frame draws.
  dropKeptCoronaLayers();
  // Only the slow loop left, if anything: the slow frames take over.
  ensureTick();
  return false;
}

void NeonConnectButton::onSlowFrame() {
  if (!onScreen()) {
    slowFrames_.disconnect();
    return;
  }
  const int64_t t = now();
  motion_->tick(t);
  queue_draw();
  if (motion_->movingFastAt(t) || press_.runningAt(t) || !motion_->animatingAt(t)) {
    // Leaves the slow frames; the next step starts from the motion's state.
    slowFrames_.disconnect();
    Glib::signal_idle().connect_once(sigc::track_obj([this] { ensureTick(); }, *this));
  }
}

void NeonConnectButton::on_map() {
  Gtk::ToggleButton::on_map();
  windowState_.disconnect();
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) {
    windowState_ = window->signal_window_state_event().connect(
        [this](GdkEventWindowState*) {
          ensureTick();
          return false;
        },
        true);
  }
  motion_->setReducedMotion(!animationsEnabled(this), now());
  ensureTick();
}

void NeonConnectButton::on_unmap() {
  if (tick_) {
    remove_tick_callback(tick_);
    tick_ = 0;
  }
  slowFrames_.disconnect();
  Gtk::ToggleButton::on_unmap();
}

void NeonConnectButton::setSize(int pixels) {
  pixels = std::max(1, pixels);
  if (pixels == size_) return;
  size_ = pixels;
  queue_resize();
}

void NeonConnectButton::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = natural = size_;
}

void NeonConnectButton::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = natural = size_;
}

void NeonConnectButton::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::ToggleButton::on_size_allocate(allocation);
  // The corona reaches past the button on every side and is not clipped.
  const int overhang = static_cast<int>(
      std::ceil(kCoronaOverhang * std::min(allocation.get_width(), allocation.get_height()) /
                static_cast<double>(kSize)));
  Gtk::Allocation clip = allocation;
  clip.set_x(allocation.get_x() - overhang);
  clip.set_y(allocation.get_y() - overhang);
  clip.set_width(allocation.get_width() + 2 * overhang);
  clip.set_height(allocation.get_height() + 2 * overhang);
  set_clip(clip);
}

void NeonConnectButton::paintEmblem(const Cairo::RefPtr<Cairo::Context>& cr, double scale) {
  const int factor = std::max(1, get_scale_factor());
  if (!emblem_ || emblem_->get_width() != kEmblemSize * factor) {
    // Its own layer at the screen's pixel density: drawn once, then only scaled.
    emblem_ = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, kEmblemSize * factor,
                                          kEmblemSize * factor);
    auto ec = Cairo::Context::create(emblem_);
    ec->scale(factor, factor);
    ec->arc(kEmblemSize / 2.0, kEmblemSize / 2.0, kEmblemSize / 2.0, 0, 2 * M_PI);
    ec->clip();
    paintNeonMark(ec, kEmblemSize);
  }
  const double cx = kSize / 2.0, cy = kSize / 2.0;
  cr->save();
  cr->translate(cx, cy);
  cr->scale(scale / factor, scale / factor);
  cr->translate(-kEmblemSize * factor / 2.0, -kEmblemSize * factor / 2.0);
  auto pattern = Cairo::SurfacePattern::create(emblemOnServer_.on(cr->get_target(), emblem_));
  // The scale stays within a few per cent of 1, where bilinear filtering is exact enough.
  pattern->set_filter(Cairo::FILTER_GOOD);
  cr->set_source(pattern);
  cr->paint();
  cr->restore();
}

bool NeonConnectButton::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const int64_t t = now();
  const int aw = get_allocated_width(), ah = get_allocated_height();
  const CoronaFrame frame = motion_->frameAt(t);
  const double press = pressScaleNow();
  // Everything is laid out for the full size and scaled to the side the home gives.
  const double fit = std::min(aw, ah) / static_cast<double>(kSize);
  const int w = kSize, h = kSize;

  cr->save();
  cr->translate(aw / 2.0, ah / 2.0);
  cr->scale(press * fit, press * fit);
  cr->translate(-w / 2.0, -h / 2.0);

  // 1. The corona over the button and 48 px round it, straight onto the target: its painter
  // keeps the layers that stay the same from frame to frame.
  cr->save();
  cr->translate(-kCoronaOverhang, -kCoronaOverhang);
  paintSolarRim(cr, frame, w + 2 * kCoronaOverhang, h + 2 * kCoronaOverhang);
  cr->restore();

  // 2. The emblem, scaled about its centre.
  paintEmblem(cr, frame.scale);

  // 3. The lightning over the button's square.
  paintIgnitionArc(cr, motion_->sparkAt(t), w, h);

  // Keyboard focus: a ring just inside the emblem's edge.
  if (has_visible_focus()) {
    cr->arc(w / 2.0, h / 2.0, kEmblemSize / 2.0 - 1, 0, 2 * M_PI);
    cr->set_line_width(2);
    cr->set_source_rgb(0x9F / 255.0, 0xE0 / 255.0, 1.0);
    cr->stroke();
  }
  cr->restore();
  return true;
}

}  // namespace vesk
