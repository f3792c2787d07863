// The home screen's large round button that turns the VPN on and off. It keeps no VPN state:
// the home hands it the status and the press action (none disables it). Around the emblem a
// corona shows the status; a tap on a disconnected button shows the ignition at once; a long
// touch press runs the action at its start and glows from yellow to red while held.
#pragma once

#include <gtkmm/gesturelongpress.h>
#include <gtkmm/togglebutton.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/platform/lifecycle.h"
#include "core/theme/server_picture.h"
#include "core/theme/tween.h"
#include "features/android_auto/home/connect_button_motion.h"

namespace vesk {

class NeonConnectButton : public Gtk::ToggleButton {
 public:
  static constexpr int kSize = 264;
  static constexpr int kCoronaOverhang = 48;
  static constexpr int kEmblemSize = 200;

  struct Options {
    // Haptic cues; the app's VPN controller when unset.
    std::function<void(ConnectionHaptic)> haptic;
    // Where leaving the resumed state comes from; the app's lifecycle when unset.
    Lifecycle* lifecycle = nullptr;
  };

  NeonConnectButton(std::optional<AutoStatus> status, std::function<void()> action);
  NeonConnectButton(std::optional<AutoStatus> status, std::function<void()> action,
                    Options options);
  ~NeonConnectButton() override;

  void setStatus(std::optional<AutoStatus> status);
  void setAction(std::function<void()> action);
  // The button's side in logical pixels; everything in it is drawn scaled from the full size.
  void setSize(int pixels);
  int size() const { return size_; }

  const ConnectButtonMotion& motion() const { return *motion_; }
  CoronaFrame frameNow() const;
  double sparkNow() const;
  // The content's scale while pressed (1 with reduced motion).
  double pressScaleNow() const;
  // The long-press recogniser (touch and stylus only).
  Glib::RefPtr<Gtk::GestureLongPress> longPress() const { return longPress_; }

  // The long-press steps as the recogniser calls them.
  void touchDown();
  void beginHold();
  void endHold();

 protected:
  void on_clicked() override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_size_allocate(Gtk::Allocation& allocation) override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void on_map() override;
  void on_unmap() override;

 private:
  int64_t now() const;
  void changed();
  void ensureTick();
  bool onTick(const Glib::RefPtr<Gdk::FrameClock>& clock);
  void onSlowFrame();
  bool onScreen() const;
  void syncSensitiveAndToggle();
  void updateAccessible();
  void paintEmblem(const Cairo::RefPtr<Cairo::Context>& cr, double scale);

  std::unique_ptr<ConnectButtonMotion> motion_;
  Glib::RefPtr<Gtk::GestureLongPress> longPress_;
  Lifecycle::Registration lifecycle_;
  Tween press_;
  guint tick_ = 0;
  // The slow loop alone looks the same at 20 frames a second and costs far less: the shared
  // slow frames drive it instead of every frame of the clock.
  sigc::connection slowFrames_;
  int size_ = kSize;
  bool syncing_ = false;
  bool swallowClick_ = false;
  std::vector<sigc::connection> conns_;
  sigc::connection animationsChanged_;
  sigc::connection windowState_;
  Cairo::RefPtr<Cairo::ImageSurface> emblem_;
  // The emblem kept in the X server: each frame scales it there without sending it again.
  ServerPicture emblemOnServer_;
};

}  // namespace vesk
