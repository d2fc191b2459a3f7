#include "platform/d3d11/convert.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/d3d11/hooks.h"

namespace d3d11::convert {
namespace {

// YCbCr to RGB in fixed point: inputs carry 8 bits of fraction, coefficients 13, so the
// results are shifted right by 21.
struct YuvCoefficients {
  int32_t y_offset;  // 16 << 8 for studio-range luma
  int32_t y;
  int32_t rv;
  int32_t gu;
  int32_t gv;
  int32_t bu;
  int32_t bias;  // rounding and the studio-range RGB offset
  // The same for 16-bit lanes: luma gain out of 16384 (unsigned), chroma gains out of 8192
  // (the product's high half is doubled), results scaled by 64.
  int32_t y16;
  int32_t rv16;
  int32_t gu16;
  int32_t gv16;
  int32_t bu16;
  int32_t bias16;
};

struct RgbMapping {
  int32_t in_offset;
  int32_t gain;
  int32_t bias;
};

constexpr double kFixedOne = 8192.0;

YuvCoefficients yuv_coefficients(Matrix matrix, Range yuv_range, Range rgb_range) {
  const double kr = matrix == Matrix::Bt709 ? 0.2126 : 0.299;
  const double kb = matrix == Matrix::Bt709 ? 0.0722 : 0.114;
  const double kg = 1.0 - kr - kb;
  const double y_gain = yuv_range == Range::Studio ? 255.0 / 219.0 : 1.0;
  const double c_gain = yuv_range == Range::Studio ? 255.0 / 224.0 : 1.0;
  const double out_gain = rgb_range == Range::Studio ? 219.0 / 255.0 : 1.0;
  const double out_offset = rgb_range == Range::Studio ? 16.0 : 0.0;
  auto fixed = [](double v) { return static_cast<int32_t>(std::lround(v * kFixedOne)); };
  YuvCoefficients k;
  k.y_offset = yuv_range == Range::Studio ? 16 << 8 : 0;
  k.y = fixed(y_gain * out_gain);
  k.rv = fixed(2.0 * (1.0 - kr) * c_gain * out_gain);
  k.gu = fixed(-2.0 * kb * (1.0 - kb) / kg * c_gain * out_gain);
  k.gv = fixed(-2.0 * kr * (1.0 - kr) / kg * c_gain * out_gain);
  k.bu = fixed(2.0 * (1.0 - kb) * c_gain * out_gain);
  k.bias = static_cast<int32_t>(std::lround(out_offset * 2097152.0)) + (1 << 20);
  k.y16 = static_cast<int32_t>(std::lround(y_gain * out_gain * 16384.0));
  k.rv16 = k.rv;
  k.gu16 = k.gu;
  k.gv16 = k.gv;
  k.bu16 = k.bu;
  k.bias16 = static_cast<int32_t>(std::lround(out_offset * 64.0)) + 32;
  return k;
}

RgbMapping rgb_mapping(Range in, Range out) {
  double gain = 1.0;
  if (in == Range::Studio && out == Range::Full) gain = 255.0 / 219.0;
  if (in == Range::Full && out == Range::Studio) gain = 219.0 / 255.0;
  RgbMapping m;
  m.in_offset = in == Range::Studio ? 16 << 8 : 0;
  m.gain = static_cast<int32_t>(std::lround(gain * kFixedOne));
  m.bias = (out == Range::Studio ? 16 << 21 : 0) + (1 << 20);
  return m;
}

// Horizontal taps of one output span. `offset` and `weight` serve every kernel; the block
// tables serve the AVX2 kernels. Per block of 8 outputs: the byte offsets of one or two
// 16-byte windows of the source row that hold every sample the block needs (the second -1
// when one window does, the first -1 when even two cannot); byte shuffles that pick the
// samples out of each window into 16-bit lanes (two a window for luma, four for chroma:
// those of the first window, then those of the second, which fill the lanes the first
// leaves zero); and the 16-bit weights (8 left, then 8 right).
struct HTaps {
  const int32_t* offset = nullptr;
  const uint32_t* weight = nullptr;
  const int32_t* block_base = nullptr;
  const uint8_t* block_shuffle = nullptr;
  const uint16_t* block_weight = nullptr;
};

// Horizontal taps of a BGRA span whose weights are all multiples of 64 (as in 3:2 and 2:1
// downscaling and 1:2 upscaling), for the AVX2 kernel that scales such a picture in one
// pass: per pair of outputs, the byte offset of a 16-byte window of the source row that holds
// both outputs' pixels, a byte shuffle that lays out each channel's left and right sample
// side by side, and their weights divided by 64 (pairs 2q and 2q + 1 adjacent, one 32-byte
// load for four outputs).
//
// `uniform`: every pair has the shuffle and weights of the first two, and each pair's window
// lies `step` bytes (at most 16 either way) from the one before, as in exact 3:2 and 2:1
// downscaling; four outputs then come from one 32-byte load whose 32-bit words `words`
// spreads over the two pairs' halves.
struct PairTaps {
  const int32_t* base = nullptr;
  const uint8_t* shuffle = nullptr;
  const int8_t* weight = nullptr;
  bool uniform = false;
  int32_t step = 0;
  int32_t words[8] = {};
  // For the AVX-512 kernel, when uniform: the bytes of a 64-byte window that hold the left
  // and right samples of eight outputs (four pairs), each pair in its own 16 bytes.
  uint8_t octet[64] = {};
};

#define KERNEL_ATTR
namespace baseline {
#include "platform/d3d11/convert_kernels.inc"
}  // namespace baseline
#undef KERNEL_ATTR

#if defined(__x86_64__)
#define KERNEL_ATTR __attribute__((target("avx2")))
namespace avx2 {
#include "platform/d3d11/convert_kernels.inc"

// The samples of one block in 16-bit lanes: shuffle `pick` of its window(s).
KERNEL_ATTR static inline __m128i gather_block(__m128i first, __m128i second, bool two, const __m128i* shuffle,
                                               int32_t picks, int32_t pick) {
  const __m128i lanes = _mm_shuffle_epi8(first, _mm_load_si128(shuffle + pick));
  if (!two) return lanes;
  return _mm_or_si128(lanes, _mm_shuffle_epi8(second, _mm_load_si128(shuffle + picks + pick)));
}

KERNEL_ATTR static void hscale_luma_blocks(const uint8_t* src, const HTaps& taps, uint16_t* out, int32_t n) {
  const int32_t blocks = n / 8;
  for (int32_t b = 0; b < blocks; ++b) {
    const int32_t base = taps.block_base[2 * b];
    const int32_t base2 = taps.block_base[2 * b + 1];
    uint16_t* dst = out + 8 * b;
    if (base < 0) {
      HTaps part = taps;
      part.offset += 8 * b;
      part.weight += 8 * b;
      hscale_luma(src, part, dst, 8);
      continue;
    }
    const bool two = base2 >= 0;
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + base));
    const __m128i second = two ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + base2)) : first;
    const auto* shuffle = reinterpret_cast<const __m128i*>(taps.block_shuffle + 64 * b);
    const auto* weight = reinterpret_cast<const __m128i*>(taps.block_weight + 16 * b);
    const __m128i left = _mm_mullo_epi16(gather_block(first, second, two, shuffle, 2, 0), _mm_load_si128(weight));
    const __m128i right = _mm_mullo_epi16(gather_block(first, second, two, shuffle, 2, 1), _mm_load_si128(weight + 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_add_epi16(left, right));
  }
  HTaps rest = taps;
  rest.offset += 8 * blocks;
  rest.weight += 8 * blocks;
  hscale_luma(src, rest, out + 8 * blocks, n - 8 * blocks);
}

KERNEL_ATTR static void hscale_chroma_blocks(const uint8_t* src, const HTaps& taps, uint16_t* out, int32_t n) {
  const int32_t blocks = n / 8;
  for (int32_t b = 0; b < blocks; ++b) {
    const int32_t base = taps.block_base[2 * b];
    const int32_t base2 = taps.block_base[2 * b + 1];
    if (base < 0) {
      for (int32_t k = 8 * b; k < 8 * b + 8; ++k) {
        const uint8_t* s = src + taps.offset[k];
        const uint32_t w0 = taps.weight[k] & 0xFFFF;
        const uint32_t w1 = taps.weight[k] >> 16;
        out[k] = static_cast<uint16_t>(s[0] * w0 + s[2] * w1);
        out[n + k] = static_cast<uint16_t>(s[1] * w0 + s[3] * w1);
      }
      continue;
    }
    const bool two = base2 >= 0;
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + base));
    const __m128i second = two ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + base2)) : first;
    const auto* shuffle = reinterpret_cast<const __m128i*>(taps.block_shuffle + 128 * b);
    const auto* weight = reinterpret_cast<const __m128i*>(taps.block_weight + 16 * b);
    const __m128i w0 = _mm_load_si128(weight);
    const __m128i w1 = _mm_load_si128(weight + 1);
    const __m128i u = _mm_add_epi16(_mm_mullo_epi16(gather_block(first, second, two, shuffle, 4, 0), w0),
                                    _mm_mullo_epi16(gather_block(first, second, two, shuffle, 4, 1), w1));
    const __m128i v = _mm_add_epi16(_mm_mullo_epi16(gather_block(first, second, two, shuffle, 4, 2), w0),
                                    _mm_mullo_epi16(gather_block(first, second, two, shuffle, 4, 3), w1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * b), u);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n + 8 * b), v);
  }
  for (int32_t k = 8 * blocks; k < n; ++k) {
    const uint8_t* s = src + taps.offset[k];
    const uint32_t w0 = taps.weight[k] & 0xFFFF;
    const uint32_t w1 = taps.weight[k] >> 16;
    out[k] = static_cast<uint16_t>(s[0] * w0 + s[2] * w1);
    out[n + k] = static_cast<uint16_t>(s[1] * w0 + s[3] * w1);
  }
}

