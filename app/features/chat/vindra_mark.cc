#include "features/chat/vindra_mark.h"

#include <gtkmm.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/theme/action_press_scale.h"
#include "core/theme/easing.h"
#include "core/theme/motion.h"
#include "core/theme/sharp_rings.h"
#include "core/theme/slow_frames.h"

namespace vesk {

namespace {

// The face: gradient fill, thin light border and the glyph, in a square of side `size` at
// (x, y), either round or with rounded corners.
void paintFace(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double size,
               bool round) {
  cr->save();
  if (round) {
    cr->arc(x + size / 2, y + size / 2, size / 2, 0, 2 * M_PI);
  } else {
    const double r = 0.34 * size;
    cr->begin_new_sub_path();
    cr->arc(x + size - r, y + r, r, -M_PI / 2, 0);
    cr->arc(x + size - r, y + size - r, r, 0, M_PI / 2);
    cr->arc(x + r, y + size - r, r, M_PI / 2, M_PI);
    cr->arc(x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cr->close_path();
  }
  auto gradient = Cairo::LinearGradient::create(x, y, x + size, y + size);
  gradient->add_color_stop_rgb(0, 0x8b / 255.0, 0x5c / 255.0, 0xf6 / 255.0);
  gradient->add_color_stop_rgb(1, 0x3b / 255.0, 0x82 / 255.0, 0xf6 / 255.0);
  cr->set_source(gradient);
  cr->fill_preserve();
  cr->set_source_rgba(1, 1, 1, 0.28);
  cr->set_line_width(1);
  cr->stroke();

  // The glyph: a bold chevron with a spark above it, 0.4 x the size.
  const double g = 0.4 * size;
  const double gx = x + (size - g) / 2;
  const double gy = y + (size - g) / 2;
  cr->set_source_rgb(1, 1, 1);
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  cr->set_line_join(Cairo::LINE_JOIN_ROUND);
  cr->set_line_width(std::max(1.5, g * 0.16));
  cr->move_to(gx + g * 0.08, gy + g * 0.3);
  cr->line_to(gx + g * 0.5, gy + g * 0.92);
  cr->line_to(gx + g * 0.92, gy + g * 0.3);
  cr->stroke();
  cr->arc(gx + g * 0.5, gy + g * 0.14, g * 0.1, 0, 2 * M_PI);
  cr->fill();
  cr->restore();
}

}  // namespace

std::array<VindraRing, 2> vindraRings(double p, double s) {
  std::array<VindraRing, 2> rings;
  const double ts[2] = {p, std::fmod(p + 0.5, 1.0)};
  for (int i = 0; i < 2; ++i) {
    const double t = ts[i];
    rings[i].opacity = 0.32 * (1 - t) * (1 - t);
    rings[i].radius = s / 2 - 10 + 9 * kEaseOutCubic.transform(t);
  }
  return rings;
}

VindraMark::VindraMark(double size, std::function<void()> tap) : size_(size), tap_(std::move(tap)) {
  const int side = static_cast<int>(std::ceil(size));
  face_ = Gtk::make_managed<Gtk::DrawingArea>();
  face_->set_size_request(side, side);
  const bool round = static_cast<bool>(tap_);
  face_->signal_draw().connect([this, round](const Cairo::RefPtr<Cairo::Context>& cr) {
    const int w = face_->get_allocated_width();
    const int h = face_->get_allocated_height();
    auto paint = [&](const Cairo::RefPtr<Cairo::Context>& on) {
      const double x = (w - size_) / 2;
      const double y = (h - size_) / 2;
      if (round) {
        // A soft shadow under the round mark.
        for (int i = 3; i >= 1; --i) {
          on->arc(w / 2.0, h / 2.0 + 1.5, size_ / 2 + i, 0, 2 * M_PI);
          on->set_source_rgba(0, 0, 0, 0.07);
          on->fill();
        }
      }
      paintFace(on, x, y, size_, round);
    };
    // While pressed the face is drawn scaled, sharp at every step of the press.
    Cairo::Matrix m;
    cr->get_matrix(m);
    if (m.xx != 1.0 || m.yy != 1.0 || m.xy != 0.0 || m.yx != 0.0) {
      paint(cr);
      return true;
    }
    // At rest the face never changes: drawn once per size into a picture of the app's own and
    // kept in the X server, so each redraw of the rings around it lays it there with a copy.
    const int scale = face_->get_scale_factor();
    if (!facePicture_ || faceSize_ != std::array<int, 3>{w, h, scale}) {
      facePicture_ = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w * scale, h * scale);
      cairo_surface_set_device_scale(facePicture_->cobj(), scale, scale);
      faceSize_ = {w, h, scale};
      paint(Cairo::Context::create(facePicture_));
    }
    cr->set_source(faceOnServer_.on(cr->get_target(), facePicture_), 0, 0);
    cr->paint();
    return true;
  });

