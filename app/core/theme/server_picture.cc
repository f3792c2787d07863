#include "core/theme/server_picture.h"

#include <cairomm/context.h>

#include <cmath>

namespace vesk {

namespace {

void copyInto(const Cairo::RefPtr<Cairo::Surface>& copy,
              const Cairo::RefPtr<Cairo::ImageSurface>& image) {
  auto cr = Cairo::Context::create(copy);
  cr->set_operator(Cairo::OPERATOR_SOURCE);
  cr->set_source(image, 0, 0);
  cr->paint();
  copy->flush();
}

}  // namespace

Cairo::RefPtr<Cairo::Surface> copyLike(const Cairo::RefPtr<Cairo::Surface>& target,
                                       const Cairo::RefPtr<Cairo::ImageSurface>& image,
                                       Cairo::Content content) {
  double sx = 1, sy = 1;
  cairo_surface_get_device_scale(image->cobj(), &sx, &sy);
  const int width = static_cast<int>(std::ceil(image->get_width() / sx));
  const int height = static_cast<int>(std::ceil(image->get_height() / sy));
  if (width <= 0 || height <= 0) return {};
  // The size is in logical pixels: the copy takes the target's device scale.
  auto copy = Cairo::Surface::create(target, content, width, height);
  if (!copy || copy->get_status() != CAIRO_STATUS_SUCCESS) return {};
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
    if (stale_) copyInto(copy_, image);
  } else {
    copy_ = copyLike(target, image, content);
    of_ = image;
    type_ = type;
  }
  stale_ = false;
  if (!copy_) return image;
  return copy_;
}

}  // namespace vesk
