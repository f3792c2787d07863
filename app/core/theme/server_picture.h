// A picture the app draws once and lays on many frames. On X, a picture in the app's memory is
// sent to the server again each time it is laid; a copy made like the target stays in the
// server and is laid with a copy there. Drawing onto an image (a screenshot, a test) lays the
// image itself.
#pragma once

#include <cairomm/region.h>
#include <cairomm/surface.h>

#include <optional>

namespace vesk {

// A copy of `image` like `target` that lays as the image does (its pixels one for one, at its
// device scale), or null when the target cannot make one.
Cairo::RefPtr<Cairo::Surface> copyLike(const Cairo::RefPtr<Cairo::Surface>& target,
                                       const Cairo::RefPtr<Cairo::ImageSurface>& image,
                                       Cairo::Content content);

// The copy of one kept image, made again when the image is another one, was drawn into again
// (`changed`), or the target is of another kind.
class ServerPicture {
 public:
  Cairo::RefPtr<Cairo::Surface> on(const Cairo::RefPtr<Cairo::Surface>& target,
                                   const Cairo::RefPtr<Cairo::ImageSurface>& image,
                                   Cairo::Content content = Cairo::CONTENT_COLOR_ALPHA);
  void changed() {
    stale_ = true;
    part_.reset();
  }
  // Only this part of the image (in its pixels) was drawn into again: only it is copied. What the
  // copy holds elsewhere is as old as it is; it must not be laid from there.
  void changed(int x, int y, int width, int height);

 private:
  Cairo::RefPtr<Cairo::Surface> copy_;
  bool stale_ = false;
  std::optional<Cairo::RectangleInt> part_;  // when only part of the image is stale
  Cairo::RefPtr<Cairo::ImageSurface> of_;
  Cairo::SurfaceType type_ = Cairo::SURFACE_TYPE_IMAGE;
};

}  // namespace vesk
