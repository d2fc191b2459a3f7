#include "ui-surface/picture_scaling.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ui {

namespace {

constexpr uint32_t kOne = 256;  // the sum of an axis's weights, and full coverage

// Fills `axis` for `count` output pixels from `start`, of a source of `length` pixels
// stretched from `from` over `span` (device pixels).
void make_axis(ScaleScratch::Axis& axis, uint32_t length, double from, double span, int32_t start, uint32_t count) {
  const double to = from + span;
  const double per_pixel = static_cast<double>(length) / span;  // source pixels per device pixel
  const bool shrinking = per_pixel > 1;
  // Source pixels an output pixel can touch: the box's width, plus one for its ragged ends.
  axis.stride = shrinking ? static_cast<uint32_t>(std::ceil(per_pixel)) + 1 : 2;
  axis.first.assign(count, 0);
  axis.count.assign(count, 1);
  axis.weights.assign(static_cast<size_t>(count) * axis.stride, 0);
  axis.coverage.assign(count, 0);
  const double last = static_cast<double>(length);

  for (uint32_t i = 0; i < count; ++i) {
    uint16_t* weights = axis.weights.data() + static_cast<size_t>(i) * axis.stride;
    const double lo = std::max(static_cast<double>(start) + i, from);
    const double hi = std::min(static_cast<double>(start) + i + 1, to);
    if (!(hi > lo)) {
      // Outside the picture: transparent, but it still reads a pixel that exists.
      axis.first[i] = lo >= to ? length - 1 : 0;
      weights[0] = kOne;
      continue;
    }
    axis.coverage[i] = static_cast<uint16_t>(std::lround((hi - lo) * kOne));
    const double source_lo = std::clamp((lo - from) * per_pixel, 0.0, last);
    const double source_hi = std::clamp((hi - from) * per_pixel, 0.0, last);

    if (!shrinking) {
      // Bilinear at the centre of the covered part.
      const double t = (source_lo + source_hi) * 0.5 - 0.5;
      double base = std::floor(t);
      double fraction = t - base;
      if (base < 0) {
        base = 0;
        fraction = 0;
      } else if (base >= last - 1) {
        base = last - 1;
        fraction = 0;
      }
      axis.first[i] = static_cast<uint32_t>(base);
      const auto second = static_cast<uint16_t>(std::lround(fraction * kOne));
      if (second == 0) {
        weights[0] = kOne;
      } else {
        axis.count[i] = 2;
        weights[0] = static_cast<uint16_t>(kOne - second);
        weights[1] = second;
      }
      continue;
    }

    // The area average of [source_lo, source_hi); weights rounded on their running sum, so
    // that they add up to exactly one.
    const auto begin = static_cast<uint32_t>(std::min(std::floor(source_lo), last - 1));
    const auto end = std::max(begin + 1, static_cast<uint32_t>(std::ceil(source_hi)));
    const double total = source_hi - source_lo;
    axis.first[i] = begin;
    axis.count[i] = std::min(end - begin, axis.stride);
    if (!(total > 1e-9) || axis.count[i] == 1) {
      weights[0] = kOne;
      continue;
    }
    double running = 0;
    uint32_t given = 0;
    for (uint32_t k = 0; k < axis.count[i]; ++k) {
      const double j = begin + k;
      running += std::max(0.0, std::min(j + 1, source_hi) - std::max(j, source_lo)) / total;
      const uint32_t upto = k + 1 == axis.count[i] ? kOne : std::min<uint32_t>(kOne, std::lround(running * kOne));
      weights[k] = static_cast<uint16_t>(upto - given);
      given = upto;
    }
  }
}

uint32_t pack(uint32_t b, uint32_t g, uint32_t r, uint32_t a) { return b | g << 8 | r << 16 | a << 24; }

// row[i] = sum of weights[k] * sources[k][i]. The weights sum to 256, so every value fits
// 16 bits (8 of them fraction).
void blend_rows_plain(const uint8_t* const* sources, const uint16_t* weights, uint32_t taps, size_t values,
                      uint16_t* row) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= values; i += 16) {
    __m128i low = zero;
    __m128i high = zero;
    for (uint32_t k = 0; k < taps; ++k) {
      const __m128i w = _mm_set1_epi16(static_cast<int16_t>(weights[k]));
      const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sources[k] + i));
      low = _mm_add_epi16(low, _mm_mullo_epi16(_mm_unpacklo_epi8(s, zero), w));
      high = _mm_add_epi16(high, _mm_mullo_epi16(_mm_unpackhi_epi8(s, zero), w));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i + 8), high);
  }
#endif
  for (; i < values; ++i) {
    uint32_t sum = 0;
    for (uint32_t k = 0; k < taps; ++k) sum += weights[k] * uint32_t{sources[k][i]};
    row[i] = static_cast<uint16_t>(sum);
  }
}

