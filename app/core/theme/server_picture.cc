#include "core/theme/server_picture.h"

#include <cairomm/context.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace vesk {

namespace {

// `part`, when given, in the image's pixels: x, y, width, height.
void copyInto(const Cairo::RefPtr<Cairo::Surface>& copy,
              const Cairo::RefPtr<Cairo::ImageSurface>& image,
              const std::optional<std::array<int, 4>>& part = std::nullopt) {
  auto cr = Cairo::Context::create(copy);
  if (part) {
    double sx = 1, sy = 1;
    cairo_surface_get_device_scale(image->cobj(), &sx, &sy);
    const auto [x, y, width, height] = *part;
    cr->rectangle(x / sx, y / sy, width / sx, height / sy);
    cr->clip();
  }
  cr->set_operator(Cairo::OPERATOR_SOURCE);
  cr->set_source(image, 0, 0);
  cr->paint();
  copy->flush();
}

}  // namespace

Cairo::RefPtr<Cairo::Surface> copyLike(const Cairo::RefPtr<Cairo::Surface>& target,
                                       const Cairo::RefPtr<Cairo::ImageSurface>& image,
                                       Cairo::Content content) {
  double tx = 1, ty = 1, ix = 1, iy = 1;
  cairo_surface_get_device_scale(target->cobj(), &tx, &ty);
  cairo_surface_get_device_scale(image->cobj(), &ix, &iy);
  // A similar surface is sized in the target's logical pixels: at least the image's pixels.
  const int width = static_cast<int>(std::ceil(image->get_width() / tx));
  const int height = static_cast<int>(std::ceil(image->get_height() / ty));
  if (width <= 0 || height <= 0) return {};
  auto copy = Cairo::Surface::create(target, content, width, height);
  if (!copy || copy->get_status() != CAIRO_STATUS_SUCCESS) return {};
  // The image's pixels one for one, at its device scale: the copy lays just as the image does.
  cairo_surface_set_device_scale(copy->cobj(), ix, iy);
  copyInto(copy, image);
  return copy;
}

Cairo::RefPtr<Cairo::Surface> ServerPicture::on(const Cairo::RefPtr<Cairo::Surface>& target,
                                                const Cairo::RefPtr<Cairo::ImageSurface>& image,
                                                Cairo::Content content) {
  const Cairo::SurfaceType type = target->get_type();
  if (type == Cairo::SURFACE_TYPE_IMAGE) return image;
  if (copy_ && of_ == image && type_ == type) {
    // The same image drawn anew: its copy is overwritten where it is.
    if (stale_ && part_) {
      copyInto(
          copy_, image,
          std::array<int, 4>{part_->x0, part_->y0, part_->x1 - part_->x0, part_->y1 - part_->y0});
    } else if (stale_) {
      copyInto(copy_, image);
    }
  } else {
    copy_ = copyLike(target, image, content);
    of_ = image;
    type_ = type;
  }
  stale_ = false;
  part_.reset();
  if (!copy_) return image;
  return copy_;
}

void ServerPicture::changed(int x, int y, int width, int height) {
  if (width <= 0 || height <= 0) return;
  const Part part{x, y, x + width, y + height};
  if (stale_ && !part_) return;  // already stale as a whole
  part_ = part_ ? Part{std::min(part_->x0, part.x0), std::min(part_->y0, part.y0),
                       std::max(part_->x1, part.x1), std::max(part_->y1, part.y1)}
                : part;
  stale_ = true;
}

}  // namespace vesk
