// The shared-texture surface in the UI layer's golden gallery: the known picture contained
// (rounded at the clip, square at the picture), covering with rounded corners, and filled at
// half opacity over stripes. scripts/regen-goldens writes the image anew.
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/d3d11/test_support.h"
#include "ui-surface/shared_texture.h"
#include "ui-surface/surface_drawing.h"
#include "ui-surface/testing/surface_testing.h"
#include "ui/testing/test_app.h"

namespace ui {
namespace {

using testing::FunctionView;

// Holds the same name twice: the UTF-16 form publishes the texture, and the narrow form is what
// the elements ask for, so the two must match.
constexpr char16_t kName16[] = u"Global\\Tovra.Frame.v1";
constexpr char kName[] = "Global\\Tovra.Frame.v1";

// Every panel declares a 16:9 source of 1920x1080. Contain in 140x100 gives 140x78.75, centred
// with 10.625 above and below. Cover in 100x100 gives about 177.8x100, and its sides are clipped.
AnyElement gallery(Window&, Context<FunctionView>&) {
  std::vector<AnyElement> stripes;
  // Nine stripes of width 10 fill the 90-wide third panel exactly, alternating light and dark, so
  // that the half-opacity fill shows what lies behind it.
  for (int i = 0; i < 9; ++i) {
    stripes.push_back(into_element(div().w(10).h_full().bg(i % 2 == 0 ? rgb(0xE9ECEF) : rgb(0x384454))));
  }
  return into_element(
      div()
          .size_full()
          .bg(rgb(0x1B2128))
          .flex()
          .flex_row()
          .items_center()
          .justify_evenly()
          .child(div().w(140).h(100).rounded(18).bg(rgb(0x2C312D)).overflow_hidden().child(
              shared_texture(kName, 1920, 1080, 18, TextureFit::Contain).size_full()))
          .child(div().w(100).h(100).overflow_hidden().child(
              shared_texture(kName, 1920, 1080, 18, TextureFit::Cover).size_full()))
          .child(div().w(90).h(100).child(div().absolute().inset(0).flex().flex_row().children(std::move(stripes)))
                     .child(div().absolute().inset(0).opacity(0.5f).overflow_hidden().child(
                         shared_texture(kName, 1920, 1080, 12, TextureFit::Fill).size_full()))));
}

TEST(SurfaceGolden, MatchesTheGoldenImage) {
  d3d11::testing::ScopedSharedNamespace space;
  // The published texture is 384x216, which has the same 16:9 ratio as the declared size, so the
  // fitted geometry does not change.
  surface_testing::PublishedTexture texture(kName16, 384, 216, [](uint32_t x, uint32_t y) {
    return surface_testing::bgra_of(surface_testing::picture_colour(x, y, 384, 216));
  });
  ASSERT_TRUE(texture.ok());
  auto installed = install_shared_texture_drawing(testing::app());
  ASSERT_TRUE(installed) << fmt::format("{:#}", installed.error());

  testing::TestWindow tw = testing::open_test_window({380, 130}, 1.5f, gallery);
  ASSERT_TRUE(tw.window().draw());
  ImageData image = tw.window().snapshot();
  // The snapshot is in device pixels: 380 * 1.5 = 570.
  EXPECT_EQ(image.width, static_cast<int>(std::ceil(380 * 1.5f)));
  // An empty string means the image matched the golden.
  EXPECT_EQ(testing::compare_with_golden(image, "../ui/testdata/golden/surface.png"), "");
  tw.close();
  // Undoes the drawing install on the shared test app and lets pending work finish before the test
  // ends.
  testing::app().set_surface_drawer(nullptr);
  testing::app().run_until_idle();
}

}  // namespace
}  // namespace ui
