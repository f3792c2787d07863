// The brand mark: a violet-to-blue square with the white glyph. Without a tap action it is a
// still rounded square; with one it is a round button with press feedback and, unless the
// desktop asks for reduced motion, two rings that pulse out from its edge behind it.
#pragma once

#include <cairomm/surface.h>
#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/overlay.h>
#include <sigc++/connection.h>

#include <array>
#include <cstdint>
#include <functional>

#include "core/theme/server_picture.h"

namespace vesk {

// One ring of the pulse: its radius and opacity.
struct VindraRing {
  double radius = 0;
  double opacity = 0;
};

// The two rings at phase p (0..1, one period 2400 ms) in an area whose shorter side is s.
std::array<VindraRing, 2> vindraRings(double p, double s);

class VindraMark : public Gtk::Overlay {
 public:
  static constexpr int kWaveMargin = 11;
  static constexpr int64_t kWavePeriodUs = 2'400'000;

  VindraMark(double size, std::function<void()> tap = nullptr);
  ~VindraMark() override;

  double size() const { return size_; }
  bool interactive() const { return button_ != nullptr; }
  // The rings' view ("support-vindra-waves"), or null (no tap action, or reduced motion).
  Gtk::DrawingArea* waves() const { return waves_; }
  Gtk::Button* button() const { return button_; }
  // Whether the rings are being redrawn (they stop while the mark cannot be seen).
  bool wavesRunning() const { return waveFrames_.connected(); }

 private:
  // Runs the rings' frames while they can be seen, and stops them otherwise.
  void syncWaves();

  double size_;
  std::function<void()> tap_;
  Gtk::DrawingArea* face_ = nullptr;
  Gtk::DrawingArea* waves_ = nullptr;
  Gtk::Button* button_ = nullptr;
  Cairo::RefPtr<Cairo::ImageSurface> facePicture_;
  std::array<int, 3> faceSize_{};
  ServerPicture faceOnServer_;
  Cairo::RefPtr<Cairo::ImageSurface> wavesPicture_;
  ServerPicture wavesOnServer_;
  sigc::connection waveFrames_;
  sigc::connection windowState_;
};

}  // namespace vesk
