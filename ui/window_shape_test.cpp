/*
 * Checks the smooth corner table against geometry and against the cut bands. This is done for a
 * circle, an ellipse, an odd radius and an ellipse larger than its rectangle. Coverage must be 0
 * at the outer pixel, 255 at the inner one, and never fall towards the inside. It must leave out
 * about 1 - π/4 of the radii's rectangle, and match the bands wherever a pixel is clearly in or
 * out.
 */
#include "ui/window_shape.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace ui::detail {
namespace {

struct CornerCase {
  const char* name;
  int width, height, ellipse_width, ellipse_height;
};

// The smooth corner agrees with the cut one and covers the area a true ellipse does.
TEST(RoundRectCorner, CoversTheQuarterEllipseAndAgreesWithTheBands) {
  for (const CornerCase& c : {CornerCase{"circle", 100, 40, 40, 40}, CornerCase{"scaled island", 270, 120, 120, 120},
                              CornerCase{"ellipse", 90, 90, 30, 50}, CornerCase{"odd radius", 73, 33, 31, 31},
                              CornerCase{"larger than the rectangle", 60, 20, 80, 80}}) {
    SCOPED_TRACE(c.name);
    const CornerCoverage corner = round_rect_corner(c.width, c.height, c.ellipse_width, c.ellipse_height);
    // The expected radii repeat the code's clamp: an 80-pixel ellipse in a 60 x 20 rectangle gives
    // rx 30 and ry 10.
    const double rx = std::min(c.ellipse_width / 2.0, c.width / 2.0);
    const double ry = std::min(c.ellipse_height / 2.0, c.height / 2.0);
    ASSERT_EQ(corner.width, static_cast<int>(std::ceil(rx)));
    ASSERT_EQ(corner.height, static_cast<int>(std::ceil(ry)));
    EXPECT_EQ(corner.at(0, 0), 0) << "the outermost pixel lies outside the curve";
    EXPECT_EQ(corner.at(corner.width - 1, corner.height - 1), 255);
    // Coverage grows towards the inside along rows and columns.
    for (int y = 0; y < corner.height; ++y) {
      for (int x = 0; x < corner.width; ++x) {
        if (x > 0) {
          EXPECT_GE(corner.at(x, y), corner.at(x - 1, y)) << x << "," << y;
        }
        if (y > 0) {
          EXPECT_GE(corner.at(x, y), corner.at(x, y - 1)) << x << "," << y;
        }
      }
    }
    // The corner leaves out (1 - pi/4) of its radii's rectangle.
    double covered = 0;
    for (uint8_t a : corner.alpha) covered += a / 255.0;
    const double left_out = corner.width * corner.height - covered;
    // The tolerance allows for 8 x 8 sampling and the rounded-up last row and column. For rx = ry
    // = 20 it expects 400 × 0.2146 ≈ 85.8 left out, give or take 4 + 1 = 5.
    EXPECT_NEAR(left_out, rx * ry * (1 - std::numbers::pi / 4), rx * ry * 0.01 + 1);
    // Pixels mostly inside are in the cut shape, pixels mostly outside are not.
    const std::vector<ShapeBand> bands = round_rect_bands(c.width, c.height, c.ellipse_width, c.ellipse_height);
    // A row belongs to at most one band, so the first band holding y decides the pixel.
    const auto in_bands = [&](int x, int y) {
      for (const ShapeBand& b : bands) {
        if (y >= b.y && y < b.y + b.height) return x >= b.x && x < b.x + b.width;
      }
      return false;
    };
    for (int y = 0; y < corner.height; ++y) {
      for (int x = 0; x < corner.width; ++x) {
        // Only pixels at least three quarters or at most a quarter covered are checked, since a
        // centre test may go either way on a pixel the curve halves.
        if (corner.at(x, y) >= 192) {
          EXPECT_TRUE(in_bands(x, y)) << x << "," << y;
        }
        if (corner.at(x, y) <= 63) {
          EXPECT_FALSE(in_bands(x, y)) << x << "," << y;
        }
      }
    }
  }
}

TEST(RoundRectCorner, SquareCornersAndEmptyRectanglesHaveNoTable) {
  EXPECT_TRUE(round_rect_corner(100, 40, 0, 0).alpha.empty());
  EXPECT_TRUE(round_rect_corner(0, 40, 20, 20).alpha.empty());
}

}  // namespace
}  // namespace ui::detail