// Interleaved chroma doubled in width, as for a picture that is not rescaled: outputs 1 to
// n - 2 come in pairs from chroma j and j + 1 (bytes offset[1] + 2j on, or - 2j when
// `kReversed`, for a mirrored picture), weighted 3:1 then 1:3 (1:3 then 3:1 when reversed);
// outputs 0 and n - 1 follow their taps. The same sums as `hscale_chroma`.
// From pair `j` on (the outputs before it, but the first, are another kernel's).
template <bool kReversed>
KERNEL_ATTR static void hscale_chroma_double_from(const uint8_t* src, const HTaps& taps, uint16_t* out, int32_t n,
                                                  int32_t j) {
  auto one = [&](int32_t k) {
    const uint8_t* s = src + taps.offset[k];
    const uint32_t w0 = taps.weight[k] & 0xFFFF;
    const uint32_t w1 = taps.weight[k] >> 16;
    out[k] = static_cast<uint16_t>(s[0] * w0 + s[2] * w1);
    out[n + k] = static_cast<uint16_t>(s[1] * w0 + s[3] * w1);
  };
  one(0);
  one(n - 1);
  const uint8_t* base = src + taps.offset[1];
  const int32_t pairs = (n - 2) / 2;
  const __m256i low_byte = _mm256_set1_epi16(0xFF);
  const __m256i near = _mm256_set1_epi16(192);
  const __m256i far = _mm256_set1_epi16(64);
  // Reverses the order of 16-bit lanes: within each half, then the halves.
  const __m256i reverse = _mm256_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1,  //
                                           14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
  for (; j + 16 <= pairs; j += 16) {
    const uint8_t* at = kReversed ? base - 2 * (j + 15) : base + 2 * j;
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 2));
    const __m256i planes[2][2] = {{_mm256_and_si256(a, low_byte), _mm256_and_si256(b, low_byte)},
                                  {_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8)}};
    for (int plane = 0; plane < 2; ++plane) {
      const __m256i left = planes[plane][0];
      const __m256i right = planes[plane][1];
      __m256i first = _mm256_add_epi16(_mm256_mullo_epi16(left, near), _mm256_mullo_epi16(right, far));
      __m256i second = _mm256_add_epi16(_mm256_mullo_epi16(left, far), _mm256_mullo_epi16(right, near));
      if constexpr (kReversed) {
        const __m256i mirrored = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(second, reverse), 0x4E);
        second = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(first, reverse), 0x4E);
        first = mirrored;
      }
      const __m256i lo = _mm256_unpacklo_epi16(first, second);
      const __m256i hi = _mm256_unpackhi_epi16(first, second);
      uint16_t* to = out + plane * n + 1 + 2 * j;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_permute2x128_si256(lo, hi, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 16), _mm256_permute2x128_si256(lo, hi, 0x31));
    }
  }
  for (int32_t k = 1 + 2 * j; k < n - 1; ++k) one(k);
}

template <bool kReversed>
KERNEL_ATTR static void hscale_chroma_double(const uint8_t* src, const HTaps& taps, uint16_t* out, int32_t n) {
  hscale_chroma_double_from<kReversed>(src, taps, out, n, 0);
}

// The constants of `store_yuv16`.
struct YuvWide {
  __m256i y_offset, ky, rv, gu, gv, bu, bias, sign, opaque;
};

KERNEL_ATTR static inline YuvWide yuv_wide(const YuvCoefficients& k) {
  return {_mm256_set1_epi16(static_cast<int16_t>(k.y_offset)), _mm256_set1_epi16(static_cast<int16_t>(k.y16)),
          _mm256_set1_epi16(static_cast<int16_t>(k.rv16)),     _mm256_set1_epi16(static_cast<int16_t>(k.gu16)),
          _mm256_set1_epi16(static_cast<int16_t>(k.gv16)),     _mm256_set1_epi16(static_cast<int16_t>(k.bu16)),
          _mm256_set1_epi16(static_cast<int16_t>(k.bias16)),   _mm256_set1_epi16(static_cast<int16_t>(0x8000)),
          _mm256_set1_epi16(255)};
}

// 16 pixels in 16-bit lanes: values scaled by 64 while converting, with saturating adds
// where a sum can pass the lane's range (it is clamped to 255 afterwards anyway).
KERNEL_ATTR static inline void store_rgb16(__m256i yy, __m256i u, __m256i v, const YuvWide& c, uint32_t* out);

KERNEL_ATTR static inline void store_yuv16(__m256i luma, __m256i u, __m256i v, const YuvWide& c, uint32_t* out) {
  store_rgb16(_mm256_adds_epi16(_mm256_mulhi_epu16(_mm256_subs_epu16(luma, c.y_offset), c.ky), c.bias), u, v, c, out);
}

// The rest of `store_yuv16`, from the luma term: (luma - offset) * gain, scaled by 64, plus
// the bias.
KERNEL_ATTR static inline void store_rgb16(__m256i yy, __m256i u, __m256i v, const YuvWide& c, uint32_t* out) {
  const __m256i cb = _mm256_xor_si256(u, c.sign);
  const __m256i cr = _mm256_xor_si256(v, c.sign);
  const __m256i r = _mm256_adds_epi16(yy, _mm256_slli_epi16(_mm256_mulhi_epi16(cr, c.rv), 1));
  const __m256i g = _mm256_adds_epi16(_mm256_adds_epi16(yy, _mm256_slli_epi16(_mm256_mulhi_epi16(cb, c.gu), 1)),
                                      _mm256_slli_epi16(_mm256_mulhi_epi16(cr, c.gv), 1));
  const __m256i b = _mm256_adds_epi16(yy, _mm256_slli_epi16(_mm256_mulhi_epi16(cb, c.bu), 1));
  // Packing with unsigned saturation clamps to 0..255. Per 128-bit half (pixels 0-7, 8-15):
  // B and R bytes, G and A bytes, interleaved to B G, R A, then to B G R A.
  const __m256i br = _mm256_packus_epi16(_mm256_srai_epi16(b, 6), _mm256_srai_epi16(r, 6));
  const __m256i ga = _mm256_packus_epi16(_mm256_srai_epi16(g, 6), c.opaque);
  const __m256i bg = _mm256_unpacklo_epi8(br, ga);
  const __m256i ra = _mm256_unpackhi_epi8(br, ga);
  const __m256i lo = _mm256_unpacklo_epi16(bg, ra);
  const __m256i hi = _mm256_unpackhi_epi16(bg, ra);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(lo, hi, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), _mm256_permute2x128_si256(lo, hi, 0x31));
}

KERNEL_ATTR static inline __m256i load16(const uint16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Chroma of 16 pixels, blended between two rows.
template <bool kBlendChroma>
KERNEL_ATTR static inline void chroma16(const uint16_t* c0, const uint16_t* c1, int32_t stride, __m256i wc0,
                                        __m256i wc1, __m256i* u, __m256i* v) {
  *u = load16(c0);
  *v = load16(c0 + stride);
  if constexpr (kBlendChroma) {
    *u = _mm256_add_epi16(_mm256_mulhi_epu16(*u, wc0), _mm256_mulhi_epu16(load16(c1), wc1));
    *v = _mm256_add_epi16(_mm256_mulhi_epu16(*v, wc0), _mm256_mulhi_epu16(load16(c1 + stride), wc1));
  }
}

template <bool kBlendLuma, bool kBlendChroma>
KERNEL_ATTR static void yuv_row_wide(const uint16_t* __restrict y0, const uint16_t* __restrict y1, int32_t fy,
                                     const uint16_t* __restrict c0, const uint16_t* __restrict c1, int32_t fc,
                                     int32_t stride, const YuvCoefficients& k, uint32_t* __restrict out,
                                     int32_t n) {
  const __m256i wy0 = _mm256_set1_epi16(static_cast<int16_t>((256 - fy) << 8));
  const __m256i wy1 = _mm256_set1_epi16(static_cast<int16_t>(fy << 8));
  const __m256i wc0 = _mm256_set1_epi16(static_cast<int16_t>((256 - fc) << 8));
  const __m256i wc1 = _mm256_set1_epi16(static_cast<int16_t>(fc << 8));
  const YuvWide c = yuv_wide(k);
  int32_t x = 0;
  for (; x + 16 <= n; x += 16) {
    __m256i luma = load16(y0 + x);
    if constexpr (kBlendLuma) luma = _mm256_add_epi16(_mm256_mulhi_epu16(luma, wy0), _mm256_mulhi_epu16(load16(y1 + x), wy1));
    __m256i u;
    __m256i v;
    chroma16<kBlendChroma>(c0 + x, c1 + x, stride, wc0, wc1, &u, &v);
    store_yuv16(luma, u, v, c, out + x);
  }
  if (x < n) yuv_row<kBlendLuma, kBlendChroma>(y0 + x, y1 + x, fy, c0 + x, c1 + x, fc, stride, k, out + x, n - x);
}

// `yuv_row_bytes`, 16 pixels a step. `kFullRange`: luma without offset and at unit gain,
// whose term (luma << 8) * 16384 >> 16 is luma << 6.
template <bool kReversed, bool kBlendChroma, bool kFullRange>
KERNEL_ATTR static void yuv_row_bytes_wide_of(const uint8_t* luma, const uint16_t* __restrict c0,
                                              const uint16_t* __restrict c1, int32_t fc, int32_t stride,
                                              const YuvCoefficients& k, uint32_t* __restrict out, int32_t n) {
  const __m256i wc0 = _mm256_set1_epi16(static_cast<int16_t>((256 - fc) << 8));
  const __m256i wc1 = _mm256_set1_epi16(static_cast<int16_t>(fc << 8));
  const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const YuvWide c = yuv_wide(k);
  int32_t x = 0;
  for (; x + 16 <= n; x += 16) {
    __m128i bytes;
    if constexpr (kReversed) {
      bytes = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(luma - x - 15)), reverse);
    } else {
      bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma + x));
    }
    __m256i u;
    __m256i v;
    chroma16<kBlendChroma>(c0 + x, c1 + x, stride, wc0, wc1, &u, &v);
    if constexpr (kFullRange) {
      store_rgb16(_mm256_adds_epi16(_mm256_slli_epi16(_mm256_cvtepu8_epi16(bytes), 6), c.bias), u, v, c, out + x);
    } else {
      store_yuv16(_mm256_slli_epi16(_mm256_cvtepu8_epi16(bytes), 8), u, v, c, out + x);
    }
  }
  if (x < n) {
    yuv_row_bytes<kReversed, kBlendChroma>(kReversed ? luma - x : luma + x, c0 + x, c1 + x, fc, stride, k, out + x,
                                           n - x);
  }
}