  if (!tap_) {
    face_->set_halign(Gtk::ALIGN_CENTER);
    face_->set_valign(Gtk::ALIGN_CENTER);
    add(*face_);
    return;
  }

  button_ = Gtk::make_managed<Gtk::Button>();
  button_->set_relief(Gtk::RELIEF_NONE);
  button_->set_size_request(side, side);
  button_->get_style_context()->add_class("vesk-vindra-button");
  button_->set_halign(Gtk::ALIGN_CENTER);
  button_->set_valign(Gtk::ALIGN_CENTER);
  button_->add(*actionPressScale(*button_, face_));
  button_->signal_clicked().connect([this] {
    if (tap_) tap_();
  });

  if (!animationsEnabled(nullptr)) {
    add(*button_);
    return;
  }
  const int area = side + 2 * kWaveMargin;
  waves_ = Gtk::make_managed<Gtk::DrawingArea>();
  waves_->set_name("support-vindra-waves");
  waves_->set_size_request(area, area);
  waves_->set_can_focus(false);
  waves_->signal_draw().connect([this](const Cairo::RefPtr<Cairo::Context>& cr) {
    const double w = waves_->get_allocated_width();
    const double h = waves_->get_allocated_height();
    const double p = static_cast<double>(frameTimeOf(*waves_) % kWavePeriodUs) /
                     static_cast<double>(kWavePeriodUs);
    // Rasterised here into a small picture, not sent as outlines for the X server to
    // rasterise on every frame.
    const int scale = waves_->get_scale_factor();
    const int pw = static_cast<int>(w) * scale, ph = static_cast<int>(h) * scale;
    if (!wavesPicture_ || wavesPicture_->get_width() != pw || wavesPicture_->get_height() != ph) {
      wavesPicture_ = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, pw, ph);
    }
    auto& picture = wavesPicture_;
    cairo_surface_set_device_scale(picture->cobj(), scale, scale);
    // Laid pixel by pixel: they change on every frame, and this takes half the time of stroking
    // them through Cairo's outlines.
    picture->flush();
    std::memset(picture->get_data(), 0, static_cast<size_t>(picture->get_stride()) * ph);
    picture->mark_dirty();
    std::vector<SharpRing> rings;
    for (const VindraRing& ring : vindraRings(p, std::min(w, h))) {
      rings.push_back({ring.radius * scale, 1.2 * scale, ring.opacity,
                       RingColour{0x93 / 255.0, 0xc5 / 255.0, 0xfd / 255.0, 1}});
    }
    laySharpRings(picture, {}, rings);
    // The same picture in the X server is drawn into again: no new one there on every frame.
    wavesOnServer_.changed();
    cr->set_source(wavesOnServer_.on(cr->get_target(), picture), 0, 0);
    cr->paint();
    return true;
  });
  add(*waves_);
  add_overlay(*button_);
  // The rings move slowly: the shared slow frames redraw their own small area, and only while
  // they can be seen (a minimised window keeps its widgets mapped).
  waves_->signal_map().connect([this] {
    windowState_.disconnect();
    if (auto* window = dynamic_cast<Gtk::Window*>(waves_->get_toplevel())) {
      windowState_ = window->signal_window_state_event().connect(
          [this](GdkEventWindowState*) {
            syncWaves();
            return false;
          },
          true);
    }
    syncWaves();
  });
  waves_->signal_unmap().connect([this] {
    windowState_.disconnect();
    waveFrames_.disconnect();
  });
}

void VindraMark::syncWaves() {
  if (!waves_ || !shownOnScreen(*waves_)) {
    waveFrames_.disconnect();
    return;
  }
  if (waveFrames_.connected()) return;
  waveFrames_ = SlowFrames::connect([this] {
    if (shownOnScreen(*waves_)) {
      waves_->queue_draw();
    } else {
      waveFrames_.disconnect();
    }
  });
}

VindraMark::~VindraMark() {
  waveFrames_.disconnect();
  windowState_.disconnect();
}

}  // namespace vesk
