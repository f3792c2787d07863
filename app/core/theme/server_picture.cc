#include "core/theme/server_picture.h"

#include <cairomm/context.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace vesk {

namespace {

// Only `part` (in the image's pixels) when given.
void copyInto(const Cairo::RefPtr<Cairo::Surface>& copy,
              const Cairo::RefPtr<Cairo::ImageSurface>& image,
              const std::optional<Cairo::RectangleInt>& part = std::nullopt) {
  auto cr = Cairo::Context::create(copy);
  if (part) {
    double sx = 1, sy = 1;
    cairo_surface_get_device_scale(image->cobj(), &sx, &sy);
    cr->rectangle(part->x / sx, part->y / sy, part->width / sx, part->height / sy);
    cr->clip();
  }
  cr->set_operator(Cairo::OPERATOR_SOURCE);
  cr->set_source(image, 0, 0);
  cr->paint();
  copy->flush();
}

// The X server's picture is filled from shared memory that cairo keeps in a pool, and a piece
// of the pool is free again only once the server has read it. A whole window's picture sent at
// once would leave that much of the pool resident for good, so a large one goes in bands with
// a round trip between them, each band reusing the last one's memory.
constexpr int kBandBytes = 64 * 1024;

void copyInBands(const Cairo::RefPtr<Cairo::Surface>& copy,
                 const Cairo::RefPtr<Cairo::ImageSurface>& image) {
  const int width = image->get_width(), height = image->get_height();
  // Even, so that a band ends on a whole logical pixel at a device scale of 2 as well.
  const int rows = std::max(2, kBandBytes / std::max(1, image->get_stride()) / 2 * 2);
  GdkDisplay* display = copy->get_type() == Cairo::SURFACE_TYPE_XLIB && rows < height
                            ? gdk_display_get_default()
                            : nullptr;
  for (int y = 0; y < height; y += rows) {
    if (y > 0 && display) gdk_display_sync(display);
    copyInto(copy, image, Cairo::RectangleInt{0, y, width, std::min(rows, height - y)});
  }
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
  copyInBands(copy, image);
  return copy;
}

Cairo::RefPtr<Cairo::Surface> ServerPicture::on(const Cairo::RefPtr<Cairo::Surface>& target,
                                                const Cairo::RefPtr<Cairo::ImageSurface>& image,
                                                Cairo::Content content) {
  const Cairo::SurfaceType type = target->get_type();
  if (type == Cairo::SURFACE_TYPE_IMAGE) return image;
  if (copy_ && of_ == image && type_ == type) {
    // The same image drawn anew: its copy is overwritten where it is.
    if (stale_) copyInto(copy_, image, part_);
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
  if (stale_ && !part_) return;  // already stale as a whole
  if (part_) {
    // Both parts and what lies between them.
    const int x1 = std::max(part_->x + part_->width, x + width);
    const int y1 = std::max(part_->y + part_->height, y + height);
    x = std::min(part_->x, x), y = std::min(part_->y, y);
    width = x1 - x, height = y1 - y;
  }
  part_ = Cairo::RectangleInt{x, y, width, height};
  stale_ = true;
}

}  // namespace vesk