template <bool kReversed, bool kBlendChroma>
KERNEL_ATTR static void yuv_row_bytes_wide(const uint8_t* luma, const uint16_t* __restrict c0,
                                           const uint16_t* __restrict c1, int32_t fc, int32_t stride,
                                           const YuvCoefficients& k, uint32_t* __restrict out, int32_t n) {
  if (k.y_offset == 0 && k.y16 == 16384) {
    yuv_row_bytes_wide_of<kReversed, kBlendChroma, true>(luma, c0, c1, fc, stride, k, out, n);
  } else {
    yuv_row_bytes_wide_of<kReversed, kBlendChroma, false>(luma, c0, c1, fc, stride, k, out, n);
  }
}

KERNEL_ATTR static inline __m128i load_pair(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

// Four channels, four outputs a step: the left and right pixels of each output gathered into
// two registers of 16-bit lanes, each multiplied by its weight. The same sums as
// `hscale_bgra`, which never leave 16 bits.
KERNEL_ATTR static void hscale_bgra_wide(const uint8_t* src, const HTaps& taps, uint64_t* out, int32_t n) {
  const __m256i pick_left = _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 4, 5, 4, 5, 4, 5, 4, 5,  //
                                             8, 9, 8, 9, 8, 9, 8, 9, 12, 13, 12, 13, 12, 13, 12, 13);
  const __m256i pick_right = _mm256_add_epi8(pick_left, _mm256_set1_epi8(2));
  int32_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const int32_t* at = taps.offset + k;
    const __m128i p01 = _mm_unpacklo_epi32(load_pair(src + at[0]), load_pair(src + at[1]));  // L0 L1 R0 R1
    const __m128i p23 = _mm_unpacklo_epi32(load_pair(src + at[2]), load_pair(src + at[3]));  // L2 L3 R2 R3
    const __m256i left = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(p01, p23));
    const __m256i right = _mm256_cvtepu8_epi16(_mm_unpackhi_epi64(p01, p23));
    const __m256i weights =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(taps.weight + k)));
    const __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(left, _mm256_shuffle_epi8(weights, pick_left)),
                                         _mm256_mullo_epi16(right, _mm256_shuffle_epi8(weights, pick_right)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), sum);
  }
  if (k < n) {
    HTaps rest = taps;
    rest.offset += k;
    rest.weight += k;
    hscale_bgra(src, rest, out + k, n - k);
  }
}

// Four pixels of `rgb_row_same_range`, in 16-bit lanes.
template <bool kBlend>
KERNEL_ATTR static inline __m256i same_range_channels(const uint64_t* a, const uint64_t* b, __m256i w0, __m256i w1) {
  const __m256i half = _mm256_set1_epi16(128);
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
  if constexpr (!kBlend) {
    return _mm256_srli_epi16(_mm256_add_epi16(x, half), 8);
  } else {
    const __m256i low_byte = _mm256_set1_epi16(0xFF);
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
    const __m256i high = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_srli_epi16(x, 8), w0),
                                          _mm256_mullo_epi16(_mm256_srli_epi16(y, 8), w1));
    const __m256i low = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_and_si256(x, low_byte), w0),
                                         _mm256_mullo_epi16(_mm256_and_si256(y, low_byte), w1));
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(high, _mm256_srli_epi16(low, 8)), half), 8);
  }
}

// `rgb_row` where the range stays as it is, eight pixels a step. Every channel is then
// (v + 128) >> 8 of the blended value v = (a * (256 - fy) + b * fy) >> 8, which is
// (a * (256 - fy) + b * fy + 32768) >> 16: computed exactly from the high and low bytes of
// a and b, whose weighted sums each fit 16 bits.
template <bool kBlend>
KERNEL_ATTR static void rgb_row_same_range(const uint64_t* __restrict p0, const uint64_t* __restrict p1, int32_t fy,
                                           const RgbMapping& m, uint32_t* __restrict out, int32_t n) {
  const __m256i w0 = _mm256_set1_epi16(static_cast<int16_t>(256 - fy));
  const __m256i w1 = _mm256_set1_epi16(static_cast<int16_t>(fy));
  int32_t x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m256i first = same_range_channels<kBlend>(p0 + x, p1 + x, w0, w1);
    const __m256i second = same_range_channels<kBlend>(p0 + x + 4, p1 + x + 4, w0, w1);
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(first, second), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), bytes);
  }
  if (x < n) rgb_row<kBlend>(p0 + x, p1 + x, fy, m, out + x, n - x);
}

// One row's part of `bgra_quarter_row` for four outputs: the window(s) of the row picked into
// left and right samples side by side and weighted (by `weight`, the horizontal weights
// times the row's own), each channel's sum in a 16-bit lane.
template <bool kUniform>
KERNEL_ATTR static inline __m256i quarter_four(const uint8_t* row, int32_t first, int32_t second, __m256i words,
                                               __m256i shuffle, __m256i weight) {
  __m256i window;
  if constexpr (kUniform) {
    window = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + first)), words);
  } else {
    window = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + first))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + second)), 1);
  }
  return _mm256_maddubs_epi16(_mm256_shuffle_epi8(window, shuffle), weight);
}

// The whole steps of `bgra_quarter_row`, eight outputs each; returns how many outputs they
// wrote.
template <bool kBlend, bool kUniform>
KERNEL_ATTR static int32_t quarter_row_body(const uint8_t* p0, const uint8_t* p1, int32_t wy, const PairTaps& pairs,
                                            uint32_t* __restrict out, int32_t n) {
  // Weights of at most 4 times 4 in bytes: one 16-bit multiply scales both of a lane.
  const __m256i row0 = _mm256_set1_epi16(static_cast<int16_t>(4 - wy));
  const __m256i row1 = _mm256_set1_epi16(static_cast<int16_t>(wy));
  const __m256i round = _mm256_set1_epi16(8);
  const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pairs.words));
  __m256i shuffle = _mm256_load_si256(reinterpret_cast<const __m256i*>(pairs.shuffle));
  __m256i weight = _mm256_load_si256(reinterpret_cast<const __m256i*>(pairs.weight));
  __m256i weight0 = _mm256_mullo_epi16(weight, row0);
  __m256i weight1 = _mm256_mullo_epi16(weight, row1);
  const int32_t start = pairs.base[0] + std::min(pairs.step, 0);
  auto four = [&](int32_t q) KERNEL_ATTR {
    int32_t first = start + 2 * q * pairs.step;
    int32_t second = 0;
    if constexpr (!kUniform) {
      first = pairs.base[2 * q];
      second = pairs.base[2 * q + 1];
      shuffle = _mm256_load_si256(reinterpret_cast<const __m256i*>(pairs.shuffle + 32 * q));
      weight = _mm256_load_si256(reinterpret_cast<const __m256i*>(pairs.weight + 32 * q));
      weight0 = _mm256_mullo_epi16(weight, row0);
      weight1 = _mm256_mullo_epi16(weight, row1);
    }
    __m256i sum = quarter_four<kUniform>(p0, first, second, words, shuffle, weight0);
    if constexpr (kBlend) sum = _mm256_add_epi16(sum, quarter_four<kUniform>(p1, first, second, words, shuffle, weight1));
    return _mm256_srli_epi16(_mm256_add_epi16(sum, round), 4);
  };
  int32_t x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m256i first = four(x / 4);
    const __m256i second = four(x / 4 + 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(first, second), 0xD8));
  }
  return x;
}

// Outputs [x, n) of `bgra_quarter_row`, one at a time.
KERNEL_ATTR static void quarter_tail(const uint8_t* p0, const uint8_t* p1, int32_t wy, const HTaps& taps,
                                     uint32_t* __restrict out, int32_t x, int32_t n) {
  const int32_t fy = 64 * wy;
  for (; x < n; ++x) {
    const uint32_t a = taps.weight[x] & 0xFFFF;
    const uint32_t b = taps.weight[x] >> 16;
    const uint8_t* s0 = p0 + taps.offset[x];
    const uint8_t* s1 = p1 + taps.offset[x];
    uint32_t pixel = 0;
    for (int c = 0; c < 4; ++c) {
      const uint32_t h0 = s0[c] * a + s0[4 + c] * b;
      const uint32_t h1 = s1[c] * a + s1[4 + c] * b;
      pixel |= ((h0 * static_cast<uint32_t>(256 - fy) + h1 * static_cast<uint32_t>(fy) + 32768) >> 16) << (8 * c);
    }
    out[x] = pixel;
  }
}

