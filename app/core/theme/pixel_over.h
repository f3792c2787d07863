// Premultiplied 8-bit pixels laid through a mask value over the pixels below, rounded as
// pixman rounds, for the painters that lay their own pixels. Four at a time (SSE2) or one.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace vesk {

namespace pixel_over_detail {

// Each 16-bit lane of `x` times the same lane of `a`, divided by 255 and rounded as pixman
// rounds: (t + (t >> 8)) >> 8 with t = x * a + 128.
inline __m128i times(__m128i x, __m128i a) {
  const __m128i t = _mm_adds_epu16(_mm_mullo_epi16(x, a), _mm_set1_epi16(0x80));
  return _mm_mulhi_epu16(t, _mm_set1_epi16(0x101));
}

// Two pixels (as 16-bit lanes) each through its mask value (in all four of its lanes) and over
// two pixels below.
inline __m128i over(__m128i colour, __m128i mask, __m128i below) {
  const __m128i c = times(colour, mask);
  // Each pixel's alpha in all four of its lanes, taken from 255.
  const __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(c, 0xFF), 0xFF);
  return _mm_add_epi16(c, times(below, _mm_xor_si128(alpha, _mm_set1_epi16(0xFF))));
}

}  // namespace pixel_over_detail

// Four pixels through their four mask values (the bytes of `masks`, the first pixel's lowest)
// over four pixels below.
inline __m128i overFour(__m128i colours, uint32_t masks, __m128i below) {
  using pixel_over_detail::over;
  const __m128i zero = _mm_setzero_si128();
  // Each mask value in its pixel's four lanes.
  const __m128i m16 = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(masks)), zero);
  const __m128i m32 = _mm_unpacklo_epi16(m16, m16);
  const __m128i low = over(_mm_unpacklo_epi8(colours, zero), _mm_unpacklo_epi32(m32, m32),
                           _mm_unpacklo_epi8(below, zero));
  const __m128i high = over(_mm_unpackhi_epi8(colours, zero), _mm_unpackhi_epi32(m32, m32),
                            _mm_unpackhi_epi8(below, zero));
  return _mm_packus_epi16(low, high);
}

// One pixel through `mask` (0 to 255) over the pixel below.
inline uint32_t overOne(uint32_t colour, uint32_t mask, uint32_t below) {
  return static_cast<uint32_t>(
      _mm_cvtsi128_si32(overFour(_mm_cvtsi32_si128(static_cast<int>(colour)), mask,
                                 _mm_cvtsi32_si128(static_cast<int>(below)))));
}

}  // namespace vesk