#if defined(__x86_64__)
// The same with 32 bytes a step, where the processor has AVX2.
__attribute__((target("avx2"))) void blend_rows_wide(const uint8_t* const* sources, const uint16_t* weights,
                                                     uint32_t taps, size_t values, uint16_t* row) {
  size_t i = 0;
  for (; i + 32 <= values; i += 32) {
    __m256i low = _mm256_setzero_si256();
    __m256i high = _mm256_setzero_si256();
    for (uint32_t k = 0; k < taps; ++k) {
      const __m256i w = _mm256_set1_epi16(static_cast<int16_t>(weights[k]));
      const auto* s = reinterpret_cast<const __m128i*>(sources[k] + i);
      low = _mm256_add_epi16(low, _mm256_mullo_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(s)), w));
      high = _mm256_add_epi16(high, _mm256_mullo_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(s + 1)), w));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + i), low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + i + 16), high);
  }
  const uint8_t* rest[64];
  for (uint32_t k = 0; k < taps && k < 64; ++k) rest[k] = sources[k] + i;
  if (i < values) blend_rows_plain(rest, weights, std::min<uint32_t>(taps, 64), values - i, row + i);
}
#endif

void blend_rows(const uint8_t* const* sources, const uint16_t* weights, uint32_t taps, size_t values, uint16_t* row) {
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide && taps <= 64) {
    blend_rows_wide(sources, weights, taps, values, row);
    return;
  }
#endif
  blend_rows_plain(sources, weights, taps, values, row);
}

// One row of output pixels: pixel c blends `kPairs` pairs of vertically blended pixels
// (B, G, R, A values with 8 bits of fraction) from `row + offsets[c]`, each pair's two
// weights in one word of `pairs`. Values are halved first so that the products fit the
// signed 16-bit multiply; the result is rounded to 8 bits.
template <uint32_t kPairs>
void blend_pixels(const uint16_t* row, const uint32_t* offsets, const uint32_t* pairs, uint32_t width, uint32_t* out) {
  for (uint32_t c = 0; c < width; ++c, pairs += kPairs) {
    const uint16_t* values = row + offsets[c];
#if defined(__SSE2__)
    __m128i sum = _mm_set1_epi32(1 << 14);
    for (uint32_t p = 0; p < kPairs; ++p) {
      __m128i v = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 8 * p)), 1);
      // B0 B1 G0 G1 R0 R1 A0 A1, against w0 w1 four times.
      v = _mm_unpacklo_epi16(v, _mm_srli_si128(v, 8));
      sum = _mm_add_epi32(sum, _mm_madd_epi16(v, _mm_set1_epi32(static_cast<int32_t>(pairs[p]))));
    }
    sum = _mm_srli_epi32(sum, 15);
    sum = _mm_packs_epi32(sum, sum);
    out[c] = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(sum, sum)));
#else
    uint32_t sum[4] = {1 << 14, 1 << 14, 1 << 14, 1 << 14};
    for (uint32_t p = 0; p < kPairs; ++p) {
      const uint32_t w0 = pairs[p] & 0xFFFF;
      const uint32_t w1 = pairs[p] >> 16;
      for (int ch = 0; ch < 4; ++ch) {
        sum[ch] += w0 * uint32_t(values[8 * p + ch] >> 1) + w1 * uint32_t(values[8 * p + 4 + ch] >> 1);
      }
    }
    out[c] = pack(std::min(sum[0] >> 15, 255u), std::min(sum[1] >> 15, 255u), std::min(sum[2] >> 15, 255u),
                  std::min(sum[3] >> 15, 255u));
#endif
  }
}

using BlendPixels = void (*)(const uint16_t*, const uint32_t*, const uint32_t*, uint32_t, uint32_t*);

// The row blend for `pairs` pairs per pixel; beyond the common sizes, the widest one.
BlendPixels blend_pixels_for(uint32_t pairs) {
  static constexpr BlendPixels kBlends[] = {blend_pixels<1>, blend_pixels<2>, blend_pixels<3>, blend_pixels<4>,
                                            blend_pixels<5>, blend_pixels<6>, blend_pixels<7>, blend_pixels<8>};
  return pairs <= std::size(kBlends) ? kBlends[pairs - 1] : nullptr;
}

}  // namespace

PixelRect enclosing_pixels(const Bounds& bounds) {
  if (bounds.empty()) return {};
  const double left = std::floor(static_cast<double>(bounds.left()));
  const double top = std::floor(static_cast<double>(bounds.top()));
  const double right = std::ceil(static_cast<double>(bounds.right()));
  const double bottom = std::ceil(static_cast<double>(bounds.bottom()));
  return {static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<uint32_t>(right - left),
          static_cast<uint32_t>(bottom - top)};
}