// One output row of a BGRA source whose weights are all multiples of 64 (see `PairTaps`),
// scaled in both directions at once. With weights divided by 64 (each pair summing to 4),
// the sum S of the four weighted samples of the plain path is 4096 times their sum T with
// the small weights; its result (S + 32768) >> 16 (see `rgb_row_same_range`) is then
// (T + 8) >> 4, and T never leaves 12 bits. `wy` is the weight of row `p1`, out of 4.
template <bool kBlend>
KERNEL_ATTR static void bgra_quarter_row(const uint8_t* p0, const uint8_t* p1, int32_t wy, const PairTaps& pairs,
                                         const HTaps& taps, uint32_t* __restrict out, int32_t n) {
  const int32_t x = pairs.uniform ? quarter_row_body<kBlend, true>(p0, p1, wy, pairs, out, n)
                                  : quarter_row_body<kBlend, false>(p0, p1, wy, pairs, out, n);
  quarter_tail(p0, p1, wy, taps, out, x, n);
}
}  // namespace avx2
#undef KERNEL_ATTR

// AVX-512 (with byte permutes) for the passes that dominate the frame writes and the
// camera: NV12 rows whose luma is not rescaled and their chroma doubled in width, and BGRA
// scaled by multiples of 64. The same arithmetic as the AVX2 kernels, twice as wide, so the
// same bytes.
#define KERNEL_ATTR __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi")))
namespace avx512 {

struct YuvWide {
  __m512i y_offset, ky, rv, gu, gv, bu, bias, sign, opaque;
};

KERNEL_ATTR static inline YuvWide yuv_wide(const YuvCoefficients& k) {
  return {_mm512_set1_epi16(static_cast<int16_t>(k.y_offset)), _mm512_set1_epi16(static_cast<int16_t>(k.y16)),
          _mm512_set1_epi16(static_cast<int16_t>(k.rv16)),     _mm512_set1_epi16(static_cast<int16_t>(k.gu16)),
          _mm512_set1_epi16(static_cast<int16_t>(k.gv16)),     _mm512_set1_epi16(static_cast<int16_t>(k.bu16)),
          _mm512_set1_epi16(static_cast<int16_t>(k.bias16)),   _mm512_set1_epi16(static_cast<int16_t>(0x8000)),
          _mm512_set1_epi16(255)};
}

// `avx2::store_rgb16` for 32 pixels.
KERNEL_ATTR static inline void store_rgb32(__m512i yy, __m512i u, __m512i v, const YuvWide& c, uint32_t* out) {
  const __m512i cb = _mm512_xor_si512(u, c.sign);
  const __m512i cr = _mm512_xor_si512(v, c.sign);
  const __m512i r = _mm512_adds_epi16(yy, _mm512_slli_epi16(_mm512_mulhi_epi16(cr, c.rv), 1));
  const __m512i g = _mm512_adds_epi16(_mm512_adds_epi16(yy, _mm512_slli_epi16(_mm512_mulhi_epi16(cb, c.gu), 1)),
                                      _mm512_slli_epi16(_mm512_mulhi_epi16(cr, c.gv), 1));
  const __m512i b = _mm512_adds_epi16(yy, _mm512_slli_epi16(_mm512_mulhi_epi16(cb, c.bu), 1));
  const __m512i br = _mm512_packus_epi16(_mm512_srai_epi16(b, 6), _mm512_srai_epi16(r, 6));
  const __m512i ga = _mm512_packus_epi16(_mm512_srai_epi16(g, 6), c.opaque);
  const __m512i bg = _mm512_unpacklo_epi8(br, ga);
  const __m512i ra = _mm512_unpackhi_epi8(br, ga);
  // Per 128-bit lane k (pixels 8k to 8k + 7): its first four pixels, then its last four.
  const __m512i lo = _mm512_unpacklo_epi16(bg, ra);
  const __m512i hi = _mm512_unpackhi_epi16(bg, ra);
  _mm512_storeu_si512(out, _mm512_permutex2var_epi64(lo, _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), hi));
  _mm512_storeu_si512(out + 16, _mm512_permutex2var_epi64(lo, _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15), hi));
}

template <bool kReversed, bool kBlendChroma, bool kFullRange>
KERNEL_ATTR static void yuv_row_bytes_of(const uint8_t* luma, const uint16_t* __restrict c0,
                                         const uint16_t* __restrict c1, int32_t fc, int32_t stride,
                                         const YuvCoefficients& k, uint32_t* __restrict out, int32_t n) {
  const __m512i wc0 = _mm512_set1_epi16(static_cast<int16_t>((256 - fc) << 8));
  const __m512i wc1 = _mm512_set1_epi16(static_cast<int16_t>(fc << 8));
  // Reverses the bytes of each 128-bit half; swapping the halves completes the reversal.
  const __m256i reverse = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,  //
                                           15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const YuvWide c = yuv_wide(k);
  int32_t x = 0;
  for (; x + 32 <= n; x += 32) {
    __m256i bytes;
    if constexpr (kReversed) {
      bytes = _mm256_permute4x64_epi64(
          _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(luma - x - 31)), reverse), 0x4E);
    } else {
      bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(luma + x));
    }
    __m512i u = _mm512_loadu_si512(c0 + x);
    __m512i v = _mm512_loadu_si512(c0 + stride + x);
    if constexpr (kBlendChroma) {
      u = _mm512_add_epi16(_mm512_mulhi_epu16(u, wc0), _mm512_mulhi_epu16(_mm512_loadu_si512(c1 + x), wc1));
      v = _mm512_add_epi16(_mm512_mulhi_epu16(v, wc0), _mm512_mulhi_epu16(_mm512_loadu_si512(c1 + stride + x), wc1));
    }
    const __m512i wide = _mm512_cvtepu8_epi16(bytes);
    if constexpr (kFullRange) {
      store_rgb32(_mm512_adds_epi16(_mm512_slli_epi16(wide, 6), c.bias), u, v, c, out + x);
    } else {
      const __m512i yy = _mm512_mulhi_epu16(_mm512_subs_epu16(_mm512_slli_epi16(wide, 8), c.y_offset), c.ky);
      store_rgb32(_mm512_adds_epi16(yy, c.bias), u, v, c, out + x);
    }
  }
  if (x < n) {
    avx2::yuv_row_bytes_wide_of<kReversed, kBlendChroma, kFullRange>(kReversed ? luma - x : luma + x, c0 + x, c1 + x,
                                                                     fc, stride, k, out + x, n - x);
  }
}

template <bool kReversed, bool kBlendChroma>
KERNEL_ATTR static void yuv_row_bytes(const uint8_t* luma, const uint16_t* __restrict c0,
                                      const uint16_t* __restrict c1, int32_t fc, int32_t stride,
                                      const YuvCoefficients& k, uint32_t* __restrict out, int32_t n) {
  if (k.y_offset == 0 && k.y16 == 16384) {
    yuv_row_bytes_of<kReversed, kBlendChroma, true>(luma, c0, c1, fc, stride, k, out, n);
  } else {
    yuv_row_bytes_of<kReversed, kBlendChroma, false>(luma, c0, c1, fc, stride, k, out, n);
  }
}

// `avx2::hscale_chroma_double`, 32 pairs a step. Mirrored, the pairs are reversed as they
// are loaded, so that the left and right samples trade weights.
template <bool kReversed>
KERNEL_ATTR static void hscale_chroma_double(const uint8_t* src, const HTaps& taps, uint16_t* out, int32_t n) {
  alignas(64) static constexpr uint16_t kReverse[32] = {31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21,
                                                        20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10,
                                                        9,  8,  7,  6,  5,  4,  3,  2,  1,  0};
  const uint8_t* base = src + taps.offset[1];
  const int32_t pairs = (n - 2) / 2;
  const __m512i low_byte = _mm512_set1_epi16(0xFF);
  const __m512i left_weight = _mm512_set1_epi16(kReversed ? 64 : 192);
  const __m512i right_weight = _mm512_set1_epi16(kReversed ? 192 : 64);
  const __m512i reverse = _mm512_load_si512(kReverse);
  int32_t j = 0;
  for (; j + 32 <= pairs; j += 32) {
    const uint8_t* at = kReversed ? base - 2 * (j + 31) : base + 2 * j;
    __m512i a = _mm512_loadu_si512(at);
    __m512i b = _mm512_loadu_si512(at + 2);
    if constexpr (kReversed) {
      a = _mm512_maskz_permutexvar_epi16(~0U, reverse, a);
      b = _mm512_maskz_permutexvar_epi16(~0U, reverse, b);
    }
    const __m512i planes[2][2] = {{_mm512_and_si512(a, low_byte), _mm512_and_si512(b, low_byte)},
                                  {_mm512_srli_epi16(a, 8), _mm512_srli_epi16(b, 8)}};
    for (int plane = 0; plane < 2; ++plane) {
      const __m512i left = planes[plane][0];
      const __m512i right = planes[plane][1];
      const __m512i first =
          _mm512_add_epi16(_mm512_mullo_epi16(left, left_weight), _mm512_mullo_epi16(right, right_weight));
      const __m512i second =
          _mm512_add_epi16(_mm512_mullo_epi16(left, right_weight), _mm512_mullo_epi16(right, left_weight));
      // Per 128-bit lane k: the outputs of pairs 8k to 8k + 3, then of 8k + 4 to 8k + 7.
      const __m512i lo = _mm512_unpacklo_epi16(first, second);
      const __m512i hi = _mm512_unpackhi_epi16(first, second);
      uint16_t* to = out + plane * n + 1 + 2 * j;
      _mm512_storeu_si512(to, _mm512_permutex2var_epi64(lo, _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), hi));
      _mm512_storeu_si512(to + 32, _mm512_permutex2var_epi64(lo, _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15), hi));
    }
  }
  avx2::hscale_chroma_double_from<kReversed>(src, taps, out, n, j);
}

