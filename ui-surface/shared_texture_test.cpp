// The five fits of a source size into an element's bounds.
#include "ui-surface/shared_texture.h"

#include <gtest/gtest.h>

namespace ui {
namespace {

struct FitCase {
  const char* name;
  TextureFit fit;
  Bounds element;
  uint32_t source_width;
  uint32_t source_height;
  Bounds expected;
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class FitBoundsTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitBoundsTest, GivesTheFittedRectangle) {
  const FitCase& c = GetParam();
  const Bounds got = fit_bounds(c.fit, c.element, c.source_width, c.source_height);
  // f32 values to two places, as the figures are written.
  EXPECT_NEAR(got.origin.x, c.expected.origin.x, 0.005);
  EXPECT_NEAR(got.origin.y, c.expected.origin.y, 0.005);
  EXPECT_NEAR(got.size.width, c.expected.size.width, 0.005);
  EXPECT_NEAR(got.size.height, c.expected.size.height, 0.005);
}

constexpr Bounds kSquare{{0, 0}, {300, 300}};
constexpr Bounds kSixteenNine{{0, 0}, {400, 225}};
constexpr Bounds kLarge{{0, 0}, {2000, 1200}};
constexpr Bounds kOffset{{30, 12}, {300, 300}};

INSTANTIATE_TEST_SUITE_P(
    Fits, FitBoundsTest,
    ::testing::Values(
        FitCase{"FillKeepsTheBounds", TextureFit::Fill, kOffset, 1920, 1080, kOffset},
        FitCase{"ContainLetterboxes", TextureFit::Contain, kSquare, 1920, 1080, {{0, 65.625f}, {300, 168.75f}}},
        FitCase{"ContainPillarboxes", TextureFit::Contain, {{0, 0}, {400, 100}}, 1920, 1080,
                {{111.11f, 0}, {177.78f, 100}}},
        FitCase{"ContainMovesWithTheOrigin", TextureFit::Contain, kOffset, 1920, 1080,
                {{30, 77.625f}, {300, 168.75f}}},
        FitCase{"CoverReachesBeyond", TextureFit::Cover, kSquare, 1920, 1080, {{-116.67f, 0}, {533.33f, 300}}},
        FitCase{"CoverOfAWideElement", TextureFit::Cover, {{0, 0}, {400, 100}}, 1920, 1080,
                {{0, -62.5f}, {400, 225}}},
        FitCase{"ScaleDownKeepsASmallerSourceCentred", TextureFit::ScaleDown, kLarge, 1920, 1080,
                {{40, 60}, {1920, 1080}}},
        FitCase{"ScaleDownContainsALargerSource", TextureFit::ScaleDown, kSixteenNine, 1920, 1080, kSixteenNine},
        FitCase{"ScaleDownContainsWhenOneSideIsLarger", TextureFit::ScaleDown, {{0, 0}, {2000, 1000}}, 1920, 1080,
                {{111.11f, 0}, {1777.78f, 1000}}},
        FitCase{"NoneIsTheSourceSizeAtTheOrigin", TextureFit::None, kOffset, 1920, 1080, {{30, 12}, {1920, 1080}}},
        FitCase{"NoneIsNeverCentred", TextureFit::None, kLarge, 1920, 1080, {{0, 0}, {1920, 1080}}},
        // Equal ratios in f32 take the second branch, which gives the bounds themselves.
        FitCase{"EqualRatiosFill", TextureFit::Fill, kSixteenNine, 1920, 1080, kSixteenNine},
        FitCase{"EqualRatiosContain", TextureFit::Contain, kSixteenNine, 1920, 1080, kSixteenNine},
        FitCase{"EqualRatiosCover", TextureFit::Cover, kSixteenNine, 1920, 1080, kSixteenNine}),
    [](const ::testing::TestParamInfo<FitCase>& info) { return std::string(info.param.name); });

// Degenerate sizes never trap. A source without area gives no area; an element without area
// gives none where the fit scales into it (cover and none do not, so the element itself
// refuses to paint then).
TEST(FitBounds, DegenerateSizesGiveNoArea) {
  for (TextureFit fit : {TextureFit::Contain, TextureFit::Cover, TextureFit::ScaleDown, TextureFit::None}) {
    EXPECT_TRUE(fit_bounds(fit, kSquare, 0, 0).empty()) << static_cast<int>(fit);
  }
  for (TextureFit fit : {TextureFit::Fill, TextureFit::Contain, TextureFit::ScaleDown}) {
    EXPECT_TRUE(fit_bounds(fit, {{5, 5}, {300, 0}}, 1920, 1080).empty()) << static_cast<int>(fit);
    EXPECT_TRUE(fit_bounds(fit, {{5, 5}, {0, 300}}, 1920, 1080).empty()) << static_cast<int>(fit);
  }
  EXPECT_FALSE(fit_bounds(TextureFit::Cover, {{5, 5}, {300, 0}}, 1920, 1080).empty());
}

}  // namespace
}  // namespace ui
