// Scaling a picture once into the pixels where it is shown.
#include "ui-surface/picture_scaling.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui-surface/testing/surface_testing.h"

namespace ui {
namespace {

using surface_testing::Rgb;

constexpr uint32_t bgra(uint32_t r, uint32_t g, uint32_t b, uint32_t a = 255) { return b | g << 8 | r << 16 | a << 24; }
uint32_t channel(uint32_t p, int shift) { return (p >> shift) & 0xFF; }

// A picture in memory with a row pitch wider than its rows; the padding holds a colour
// that must never show.
struct Picture {
  uint32_t width;
  uint32_t height;
  size_t pitch;
  std::vector<uint8_t> bytes;

  Picture(uint32_t w, uint32_t h, const std::function<uint32_t(uint32_t, uint32_t)>& pixel)
      : width(w), height(h), pitch(w * 4 + 64), bytes(pitch * h, 0) {
    for (uint32_t y = 0; y < h; ++y) {
      for (size_t i = w * 4; i < pitch; i += 4) {
        const uint32_t garbage = bgra(255, 0, 255);
        std::memcpy(&bytes[y * pitch + i], &garbage, 4);
      }
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t p = pixel(x, y);
        std::memcpy(&bytes[y * pitch + x * 4], &p, 4);
      }
    }
  }
  BgraPicture view() const { return {bytes.data(), pitch, width, height}; }
};

struct Scaled {
  PixelRect target;
  std::vector<uint32_t> pixels;
  uint32_t at(int32_t x, int32_t y) const {
    return pixels[static_cast<size_t>(y - target.y) * target.width + static_cast<size_t>(x - target.x)];
  }
};

Scaled scale(const Picture& picture, const Bounds& bounds, PixelRect target) {
  ScaleScratch scratch;
  Scaled out{target, {}};
  scale_picture(picture.view(), bounds, target, scratch, out.pixels);
  EXPECT_EQ(out.pixels.size(), static_cast<size_t>(target.width) * target.height);
  return out;
}

TEST(EnclosingPixels, RoundsOutward) {
  const PixelRect r = enclosing_pixels({{10.5f, 20.25f}, {100, 50}});
  EXPECT_EQ(r.x, 10);
  EXPECT_EQ(r.y, 20);
  EXPECT_EQ(r.width, 101u);
  EXPECT_EQ(r.height, 51u);
  const PixelRect whole = enclosing_pixels({{-3, 4}, {6, 2}});
  EXPECT_EQ(whole.x, -3);
  EXPECT_EQ(whole.width, 6u);
  EXPECT_EQ(enclosing_pixels({{1, 1}, {0, 5}}).width, 0u);
}

// One colour stays exactly that colour at every size, shrinking or growing, in every pixel
// that the picture covers whole.
struct UniformCase {
  const char* name;
  uint32_t width, height;
  Bounds bounds;
};
void PrintTo(const UniformCase& c, std::ostream* os) { *os << c.name; }

class UniformPictureTest : public ::testing::TestWithParam<UniformCase> {};

TEST_P(UniformPictureTest, KeepsItsColour) {
  const UniformCase& c = GetParam();
  const uint32_t colour = bgra(37, 141, 222);
  Picture picture(c.width, c.height, [&](uint32_t, uint32_t) { return colour; });
  const PixelRect target = enclosing_pixels(c.bounds);
  Scaled out = scale(picture, c.bounds, target);
  for (int32_t y = target.y + 1; y + 1 < target.y + static_cast<int32_t>(target.height); ++y) {
    for (int32_t x = target.x + 1; x + 1 < target.x + static_cast<int32_t>(target.width); ++x) {
      ASSERT_EQ(out.at(x, y), colour) << x << "," << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, UniformPictureTest,
                         ::testing::Values(UniformCase{"FrameIntoPreview", 1920, 1080, {{18, 83.625f}, {636, 357.75f}}},
                                           UniformCase{"ByAnOddFactor", 97, 61, {{0.3f, 0.7f}, {13.1f, 7.9f}}},
                                           UniformCase{"Growing", 16, 9, {{2.5f, 1.25f}, {300, 170}}},
                                           UniformCase{"OnePixel", 1, 1, {{0, 0}, {40, 30}}},
                                           UniformCase{"ToATinyThumbnail", 1920, 1080, {{0, 0}, {6, 4}}}),
                         [](const ::testing::TestParamInfo<UniformCase>& info) {
                           return std::string(info.param.name);
                         });

// Shrinking averages every source pixel in the area, fractions of pixels at its ends
// included; sampling a few would alias the stripes into solid black or white.
TEST(PictureScaling, ShrinkingAveragesTheArea) {
  Picture stripes(64, 8, [](uint32_t x, uint32_t) { return x % 2 == 0 ? bgra(0, 0, 0) : bgra(255, 255, 255); });
  for (double factor : {2.0, 3.0, 4.0, 6.4}) {
    const Bounds bounds{{0, 0}, {static_cast<float>(64 / factor), static_cast<float>(8 / factor)}};
    Scaled out = scale(stripes, bounds, enclosing_pixels(bounds));
    for (uint32_t x = 0; x + 1 < out.target.width; ++x) {
      // The white part of the source pixels [x * factor, (x + 1) * factor).
      double white = 0;
      for (int j = 1; j < 64; j += 2) {
        white += std::max(0.0, std::min(j + 1.0, (x + 1) * factor) - std::max(static_cast<double>(j), x * factor));
      }
      const uint32_t p = out.at(static_cast<int32_t>(x), 0);
      EXPECT_NEAR(channel(p, 16), 255 * white / factor, 2) << "factor " << factor << " at " << x;
      EXPECT_EQ(channel(p, 24), 255u);
    }
  }
}

TEST(PictureScaling, GrowingInterpolatesBetweenPixels) {
  Picture two(2, 1, [](uint32_t x, uint32_t) { return x == 0 ? bgra(0, 0, 0) : bgra(200, 200, 200); });
  Scaled out = scale(two, {{0, 0}, {8, 1}}, {0, 0, 8, 1});
  EXPECT_EQ(channel(out.at(0, 0), 16), 0u);
  EXPECT_EQ(channel(out.at(7, 0), 16), 200u);
  for (int32_t x = 1; x < 8; ++x) EXPECT_GE(channel(out.at(x, 0), 16), channel(out.at(x - 1, 0), 16));
  EXPECT_NEAR(channel(out.at(4, 0), 16), 125, 2);
}

// The known picture lands the right way round: each quadrant's colour at the middle of where
// that quadrant is shown, from a picture whose rows are read with their pitch.
TEST(PictureScaling, KeepsThePictureInPlace) {
  Picture picture(384, 216, [](uint32_t x, uint32_t y) {
    return surface_testing::bgra_of(surface_testing::picture_colour(x, y, 384, 216));
  });
  const Bounds bounds{{10.4f, 5.6f}, {160, 90}};
  Scaled out = scale(picture, bounds, enclosing_pixels(bounds));
  const std::pair<Point, Rgb> expected[] = {
      {{30, 20}, surface_testing::kTopLeft},
      {{150, 20}, surface_testing::kTopRight},
      {{30, 85}, surface_testing::kBottomLeft},
      {{150, 85}, surface_testing::kBottomRight},
      {{90, 50}, surface_testing::kDisc},
  };
  for (const auto& [at, rgb] : expected) {
    EXPECT_EQ(out.at(static_cast<int32_t>(at.x), static_cast<int32_t>(at.y)), surface_testing::bgra_of(rgb))
        << at.x << "," << at.y;
  }
}

// A pixel that the picture covers in part takes that part as its alpha (premultiplied); one
// it does not reach stays transparent.
TEST(PictureScaling, PartlyCoveredPixelsCarryTheirCoverage) {
  Picture white(8, 8, [](uint32_t, uint32_t) { return bgra(255, 255, 255); });
  // Covers x from 10.25 to 14.75 and y from 20.5 to 24; the target reaches one pixel beyond.
  Scaled out = scale(white, {{10.25f, 20.5f}, {4.5f, 3.5f}}, {9, 20, 7, 5});
  EXPECT_EQ(out.at(9, 22), 0u);                        // left of the picture
  EXPECT_EQ(out.at(12, 24), 0u);                       // below it
  EXPECT_EQ(out.at(12, 22), bgra(255, 255, 255));      // inside
  EXPECT_NEAR(channel(out.at(10, 22), 24), 191, 1);    // three quarters of the pixel
  EXPECT_NEAR(channel(out.at(14, 22), 24), 191, 1);
  EXPECT_NEAR(channel(out.at(12, 20), 24), 128, 1);    // half
  EXPECT_NEAR(channel(out.at(10, 20), 24), 96, 1);     // three eighths
  EXPECT_EQ(channel(out.at(10, 20), 16), channel(out.at(10, 20), 24));  // premultiplied
}

TEST(PictureScaling, TranslucentPixelsArePremultiplied) {
  Picture glass(4, 4, [](uint32_t, uint32_t) { return bgra(200, 100, 50, 128); });
  Scaled out = scale(glass, {{0, 0}, {2, 2}}, {0, 0, 2, 2});
  const uint32_t p = out.at(1, 1);
  EXPECT_EQ(channel(p, 24), 128u);
  EXPECT_NEAR(channel(p, 16), 100, 1);
  EXPECT_NEAR(channel(p, 8), 50, 1);
  EXPECT_NEAR(channel(p, 0), 25, 1);
}

}  // namespace
}  // namespace ui
