// Reading an image surface back in tests: every byte, or one pixel's premultiplied ARGB word.
#pragma once

#include <cairomm/surface.h>

#include <cstdint>
#include <vector>

namespace vesk::test {

// All of the image's rows, padding included, once pending drawing has reached it.
inline std::vector<uint8_t> imageBytes(const Cairo::RefPtr<Cairo::ImageSurface>& image) {
  image->flush();
  return {image->get_data(), image->get_data() + image->get_stride() * image->get_height()};
}

// The pixel at (x, y) as 0xAARRGGBB (premultiplied, as an ARGB32 image holds it).
inline uint32_t pixelWord(const Cairo::RefPtr<Cairo::ImageSurface>& image, int x, int y) {
  image->flush();
  return reinterpret_cast<const uint32_t*>(image->get_data() + y * image->get_stride())[x];
}

}  // namespace vesk::test