// `avx2::bgra_quarter_row` for uniform tables, eight outputs (four pairs) from one 64-byte
// window a row; other tables go to the AVX2 kernel.
template <bool kBlend>
KERNEL_ATTR static void bgra_quarter_row(const uint8_t* p0, const uint8_t* p1, int32_t wy, const PairTaps& pairs,
                                         const HTaps& taps, uint32_t* __restrict out, int32_t n) {
  if (!pairs.uniform) return avx2::bgra_quarter_row<kBlend>(p0, p1, wy, pairs, taps, out, n);
  const __m512i octet = _mm512_loadu_si512(pairs.octet);
  const __m512i weight =
      _mm512_maskz_broadcast_i64x4(0xFF, _mm256_load_si256(reinterpret_cast<const __m256i*>(pairs.weight)));
  const __m512i weight0 = _mm512_mullo_epi16(weight, _mm512_set1_epi16(static_cast<int16_t>(4 - wy)));
  const __m512i weight1 = _mm512_mullo_epi16(weight, _mm512_set1_epi16(static_cast<int16_t>(wy)));
  const __m512i round = _mm512_set1_epi16(8);
  const int32_t start = pairs.base[0] + std::min(0, 3 * pairs.step);
  // Outputs 8o to 8o + 7, each channel's result in a 16-bit lane, a pair to a 128-bit lane.
  auto eight = [&](int32_t o) KERNEL_ATTR {
    const int32_t first = start + 4 * o * pairs.step;
    __m512i sum = _mm512_maddubs_epi16(_mm512_maskz_permutexvar_epi8(~0ULL, octet, _mm512_loadu_si512(p0 + first)), weight0);
    if constexpr (kBlend) {
      sum = _mm512_add_epi16(
          sum, _mm512_maddubs_epi16(_mm512_maskz_permutexvar_epi8(~0ULL, octet, _mm512_loadu_si512(p1 + first)), weight1));
    }
    return _mm512_srli_epi16(_mm512_add_epi16(sum, round), 4);
  };
  // Packing two sets of eight gives per 128-bit lane k pair k of the first, then of the second.
  const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  // The two rows after these, fetched while these are scaled: the next output rows read them,
  // and a large source (the camera's copy of the frame) has mostly left the caches by then.
  // Addresses as integers: past the last rows they lie outside the picture, which a prefetch
  // may touch.
  const uintptr_t gap = static_cast<uintptr_t>(p1 - p0);
  const uintptr_t next = reinterpret_cast<uintptr_t>(p1) + gap;
  int32_t x = 0;
  for (; x + 16 <= n; x += 16) {
    const uintptr_t ahead = next + static_cast<uintptr_t>(static_cast<intptr_t>(start + x / 2 * pairs.step));
    for (const uintptr_t line : {ahead, ahead + 64, ahead + gap, ahead + gap + 64}) {
      _mm_prefetch(reinterpret_cast<const char*>(line), _MM_HINT_T0);
    }
    const __m512i bytes = _mm512_packus_epi16(eight(x / 8), eight(x / 8 + 1));
    _mm512_storeu_si512(out + x, _mm512_maskz_permutexvar_epi64(0xFF, order, bytes));
  }
  avx2::quarter_tail(p0, p1, wy, taps, out, x, n);
}

}  // namespace avx512
#undef KERNEL_ATTR
#endif

bool use_avx2() {
#if defined(__x86_64__)
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported && detail::wide_kernels_allowed();
#else
  return false;
#endif
}

bool use_avx512() {
#if defined(__x86_64__)
  static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi");
  return supported && use_avx2() && detail::widest_kernels_allowed();
#else
  return false;
#endif
}

// The kernels of one instruction set.
using YuvRow = void (*)(const uint16_t*, const uint16_t*, int32_t, const uint16_t*, const uint16_t*, int32_t,
                        int32_t, const YuvCoefficients&, uint32_t*, int32_t);
using YuvRowBytes = void (*)(const uint8_t*, const uint16_t*, const uint16_t*, int32_t, int32_t,
                            const YuvCoefficients&, uint32_t*, int32_t);
struct Kernels {
  bool blocks;  // the horizontal kernels use the block tables
  void (*hscale_luma)(const uint8_t*, const HTaps&, uint16_t*, int32_t);
  void (*hscale_chroma)(const uint8_t*, const HTaps&, uint16_t*, int32_t);
  // The same for taps that double the chroma's width (see `doubles_chroma`), [reversed];
  // null: none.
  void (*hscale_chroma_double[2])(const uint8_t*, const HTaps&, uint16_t*, int32_t);
  void (*hscale_bgra)(const uint8_t*, const HTaps&, uint64_t*, int32_t);
  YuvRow yuv_row[2][2];
  YuvRowBytes yuv_row_bytes[2][2];  // [reversed][blend chroma]
  void (*rgb_row[2])(const uint64_t*, const uint64_t*, int32_t, const RgbMapping&, uint32_t*, int32_t);
  // The same where the range stays as it is.
  void (*rgb_row_same_range[2])(const uint64_t*, const uint64_t*, int32_t, const RgbMapping&, uint32_t*, int32_t);
  // A BGRA row scaled in both directions where the range stays and every weight is a
  // multiple of 64 (see `PairTaps`), [blend]; null: none.
  void (*bgra_quarter_row[2])(const uint8_t*, const uint8_t*, int32_t, const PairTaps&, const HTaps&, uint32_t*,
                              int32_t);
  void (*fill_row)(uint32_t*, int32_t, uint32_t);
  void (*reverse_row)(const uint32_t*, uint32_t*, int32_t);
};

const Kernels& kernels() {
  static const Kernels baseline_table{
      false,
      baseline::hscale_luma,
      baseline::hscale_chroma,
      {nullptr, nullptr},
      baseline::hscale_bgra,
      {{baseline::yuv_row<false, false>, baseline::yuv_row<false, true>},
       {baseline::yuv_row<true, false>, baseline::yuv_row<true, true>}},
      {{baseline::yuv_row_bytes<false, false>, baseline::yuv_row_bytes<false, true>},
       {baseline::yuv_row_bytes<true, false>, baseline::yuv_row_bytes<true, true>}},
      {baseline::rgb_row<false>, baseline::rgb_row<true>},
      {baseline::rgb_row<false>, baseline::rgb_row<true>},
      {nullptr, nullptr},
      baseline::fill_row,
      baseline::reverse_row};
#if defined(__x86_64__)
  static const Kernels avx2_table{
      true,
      avx2::hscale_luma_blocks,
      avx2::hscale_chroma_blocks,
      {avx2::hscale_chroma_double<false>, avx2::hscale_chroma_double<true>},
      avx2::hscale_bgra_wide,
      {{avx2::yuv_row_wide<false, false>, avx2::yuv_row_wide<false, true>},
       {avx2::yuv_row_wide<true, false>, avx2::yuv_row_wide<true, true>}},
      {{avx2::yuv_row_bytes_wide<false, false>, avx2::yuv_row_bytes_wide<false, true>},
       {avx2::yuv_row_bytes_wide<true, false>, avx2::yuv_row_bytes_wide<true, true>}},
      {avx2::rgb_row<false>, avx2::rgb_row<true>},
      {avx2::rgb_row_same_range<false>, avx2::rgb_row_same_range<true>},
      {avx2::bgra_quarter_row<false>, avx2::bgra_quarter_row<true>},
      avx2::fill_row,
      avx2::reverse_row};
  static const Kernels avx512_table = [] {
    Kernels table = avx2_table;
    table.yuv_row_bytes[0][0] = avx512::yuv_row_bytes<false, false>;
    table.yuv_row_bytes[0][1] = avx512::yuv_row_bytes<false, true>;
    table.yuv_row_bytes[1][0] = avx512::yuv_row_bytes<true, false>;
    table.yuv_row_bytes[1][1] = avx512::yuv_row_bytes<true, true>;
    table.hscale_chroma_double[0] = avx512::hscale_chroma_double<false>;
    table.hscale_chroma_double[1] = avx512::hscale_chroma_double<true>;
    table.bgra_quarter_row[0] = avx512::bgra_quarter_row<false>;
    table.bgra_quarter_row[1] = avx512::bgra_quarter_row<true>;
    return table;
  }();
  if (use_avx512()) return avx512_table;
  if (use_avx2()) return avx2_table;
#endif
  return baseline_table;
}

// Where output positions [clip, clip + n) of a destination span of `dst_len` starting at
// `dst_start` sample the source. `src_start` and `src_len` give the source span in luma
// units; `chroma` halves them (NV12 chroma is sited at the centre of each 2 x 2 block).
// Samples are clamped to [lo, hi].
struct Span {
  int32_t dst_start;
  int32_t dst_len;
  int32_t src_start;
  int32_t src_len;
  bool flip;
  bool chroma;
  int32_t lo;
  int32_t hi;
};

// Sample position of output index u (already flipped) in 16.16 fixed point, unclamped.
int64_t sample_position(const Span& s, int32_t u) {
  const int64_t start = static_cast<int64_t>(s.src_start) << 16;
  const int64_t len = static_cast<int64_t>(s.src_len) << 16;
  int64_t p = start + (static_cast<int64_t>(2 * u + 1) * len) / (2 * static_cast<int64_t>(s.dst_len));
  if (s.chroma) p /= 2;
  return p - 32768;
}