void scale_picture(const BgraPicture& picture, const Bounds& bounds, const PixelRect& target, ScaleScratch& scratch,
                   std::vector<uint32_t>& out) {
  out.assign(static_cast<size_t>(target.width) * target.height, 0);
  if (out.empty() || picture.pixels == nullptr || picture.width == 0 || picture.height == 0 || bounds.empty()) return;
  ScaleScratch::Axis& ax = scratch.x;
  ScaleScratch::Axis& ay = scratch.y;
  make_axis(ax, picture.width, bounds.left(), bounds.size.width, target.x, target.width);
  make_axis(ay, picture.height, bounds.top(), bounds.size.height, target.y, target.height);

  // Horizontal weights in pairs, for two source pixels at a time, the same number of pairs
  // for every pixel; the pairs beyond a pixel's run weigh nothing.
  const uint32_t pair_stride = (ax.stride + 1) / 2;
  const BlendPixels blend = blend_pixels_for(pair_stride);
  scratch.pairs.assign(static_cast<size_t>(target.width) * pair_stride, 0);
  scratch.offsets.resize(target.width);
  for (uint32_t c = 0; c < target.width; ++c) {
    const uint16_t* w = ax.weights.data() + static_cast<size_t>(c) * ax.stride;
    for (uint32_t k = 0; k < ax.count[c]; k += 2) {
      const uint32_t second = k + 1 < ax.count[c] ? w[k + 1] : 0;
      scratch.pairs[static_cast<size_t>(c) * pair_stride + k / 2] = w[k] | second << 16;
    }
  }

  // Only the source columns that some output pixel reads are blended vertically.
  uint32_t column_begin = picture.width;
  uint32_t column_end = 0;
  for (uint32_t c = 0; c < target.width; ++c) {
    column_begin = std::min(column_begin, ax.first[c]);
    column_end = std::max(column_end, ax.first[c] + ax.count[c]);
  }
  for (uint32_t c = 0; c < target.width; ++c) scratch.offsets[c] = (ax.first[c] - column_begin) * 4;
  const size_t values = static_cast<size_t>(column_end - column_begin) * 4;
  // Room past the columns for the weightless pairs at the end of a run.
  scratch.row.assign(values + static_cast<size_t>(pair_stride) * 8, 0);
  uint16_t* row = scratch.row.data();
  std::vector<const uint8_t*>& sources = scratch.sources;

  for (uint32_t r = 0; r < target.height; ++r) {
    const uint16_t* wy = ay.weights.data() + static_cast<size_t>(r) * ay.stride;
    sources.clear();
    for (uint32_t k = 0; k < ay.count[r]; ++k) {
      sources.push_back(picture.pixels + static_cast<size_t>(ay.first[r] + k) * picture.pitch + column_begin * 4);
    }
    blend_rows(sources.data(), wy, ay.count[r], values, row);

    uint32_t* dst = out.data() + static_cast<size_t>(r) * target.width;
    if (blend) {
      blend(row, scratch.offsets.data(), scratch.pairs.data(), target.width, dst);
    } else {
      // Shrunk by more than 14: the same sums in plain code, for the few pixels such a
      // picture has.
      for (uint32_t c = 0; c < target.width; ++c) {
        uint32_t sum[4] = {0, 0, 0, 0};
        const uint32_t* pairs = scratch.pairs.data() + static_cast<size_t>(c) * pair_stride;
        const uint16_t* values = row + scratch.offsets[c];
        for (uint32_t p = 0; p < pair_stride; ++p) {
          for (int ch = 0; ch < 4; ++ch) {
            sum[ch] += (pairs[p] & 0xFFFF) * uint32_t{values[8 * p + ch]} +
                       (pairs[p] >> 16) * uint32_t{values[8 * p + 4 + ch]};
          }
        }
        dst[c] = pack(std::min((sum[0] + (1u << 15)) >> 16, 255u), std::min((sum[1] + (1u << 15)) >> 16, 255u),
                      std::min((sum[2] + (1u << 15)) >> 16, 255u), std::min((sum[3] + (1u << 15)) >> 16, 255u));
      }
    }

    // Partly covered pixels and translucent ones are premultiplied.
    const uint32_t cover_y = ay.coverage[r];
    for (uint32_t c = 0; c < target.width; ++c) {
      const uint32_t pixel = dst[c];
      const uint32_t a = pixel >> 24;
      const uint32_t cover = ax.coverage[c] * cover_y;  // 0 .. 256 * 256
      if (a == 255 && cover == kOne * kOne) continue;
      const uint32_t alpha = (a * cover + kOne * kOne / 2) >> 16;
      auto times_alpha = [alpha](uint32_t v8) { return (v8 * alpha + 127) / 255; };
      dst[c] = pack(times_alpha(pixel & 0xFF), times_alpha((pixel >> 8) & 0xFF), times_alpha((pixel >> 16) & 0xFF),
                    alpha);
    }
  }
}

}  // namespace ui