struct Tap {
  int32_t index;
  int32_t frac;  // 0..255, weight of index + 1
};

Tap tap(const Span& s, int32_t position) {
  int32_t u = position - s.dst_start;
  if (s.flip) u = s.dst_len - 1 - u;
  int64_t p = sample_position(s, u);
  const int64_t lo = static_cast<int64_t>(s.lo) << 16;
  const int64_t hi = static_cast<int64_t>(s.hi) << 16;
  p = std::clamp(p, lo, hi);
  int32_t index = static_cast<int32_t>(p >> 16);
  int32_t frac = static_cast<int32_t>(((p & 0xFFFF) + 128) >> 8);
  if (frac == 256) {
    ++index;
    frac = 0;
  }
  if (index >= s.hi) {
    index = s.hi;
    frac = 0;
  }
  return {index, frac};
}

// Whether chroma taps of `n` outputs double the chroma's width: outputs 1 to n - 2 read
// chroma j and j + 1 in pairs, weighted 3:1 then 1:3, from the left on; or, with `reversed`,
// from the right on, weighted 1:3 then 3:1.
bool doubles_chroma(const HTaps& taps, int32_t n, bool reversed) {
  if (n < 4 || n % 2 != 0) return false;
  constexpr uint32_t kNear = 192 | 64u << 16;
  constexpr uint32_t kFar = 64 | 192u << 16;
  const int32_t step = reversed ? -2 : 2;
  for (int32_t k = 1; k < n - 1; ++k) {
    const int32_t pair = (k - 1) / 2;
    const bool first = (k - 1) % 2 == 0;
    if (taps.offset[k] != taps.offset[1] + step * pair || taps.weight[k] != (first != reversed ? kNear : kFar)) {
      return false;
    }
  }
  return true;
}

// Carves aligned arrays out of the scratch bytes.
class Arena {
 public:
  explicit Arena(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  template <typename T>
  void reserve(size_t count) {
    needed_ += (count * sizeof(T) + 63) / 64 * 64;
  }
  void commit() {
    if (bytes_.size() < needed_ + 64) bytes_.resize(needed_ + 64);
    auto base = reinterpret_cast<uintptr_t>(bytes_.data());
    next_ = (base + 63) / 64 * 64;
  }
  template <typename T>
  T* take(size_t count) {
    T* out = reinterpret_cast<T*>(next_);
    next_ += (count * sizeof(T) + 63) / 64 * 64;
    return out;
  }

 private:
  std::vector<uint8_t>& bytes_;
  size_t needed_ = 0;
  uintptr_t next_ = 0;
};

// Reserves and fills the taps of `n` outputs. `step` turns a sample index into a byte
// offset; `picks` lists the byte distances from the left sample that a kernel reads, left
// samples first (luma {0, 1}; chroma {0, 2, 1, 3}: U left, U right, V left, V right).
class TapBuilder {
 public:
  TapBuilder(const Span& span, int32_t clip, int32_t n, int32_t step, std::initializer_list<int32_t> picks)
      : span_(span), clip_(clip), n_(n), step_(step) {
    for (int32_t pick : picks) picks_[pick_count_++] = pick;
  }

  void reserve(Arena& arena, bool blocks) const {
    arena.reserve<int32_t>(n_);
    arena.reserve<uint32_t>(n_);
    if (!blocks) return;
    arena.reserve<int32_t>(2 * (n_ / 8 + 1));
    arena.reserve<uint8_t>((n_ / 8 + 1) * 32 * pick_count_);
    arena.reserve<uint16_t>((n_ / 8 + 1) * 16);
  }

  // With `fill` false, the tables were built in the same place before: only their addresses
  // are taken.
  HTaps build(Arena& arena, bool blocks, bool fill = true) const {
    auto* offset = arena.take<int32_t>(n_);
    auto* weight = arena.take<uint32_t>(n_);
    if (!fill) {
      HTaps taps{offset, weight};
      if (!blocks) return taps;
      const int32_t count = n_ / 8 + 1;
      taps.block_base = arena.take<int32_t>(2 * count);
      taps.block_shuffle = arena.take<uint8_t>(count * 32 * pick_count_);
      taps.block_weight = arena.take<uint16_t>(count * 16);
      return taps;
    }
    for (int32_t k = 0; k < n_; ++k) {
      const Tap t = tap(span_, clip_ + k);
      offset[k] = t.index * step_;
      weight[k] = static_cast<uint32_t>(256 - t.frac) | static_cast<uint32_t>(t.frac) << 16;
    }
    HTaps taps;
    taps.offset = offset;
    taps.weight = weight;
    if (!blocks) return taps;
    const int32_t count = n_ / 8 + 1;
    auto* base = arena.take<int32_t>(2 * count);
    auto* shuffle = arena.take<uint8_t>(count * 32 * pick_count_);
    auto* block_weight = arena.take<uint16_t>(count * 16);
    for (int32_t b = 0; b < n_ / 8; ++b) {
      const int32_t* at = offset + 8 * b;
      uint8_t* masks = shuffle + static_cast<size_t>(b) * 32 * pick_count_;
      if (fits(at, 0, 8)) {
        base[2 * b] = low(at, 0, 8);
        base[2 * b + 1] = -1;
        fill_masks(at, 0, 8, base[2 * b], masks);
      } else if (fits(at, 0, 4) && fits(at, 4, 8)) {
        base[2 * b] = low(at, 0, 4);
        base[2 * b + 1] = low(at, 4, 8);
        fill_masks(at, 0, 4, base[2 * b], masks);
        fill_masks(at, 4, 8, base[2 * b + 1], masks + 16 * pick_count_);
      } else {
        base[2 * b] = -1;
        base[2 * b + 1] = -1;
        continue;
      }
      for (int32_t j = 0; j < 8; ++j) {
        block_weight[16 * b + j] = static_cast<uint16_t>(weight[8 * b + j] & 0xFFFF);
        block_weight[16 * b + 8 + j] = static_cast<uint16_t>(weight[8 * b + j] >> 16);
      }
    }
    taps.block_base = base;
    taps.block_shuffle = shuffle;
    taps.block_weight = block_weight;
    return taps;
  }

 private:
  int32_t widest() const { return *std::max_element(picks_.begin(), picks_.begin() + pick_count_); }
  static int32_t low(const int32_t* at, int32_t from, int32_t to) { return *std::min_element(at + from, at + to); }
  // Whether the samples of outputs [from, to) lie in one 16-byte window.
  bool fits(const int32_t* at, int32_t from, int32_t to) const {
    return *std::max_element(at + from, at + to) + widest() - low(at, from, to) <= 15;
  }
  // Shuffles for one window: lanes [from, to) pick their samples, the other lanes get zero.
  void fill_masks(const int32_t* at, int32_t from, int32_t to, int32_t window, uint8_t* masks) const {
    for (size_t pick = 0; pick < pick_count_; ++pick) {
      uint8_t* mask = masks + pick * 16;
      for (int32_t j = 0; j < 8; ++j) {
        const bool mine = j >= from && j < to;
        mask[2 * j] = mine ? static_cast<uint8_t>(at[j] + picks_[pick] - window) : 0x80;
        mask[2 * j + 1] = 0x80;  // zero high byte
      }
    }
  }

  Span span_;
  int32_t clip_;
  int32_t n_;
  int32_t step_;
  std::array<int32_t, 4> picks_{};
  size_t pick_count_ = 0;
};

void reserve_pair_taps(Arena& arena, int32_t n) {
  const auto pairs = static_cast<size_t>(n / 4) * 2;
  arena.reserve<int32_t>(pairs);
  arena.reserve<uint8_t>(pairs * 16);
  arena.reserve<int8_t>(pairs * 16);
}

// The pair tables of the first n / 4 * 4 outputs of BGRA taps `t` (see `PairTaps`); false
// when a weight is not a multiple of 64 or a pair's pixels do not lie in one window.
bool build_pair_taps(const HTaps& t, int32_t n, Arena& arena, PairTaps* out) {
  const int32_t pairs = n / 4 * 2;
  auto* base = arena.take<int32_t>(static_cast<size_t>(pairs));
  auto* shuffle = arena.take<uint8_t>(static_cast<size_t>(pairs) * 16);
  auto* weight = arena.take<int8_t>(static_cast<size_t>(pairs) * 16);
  for (int32_t p = 0; p < pairs; ++p) {
    const int32_t a = t.offset[2 * p];
    const int32_t b = t.offset[2 * p + 1];
    base[p] = std::min(a, b);
    if (std::max(a, b) + 8 - base[p] > 16) return false;
    for (int32_t j = 0; j < 2; ++j) {
      const uint32_t w = t.weight[2 * p + j];
      if ((w & 63) != 0) return false;  // the right weight is then a multiple of 64 too
      for (int32_t c = 0; c < 4; ++c) {
        const size_t lane = static_cast<size_t>(p) * 16 + 8 * j + 2 * c;
        shuffle[lane] = static_cast<uint8_t>(t.offset[2 * p + j] - base[p] + c);
        shuffle[lane + 1] = static_cast<uint8_t>(t.offset[2 * p + j] - base[p] + 4 + c);
        weight[lane] = static_cast<int8_t>((w & 0xFFFF) / 64);
        weight[lane + 1] = static_cast<int8_t>((w >> 16) / 64);
      }
    }
  }
  *out = {base, shuffle, weight};
  if (pairs < 2) return true;
  const int32_t step = base[1] - base[0];
  out->uniform = std::abs(step) <= 16;
  for (int32_t p = 1; out->uniform && p < pairs; ++p) {
    out->uniform = base[p] - base[p - 1] == step &&
                   std::memcmp(shuffle + 16 * p, shuffle + 16 * (p % 2), 16) == 0 &&
                   std::memcmp(weight + 16 * p, weight + 16 * (p % 2), 16) == 0;
  }
  if (!out->uniform) return true;
  // The 32 bytes start at the lower of the two windows of a quad.
  out->step = step;
  const int32_t first = step < 0 ? -step / 4 : 0;
  const int32_t second = step < 0 ? 0 : step / 4;
  for (int32_t i = 0; i < 4; ++i) {
    out->words[i] = first + i;
    out->words[4 + i] = second + i;
  }
  // Four pairs from 64 bytes starting at the lowest of their windows.
  const int32_t lowest = std::min(0, 3 * step);
  for (int32_t p = 0; p < 4; ++p) {
    for (int32_t i = 0; i < 16; ++i) {
      out->octet[16 * p + i] = static_cast<uint8_t>(p * step - lowest + shuffle[16 * (p % 2) + i]);
    }
  }
  return true;
}

// Two horizontally scaled source rows, so consecutive output rows reuse what they share.
template <typename T>
class RowPair {
 public:
  void init(T* a, T* b) {
    rows_[0] = a;
    rows_[1] = b;
  }
  // Pointers to rows i and j (j may equal i); `fill(row, out)` scales a row when missing.
  template <typename Fill>
  void get(int32_t i, int32_t j, const T** ri, const T** rj, Fill&& fill) {
    int a = find(i);
    if (a < 0) {
      a = (j != i && index_[0] == j) ? 1 : 0;
      fill(i, rows_[a]);
      index_[a] = i;
    }
    *ri = rows_[a];
    if (j == i) {
      *rj = rows_[a];
      return;
    }
    int b = find(j);
    if (b < 0) {
      b = 1 - a;
      fill(j, rows_[b]);
      index_[b] = j;
    }
    *rj = rows_[b];
  }

 private:
  int find(int32_t i) const { return index_[0] == i ? 0 : (index_[1] == i ? 1 : -1); }
  T* rows_[2] = {nullptr, nullptr};
  int32_t index_[2] = {-1, -1};
};

// One blit clipped to its target: output columns [x0, x0 + n) of rows [y0, y1).
struct Blit {
  const Source& source;
  const Target& target;
  const Kernels& kern;
  int32_t x0;
  int32_t x1;
  int32_t y0;
  int32_t y1;
  int32_t n;
  Span luma_x;
  Span luma_y;
  // Everything the tables depend on: the same geometry finds them as the last blit left them.
  std::array<int64_t, 24> geometry;
  bool reuse;  // the scratch holds the tables of `geometry`

  uint32_t* out_row(int32_t y) const {
    return reinterpret_cast<uint32_t*>(target.pixels + static_cast<size_t>(y) * target.pitch) + x0;
  }
};

std::array<int64_t, 24> table_geometry(const Source& source, const Target& target, const Kernels& kern) {
  const Rect& src = source.rect;
  const Rect& dst = target.rect;
  const bool same_range = source.rgb_range == target.rgb_range;
  return {reinterpret_cast<intptr_t>(&kern),
          source.nv12,
          same_range,
          source.width,
          source.height,
          src.left,
          src.top,
          src.right,
          src.bottom,
          source.plane2 != nullptr,
          !source.padded_rows,
          target.width,
          target.height,
          dst.left,
          dst.top,
          dst.right,
          dst.bottom,
          target.flip_horizontal,
          target.flip_vertical};
}

// The NV12 tables and row buffers of one blit, carved out of the scratch bytes.
struct Nv12Tables {
  HTaps luma;
  HTaps chroma;
  Tap* luma_rows;    // the vertical taps of each output row
  Tap* chroma_rows;
  RowPair<uint16_t> scaled_luma;
  RowPair<uint16_t> scaled_chroma;
  // Padded copies for rows of memory without padding: planar chroma interleaved into one,
  // and the last luma row (the only one whose over-read could leave the plane); null when
  // not needed.
  uint8_t* interleaved;
  uint8_t* last_luma;
  size_t chroma_bytes;  // of an interleaved chroma row
};

// Lays the NV12 tables out in the scratch and fills them, unless the blit reuses them.
Nv12Tables carve_nv12_tables(const Blit& b, Arena& arena) {
  const Source& source = b.source;
  const Rect& src = source.rect;
  const Rect& dst = b.target.rect;
  const int32_t n = b.n;
  const Span chroma_x{dst.left, dst.width(),  src.left, src.width(), b.target.flip_horizontal, true, src.left / 2,
                      (src.right + 1) / 2 - 1};
  const Span chroma_y{dst.top, dst.height(), src.top, src.height(), b.target.flip_vertical, true, src.top / 2,
                      (src.bottom + 1) / 2 - 1};
  const TapBuilder luma_taps(b.luma_x, b.x0, n, 1, {0, 1});
  const TapBuilder chroma_taps(chroma_x, b.x0, n, 2, {0, 2, 1, 3});
  const bool planar = source.plane2 != nullptr;
  const bool copy_last_luma = !source.padded_rows;
  const size_t chroma_bytes = static_cast<size_t>((source.width + 1) / 2) * 2;
  luma_taps.reserve(arena, b.kern.blocks);
  chroma_taps.reserve(arena, b.kern.blocks);
  arena.reserve<Tap>(b.y1 - b.y0);
  arena.reserve<Tap>(b.y1 - b.y0);
  arena.reserve<uint16_t>(n);
  arena.reserve<uint16_t>(n);
  arena.reserve<uint16_t>(2 * n);
  arena.reserve<uint16_t>(2 * n);
  if (planar) arena.reserve<uint8_t>(chroma_bytes + kRowSlack);
  if (copy_last_luma) arena.reserve<uint8_t>(source.width + kRowSlack);
  arena.commit();
  Nv12Tables t;
  t.luma = luma_taps.build(arena, b.kern.blocks, !b.reuse);
  t.chroma = chroma_taps.build(arena, b.kern.blocks, !b.reuse);
  t.luma_rows = arena.take<Tap>(b.y1 - b.y0);
  t.chroma_rows = arena.take<Tap>(b.y1 - b.y0);
  if (!b.reuse) {
    for (int32_t y = b.y0; y < b.y1; ++y) {
      t.luma_rows[y - b.y0] = tap(b.luma_y, y);
      t.chroma_rows[y - b.y0] = tap(chroma_y, y);
    }
  }
  t.scaled_luma.init(arena.take<uint16_t>(n), arena.take<uint16_t>(n));
  t.scaled_chroma.init(arena.take<uint16_t>(2 * n), arena.take<uint16_t>(2 * n));
  t.interleaved = planar ? arena.take<uint8_t>(chroma_bytes + kRowSlack) : nullptr;
  t.last_luma = copy_last_luma ? arena.take<uint8_t>(source.width + kRowSlack) : nullptr;
  t.chroma_bytes = chroma_bytes;
  return t;
}

// 0: the general chroma kernel; 1 + reversed: the one that doubles the chroma's width.
int choose_chroma_kernel(const Kernels& kern, const HTaps& chroma, int32_t n) {
  int chroma_kernel = 0;
  for (const bool reversed : {false, true}) {
    if (kern.hscale_chroma_double[reversed] && doubles_chroma(chroma, n, reversed)) chroma_kernel = 1 + reversed;
  }
  return chroma_kernel;
}

// Whether the luma is not rescaled (output k reads source byte offset[0] + k, or - k when
// mirrored, unblended), so it is read straight from the source rows.
bool luma_reads_direct(const Blit& b, const HTaps& luma, int32_t luma_step) {
  bool direct = b.source.rect.width() == b.target.rect.width() && (luma_step == 1 || luma_step == -1);
  for (int32_t i = 0; direct && i < b.n; ++i) {
    direct = luma.offset[i] == luma.offset[0] + i * luma_step && luma.weight[i] == 256;
  }
  return direct;
}

void convert_nv12(const Blit& b, Scratch& scratch, Arena& arena) {
  const Source& source = b.source;
  const Kernels& kern = b.kern;
  const int32_t n = b.n;
  Nv12Tables t = carve_nv12_tables(b, arena);
  const HTaps& lt = t.luma;
  const HTaps& ct = t.chroma;
  const YuvCoefficients k = yuv_coefficients(source.matrix, source.yuv_range, b.target.rgb_range);
  const uint8_t* luma = source.plane0;
  const uint8_t* chroma = source.plane1;
  const size_t pitch = source.pitch;
  const size_t chroma_pitch = source.chroma_pitch;
  const auto last_row = static_cast<int32_t>(source.height) - 1;
  uint8_t* const last_luma = t.last_luma;
  auto fill_luma = [&](int32_t row, uint16_t* out) {
    const uint8_t* pixels = luma + static_cast<size_t>(row) * pitch;
    if (last_luma && row == last_row) {
      std::memcpy(last_luma, pixels, source.width);
      pixels = last_luma;
    }
    kern.hscale_luma(pixels, lt, out, n);
  };
  const int chroma_kernel = b.reuse ? scratch.chroma_kernel : choose_chroma_kernel(kern, ct, n);
  const auto hscale_chroma = chroma_kernel ? kern.hscale_chroma_double[chroma_kernel - 1] : kern.hscale_chroma;
  auto fill_chroma = [&](int32_t row, uint16_t* out) {
    const uint8_t* pairs = chroma + static_cast<size_t>(row) * chroma_pitch;
    if (t.interleaved) {
      const uint8_t* v = source.plane2 + static_cast<size_t>(row) * chroma_pitch;
      // Pairs written as one little-endian 16-bit value each, which the compiler vectorises.
      for (size_t x = 0; x < t.chroma_bytes / 2; ++x) {
        const auto pair = static_cast<uint16_t>(pairs[x] | (v[x] << 8));
        std::memcpy(t.interleaved + 2 * x, &pair, sizeof pair);
      }
      pairs = t.interleaved;
    }
    hscale_chroma(pairs, ct, out, n);
  };
  const int32_t luma_step = n > 1 ? lt.offset[1] - lt.offset[0] : 1;
  const bool luma_direct = b.reuse ? scratch.luma_direct : luma_reads_direct(b, lt, luma_step);
  scratch.geometry = b.geometry;
  scratch.luma_direct = luma_direct;
  scratch.chroma_kernel = chroma_kernel;
  scratch.tables = true;
  for (int32_t y = b.y0; y < b.y1; ++y) {
    const Tap ty = t.luma_rows[y - b.y0];
    const Tap tc = t.chroma_rows[y - b.y0];
    const uint16_t* ca;
    const uint16_t* cb;
    t.scaled_chroma.get(tc.index, tc.frac ? tc.index + 1 : tc.index, &ca, &cb, fill_chroma);
    if (luma_direct && ty.frac == 0 && !(last_luma && ty.index == last_row)) {
      const uint8_t* pixels = luma + static_cast<size_t>(ty.index) * pitch + lt.offset[0];
      kern.yuv_row_bytes[luma_step < 0][tc.frac != 0](pixels, ca, cb, tc.frac, n, k, b.out_row(y), n);
      continue;
    }
    const uint16_t* la;
    const uint16_t* lb;
    t.scaled_luma.get(ty.index, ty.frac ? ty.index + 1 : ty.index, &la, &lb, fill_luma);
    kern.yuv_row[ty.frac != 0][tc.frac != 0](la, lb, ty.frac, ca, cb, tc.frac, n, k, b.out_row(y), n);
  }
}

// One source pixel per output pixel and no range change: the result is the source itself
// (the general path reproduces every byte), so rows are copied, reversed when mirrored.
bool copies_bgra(const Source& source, const Target& target) {
  return source.rect.width() == target.rect.width() && source.rect.height() == target.rect.height() &&
         source.rgb_range == target.rgb_range;
}

void copy_bgra(const Blit& b) {
  const Rect& src = b.source.rect;
  const Rect& dst = b.target.rect;
  for (int32_t y = b.y0; y < b.y1; ++y) {
    const int32_t v = b.target.flip_vertical ? dst.bottom - 1 - y : y;
    const auto* in = reinterpret_cast<const uint32_t*>(b.source.plane0 +
                                                       static_cast<size_t>(src.top + v - dst.top) * b.source.pitch);
    if (b.target.flip_horizontal) {
      b.kern.reverse_row(in + src.left + (dst.right - b.x1), b.out_row(y), b.n);
    } else {
      std::memcpy(b.out_row(y), in + src.left + (b.x0 - dst.left), static_cast<size_t>(b.n) * 4);
    }
  }
}

// Scales with the pair tables where they apply (see `PairTaps`): false, with nothing drawn,
// where they do not.
bool scale_bgra_in_pairs(const Blit& b, const HTaps& t, const Tap* row_taps, PairTaps* pairs, Scratch& scratch,
                         Arena& arena) {
  const bool paired =
      b.reuse ? scratch.paired
              : std::all_of(row_taps, row_taps + (b.y1 - b.y0), [](Tap ty) { return ty.frac % 64 == 0; }) &&
                    build_pair_taps(t, b.n, arena, pairs);
  if (!paired) return false;
  const auto row_kernels = b.kern.bgra_quarter_row;
  for (int32_t y = b.y0; y < b.y1; ++y) {
    const Tap ty = row_taps[y - b.y0];
    const uint8_t* p0 = b.source.plane0 + static_cast<size_t>(ty.index) * b.source.pitch;
    const uint8_t* p1 = ty.frac ? p0 + b.source.pitch : p0;
    row_kernels[ty.frac != 0](p0, p1, ty.frac / 64, *pairs, t, b.out_row(y), b.n);
  }
  return true;
}

void scale_bgra(const Blit& b, Scratch& scratch, Arena& arena) {
  const Source& source = b.source;
  const Kernels& kern = b.kern;
  const int32_t n = b.n;
  const bool same_range = source.rgb_range == b.target.rgb_range;
  const TapBuilder taps(b.luma_x, b.x0, n, 4, {0, 4});
  const bool quarter = kern.bgra_quarter_row[0] && same_range;
  taps.reserve(arena, false);
  arena.reserve<Tap>(b.y1 - b.y0);
  arena.reserve<uint64_t>(n);
  arena.reserve<uint64_t>(n);
  if (quarter) {
    arena.reserve<PairTaps>(1);
    reserve_pair_taps(arena, n);
  }
  arena.commit();
  const HTaps t = taps.build(arena, false, !b.reuse);
  Tap* row_taps = arena.take<Tap>(b.y1 - b.y0);
  if (!b.reuse) {
    for (int32_t y = b.y0; y < b.y1; ++y) row_taps[y - b.y0] = tap(b.luma_y, y);
  }
  RowPair<uint64_t> rows;
  rows.init(arena.take<uint64_t>(n), arena.take<uint64_t>(n));
  // Whether the pair tables apply; kept with the tables.
  const bool paired = quarter && scale_bgra_in_pairs(b, t, row_taps, arena.take<PairTaps>(1), scratch, arena);
  scratch.geometry = b.geometry;
  scratch.paired = paired;
  scratch.tables = true;
  if (paired) return;
  const RgbMapping m = rgb_mapping(source.rgb_range, b.target.rgb_range);
  const auto& rows_of_range = same_range ? kern.rgb_row_same_range : kern.rgb_row;
  auto fill = [&](int32_t row, uint64_t* out) {
    kern.hscale_bgra(source.plane0 + static_cast<size_t>(row) * source.pitch, t, out, n);
  };
  for (int32_t y = b.y0; y < b.y1; ++y) {
    const Tap ty = row_taps[y - b.y0];
    const uint64_t* a;
    const uint64_t* b_row;
    rows.get(ty.index, ty.frac ? ty.index + 1 : ty.index, &a, &b_row, fill);
    const auto row = rows_of_range[ty.frac != 0];
    row(a, b_row, ty.frac, m, b.out_row(y), n);
  }
}

}  // namespace

void scale_convert(const Source& source, const Target& target, Scratch& scratch) {
  const Rect& src = source.rect;
  const Rect& dst = target.rect;
  if (src.empty() || dst.empty()) return;
  const int32_t x0 = std::max(dst.left, 0);
  const int32_t x1 = std::min(dst.right, static_cast<int32_t>(target.width));
  const int32_t y0 = std::max(dst.top, 0);
  const int32_t y1 = std::min(dst.bottom, static_cast<int32_t>(target.height));
  if (x1 <= x0 || y1 <= y0) return;
  const Kernels& kern = kernels();
  const std::array<int64_t, 24> geometry = table_geometry(source, target, kern);
  const Blit b{source,
               target,
               kern,
               x0,
               x1,
               y0,
               y1,
               x1 - x0,
               {dst.left, dst.width(), src.left, src.width(), target.flip_horizontal, false, src.left, src.right - 1},
               {dst.top, dst.height(), src.top, src.height(), target.flip_vertical, false, src.top, src.bottom - 1},
               geometry,
               scratch.tables && scratch.geometry == geometry};
  scratch.tables = false;
  Arena arena(scratch.bytes);
  if (source.nv12) return convert_nv12(b, scratch, arena);
  if (copies_bgra(source, target)) return copy_bgra(b);
  scale_bgra(b, scratch, arena);
}

void fill_bgra(uint8_t* pixels, size_t pitch, uint32_t width, uint32_t height, Rect rect, uint32_t bgra) {
  const int32_t x0 = std::max(rect.left, 0);
  const int32_t x1 = std::min(rect.right, static_cast<int32_t>(width));
  const int32_t y0 = std::max(rect.top, 0);
  const int32_t y1 = std::min(rect.bottom, static_cast<int32_t>(height));
  if (x1 <= x0 || y1 <= y0) return;
  const Kernels& kern = kernels();
  for (int32_t y = y0; y < y1; ++y) {
    kern.fill_row(reinterpret_cast<uint32_t*>(pixels + static_cast<size_t>(y) * pitch) + x0, x1 - x0, bgra);
  }
}

namespace {
uint8_t unit_byte(float v) {
  if (!(v > 0.0f)) return 0;  // NaN too
  if (v >= 1.0f) return 255;
  return static_cast<uint8_t>(std::lround(v * 255.0f));
}
}  // namespace

uint32_t bgra_from_float(const float rgba[4]) {
  return static_cast<uint32_t>(unit_byte(rgba[2])) | static_cast<uint32_t>(unit_byte(rgba[1])) << 8 |
         static_cast<uint32_t>(unit_byte(rgba[0])) << 16 | static_cast<uint32_t>(unit_byte(rgba[3])) << 24;
}

YuvBytes nv12_from_float(const float rgba[4]) {
  auto unit = [](float v) { return v > 0.0f ? (v < 1.0f ? static_cast<double>(v) : 1.0) : 0.0; };
  const double r = unit(rgba[0]);
  const double g = unit(rgba[1]);
  const double b = unit(rgba[2]);
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const double u = (b - y) / 1.8556 + 0.5;
  const double v = (r - y) / 1.5748 + 0.5;
  auto byte = [](double x) { return static_cast<uint8_t>(std::clamp(std::lround(x * 255.0), 0L, 255L)); };
  return {byte(y), byte(u), byte(v)};
}

}  // namespace d3d11::convert
