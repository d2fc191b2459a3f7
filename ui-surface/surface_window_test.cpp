// The surface element in offscreen windows: what it paints into the scene, and what the UI
// layer's renderer shows once the drawing step has opened the texture.
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/d3d11/faults.h"
#include "platform/d3d11/test_support.h"
#include "ui-surface/shared_texture.h"
#include "ui-surface/surface_drawing.h"
#include "ui-surface/testing/surface_testing.h"
#include "ui/testing/test_app.h"

namespace ui {
namespace {

using surface_testing::PublishedTexture;
using surface_testing::Rgb;
using testing::FunctionView;

// Both constants hold one name: PublishedTexture publishes under the UTF-16 form and the element
// is given the narrow form. They must name the same texture for the rendering tests to find the
// picture.
constexpr char16_t kName16[] = u"Global\\Tovra.Frame.v1";
constexpr char kName[] = "Global\\Tovra.Frame.v1";

using Build = std::function<AnyElement(Window&, Context<FunctionView>&)>;

// ---- What the element paints

class SurfacePaintTest : public ::testing::Test {
 protected:
  // The drawing step is replaced by one that records each run of surfaces it is handed and reports
  // success, so paint() can inspect exactly what reached the renderer.
  SurfacePaintTest() {
    testing::app().set_surface_drawer([this](SurfaceDrawContext&, std::span<const SharedTextureSurface> run) {
      surfaces_.insert(surfaces_.end(), run.begin(), run.end());
      return base::Result<void>();
    });
  }
  // The recording drawer captures this, so it is removed before the fixture goes away, and the app
  // then runs whatever is still pending.
  ~SurfacePaintTest() override {
    testing::app().set_surface_drawer(nullptr);
    testing::app().run_until_idle();
  }

  // Draws one frame of `build` and gives the surfaces that reached the renderer.
  std::vector<SharedTextureSurface> paint(Size size, float scale, Build build) {
    // The list is cleared first so that only this frame's surfaces come back; the window is drawn
    // once, closed, and a copy of the records is returned.
    surfaces_.clear();
    testing::TestWindow tw = testing::open_test_window(size, scale, std::move(build));
    EXPECT_TRUE(tw.window().draw());
    tw.close();
    return surfaces_;
  }

  std::vector<SharedTextureSurface> surfaces_;
};

// Fitted bounds come from float arithmetic such as 300 x 1080 / 1920, so they are compared within
// a hundredth of a pixel.
void expect_bounds_near(const Bounds& got, const Bounds& want) {
  EXPECT_NEAR(got.origin.x, want.origin.x, 0.01);
  EXPECT_NEAR(got.origin.y, want.origin.y, 0.01);
  EXPECT_NEAR(got.size.width, want.size.width, 0.01);
  EXPECT_NEAR(got.size.height, want.size.height, 0.01);
}

TEST_F(SurfacePaintTest, PaintsTheFittedRectangleInDevicePixels) {
  auto got = paint({400, 300}, 1.5f, [](Window&, Context<FunctionView>&) {
    return into_element(div().size_full().child(div().absolute().left(10).top(20).w(300).h(300).child(
        shared_texture(kName, 1920, 1080, 18, TextureFit::Contain).size_full())));
  });
  ASSERT_EQ(got.size(), 1u);
  const SharedTextureSurface& s = got[0];
  EXPECT_EQ(s.name, kName);
  // Contain in 300 x 300 at (10, 20): (10, 85.625) and 300 x 168.75, times 1.5.
  expect_bounds_near(s.bounds, {{15, 128.4375f}, {450, 253.125f}});
  // No element clips: the whole window.
  expect_bounds_near(s.content_mask, {{0, 0}, {600, 450}});
  // The corner radius scales like the bounds: 18 x 1.5 = 27 device pixels.
  EXPECT_EQ(s.corner_radii, Corners<float>::all(27));
  EXPECT_FLOAT_EQ(s.opacity, 1);
  EXPECT_GT(s.order, 0u);
}

// Two nested opacities of 0.5 multiply to 0.25, and a radius of 0 gives four square corners.
TEST_F(SurfacePaintTest, OpacityIsTheProductOfTheEnclosingOnes) {
  auto got = paint({200, 200}, 1, [](Window&, Context<FunctionView>&) {
    return into_element(div().size_full().opacity(0.5f).child(div().size_full().opacity(0.5f).child(
        shared_texture(kName, 1920, 1080, 0, TextureFit::Fill).size_full())));
  });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FLOAT_EQ(got[0].opacity, 0.25f);
  EXPECT_EQ(got[0].corner_radii, Corners<float>::all(0));
}

// Whatever the fit: cover and none would give a full-size picture for an empty element, and
// the element then paints nothing all the same.
TEST_F(SurfacePaintTest, ElementWithoutAreaPaintsNothing) {
  // Every fit is tried with a zero width and with a zero height; flex_shrink_0 keeps layout from
  // changing the given size.
  for (TextureFit fit : {TextureFit::Fill, TextureFit::Contain, TextureFit::Cover, TextureFit::ScaleDown,
                         TextureFit::None}) {
    for (Size size : {Size{0, 100}, Size{100, 0}}) {
      auto got = paint({200, 200}, 1, [&](Window&, Context<FunctionView>&) {
        return into_element(div().size_full().child(
            shared_texture(kName, 1920, 1080, 18, fit).w(size.width).h(size.height).flex_shrink_0()));
      });
      EXPECT_TRUE(got.empty()) << "fit " << static_cast<int>(fit) << ", " << size.width << " x " << size.height;
    }
  }
  // A source without area: nothing to fit.
  auto got = paint({200, 200}, 1, [](Window&, Context<FunctionView>&) {
    // Here the element fills the window, but the declared source is 0 x 0.
    return into_element(div().size_full().child(shared_texture(kName, 0, 0, 18, TextureFit::Contain).size_full()));
  });
  EXPECT_TRUE(got.empty());
}

TEST_F(SurfacePaintTest, ClipDropsASurfaceWhollyOutsideAndKeepsAPartlyOutsideOneWhole) {
  // The clip spans x 0 to 100 while the 40 x 40 child sits at x 150 to 190, wholly outside it, so
  // no surface reaches the drawer.
  auto outside = paint({300, 200}, 1, [](Window&, Context<FunctionView>&) {
    return into_element(div().size_full().child(div().w(100).h(100).overflow_hidden().child(
        div().absolute().left(150).top(0).w(40).h(40).child(
            shared_texture(kName, 1920, 1080, 18, TextureFit::Fill).size_full()))));
  });
  EXPECT_TRUE(outside.empty());

  // Cover scales 1920 x 1080 to the 300 px height, giving a width of 533.33, centred (300 -
  // 533.33) / 2 = -116.67 from the clip's x of 50. The surface keeps those full bounds and only
  // its content mask is cut to the clip box.
  auto cut = paint({400, 400}, 1, [](Window&, Context<FunctionView>&) {
    return into_element(div().size_full().child(div().absolute().left(50).top(50).w(300).h(300).overflow_hidden().child(
        shared_texture(kName, 1920, 1080, 18, TextureFit::Cover).size_full())));
  });
  ASSERT_EQ(cut.size(), 1u);
  expect_bounds_near(cut[0].bounds, {{50 - 116.6667f, 50}, {533.3333f, 300}});
  expect_bounds_near(cut[0].content_mask, {{50, 50}, {300, 300}});
}

TEST_F(SurfacePaintTest, EverySurfaceOfAFrameTakesItsPlaceInTheDrawOrder) {
  // Three 100 px boxes in a row, each with its own background and surface, so the surfaces sit
  // among ordinary backgrounds in one frame.
  auto got = paint({300, 100}, 1, [](Window&, Context<FunctionView>&) {
    return into_element(div().size_full().flex().flex_row().bg(rgb(0x101010)).children([] {
      std::vector<AnyElement> items;
      for (int i = 0; i < 3; ++i) {
        items.push_back(into_element(div().w(100).h(100).bg(rgb(0x202020)).child(
            shared_texture(kName, 1920, 1080, 0, TextureFit::Fill).size_full())));
      }
      return items;
    }()));
  });
  ASSERT_EQ(got.size(), 3u);
  // Draw order follows layout order, and the third surface starts after two 100 px boxes, at x
  // 200.
  EXPECT_LT(got[0].order, got[1].order);
  EXPECT_LT(got[1].order, got[2].order);
  EXPECT_NEAR(got[2].bounds.origin.x, 200, 0.01);
}

// ---- What the renderer shows

constexpr Rgb kBackground{0x20, 0x24, 0x28};

// The real shared-texture drawing step is installed, so snapshots show what the renderer composes;
// an install failure prints its whole error chain.
class SurfaceRenderingTest : public ::testing::Test {
 protected:
  SurfaceRenderingTest() {
    auto installed = install_shared_texture_drawing(testing::app());
    EXPECT_TRUE(installed) << fmt::format("{:#}", installed.error());
  }
  ~SurfaceRenderingTest() override {
    testing::app().set_surface_drawer(nullptr);
    testing::app().run_until_idle();
  }

  // A 200 x 150 window with a 160 x 90 clipping box at (20, 20) holding the surface.
  static Build scene(TextureFit fit, float opacity = 1, float clip_width = 160) {
    return [=](Window&, Context<FunctionView>&) {
      return into_element(div().size_full().bg(rgb(0x202428)).child(
          div().absolute().left(20).top(20).w(clip_width).h(90).overflow_hidden().opacity(opacity).child(
              shared_texture(kName, 1920, 1080, 18, fit).size_full())));
    };
  }

  // Rows are taken as tightly packed at 4 bytes per pixel with red first; the fourth byte is
  // ignored.
  static Rgb at(const ImageData& image, int x, int y) {
    const uint8_t* p = image.pixels.data() + (static_cast<size_t>(y) * image.width + x) * 4;
    return {p[0], p[1], p[2]};
  }

  // The tolerance bounds the largest single-channel difference, leaving room for filtering and
  // antialiasing.
  static void expect_colour(const ImageData& image, int x, int y, Rgb want, int tolerance = 8) {
    const Rgb got = at(image, x, y);
    EXPECT_LE(surface_testing::colour_distance(got, want), tolerance)
        << "at " << x << "," << y << ": " << surface_testing::describe(got) << ", want "
        << surface_testing::describe(want);
  }

  // A linear blend with t weighting a: kTopLeft (220, 40, 40) mixed with the background (32, 36,
  // 40) at 0.5 gives (126, 38, 40).
  static Rgb mix(Rgb a, Rgb b, float t) {
    auto m = [&](uint8_t x, uint8_t y) { return static_cast<uint8_t>(std::lround(x * t + y * (1 - t))); };
    return {m(a.r, b.r), m(a.g, b.g), m(a.b, b.b)};
  }

  d3d11::testing::ScopedSharedNamespace namespace_;
  d3d11::stand_in::ScopedFaults faults_;
};

// The 192 x 108 default keeps the 16:9 shape of the declared source, so stretching it scales the
// picture without distorting it.
PublishedTexture picture(uint32_t w = 192, uint32_t h = 108) {
  return PublishedTexture(kName16, w, h, [w, h](uint32_t x, uint32_t y) {
    return surface_testing::bgra_of(surface_testing::picture_colour(x, y, w, h));
  });
}

TEST_F(SurfaceRenderingTest, ShowsThePictureStretchedWithItsCornersCutAtTheClip) {
  // The texture is smaller than the assumed 1920 x 1080; it is stretched all the same.
  PublishedTexture texture = picture();
  ASSERT_TRUE(texture.ok());
  testing::TestWindow tw = testing::open_test_window({200, 150}, 1, scene(TextureFit::Contain));
  ASSERT_TRUE(tw.window().draw());
  ImageData image = tw.window().snapshot();
  // Points a quarter of the way in from each side of the 160 x 90 picture fall in the four
  // quadrants. The centre (80, 45) lies inside the disc of radius 90 / 6 = 15.
  expect_colour(image, 20 + 40, 20 + 22, surface_testing::kTopLeft);
  expect_colour(image, 20 + 120, 20 + 22, surface_testing::kTopRight);
  expect_colour(image, 20 + 40, 20 + 68, surface_testing::kBottomLeft);
  expect_colour(image, 20 + 120, 20 + 68, surface_testing::kBottomRight);
  expect_colour(image, 20 + 80, 20 + 45, surface_testing::kDisc);
  // Rounded corners: the very corner of the clip shows the background; 18 px in, the picture.
  expect_colour(image, 20, 20, kBackground);
  // The clip's opposite corner pixel is cut by the same 18 px rounding.
  expect_colour(image, 20 + 159, 20 + 89, kBackground);
  // This point lies on the top edge past the corner's arc, so it is inside the rounded clip.
  expect_colour(image, 20 + 18, 20 + 1, surface_testing::kTopLeft);
  expect_colour(image, 5, 5, kBackground);
  tw.close();
}

TEST_F(SurfaceRenderingTest, EnclosingOpacityHalvesThePicture) {
  PublishedTexture texture = picture();
  // Half opacity on the clip box blends the picture evenly with the background; the tolerance
  // widens to 10 to absorb blending rounding.
  testing::TestWindow tw = testing::open_test_window({200, 150}, 1, scene(TextureFit::Contain, 0.5f));
  ASSERT_TRUE(tw.window().draw());
  ImageData image = tw.window().snapshot();
  expect_colour(image, 20 + 40, 20 + 22, mix(surface_testing::kTopLeft, kBackground, 0.5f), 10);
  expect_colour(image, 20 + 80, 20 + 45, mix(surface_testing::kDisc, kBackground, 0.5f), 10);
  tw.close();
}

// A contain picture narrower than its clip: the rounding is at the clip's corners, outside
// the picture, so the picture's own corners stay square.
TEST_F(SurfaceRenderingTest, RoundsTheClipNotThePicture) {
  PublishedTexture texture = picture();
  // Contain fits 1920 x 1080 into 240 x 90 by height: the width is 90 x 1920 / 1080 = 160, and the
  // picture is centred (240 - 160) / 2 = 40 px from the clip's left edge.
  testing::TestWindow tw = testing::open_test_window({280, 150}, 1, scene(TextureFit::Contain, 1, 240));
  ASSERT_TRUE(tw.window().draw());
  ImageData image = tw.window().snapshot();
  // The picture is 160 x 90 at x 40 inside the 240-wide clip.
  expect_colour(image, 20 + 40, 20, surface_testing::kTopLeft);
  expect_colour(image, 20 + 199, 20 + 89, surface_testing::kBottomRight);
  expect_colour(image, 20 + 20, 20 + 45, kBackground);
  tw.close();
}

TEST_F(SurfaceRenderingTest, MissingOrBusyTextureLeavesThePictureOutWithoutAnError) {
  // Nothing is published under the name yet; the draw still succeeds and the picture area shows
  // the background.
  testing::TestWindow tw = testing::open_test_window({200, 150}, 1, scene(TextureFit::Contain));
  ASSERT_TRUE(tw.window().draw());
  expect_colour(tw.window().snapshot(), 20 + 40, 20 + 22, kBackground);

  PublishedTexture texture = picture();
  // Another thread holds the keyed mutex with key 0. The frame is expected to draw without error
  // and without the picture.
  surface_testing::MutexHoldingThread writer(texture.mutex());
  ASSERT_TRUE(writer.holding());
  ASSERT_TRUE(tw.window().draw());
  expect_colour(tw.window().snapshot(), 20 + 40, 20 + 22, kBackground);
  // Once the mutex is released, the next draw shows the texture that was published after the
  // window opened.
  writer.let_go();

  ASSERT_TRUE(tw.window().draw());
  expect_colour(tw.window().snapshot(), 20 + 40, 20 + 22, surface_testing::kTopLeft);
  tw.close();
}

TEST_F(SurfaceRenderingTest, FailedDrawingKeepsThePreviousFrame) {
  PublishedTexture texture = picture();
  testing::TestWindow tw = testing::open_test_window({200, 150}, 1, scene(TextureFit::Contain));
  ASSERT_TRUE(tw.window().draw());
  // After one good frame, Map is forced to fail with E_OUTOFMEMORY, so the next draw returns an
  // error.
  faults_.force(d3d11::stand_in::Call::Map, d3d11::E_OUTOFMEMORY);
  auto drawn = tw.window().draw();
  ASSERT_FALSE(drawn);
  const std::string chain = fmt::format("{:#}", drawn.error());
  // The formatted chain is expected to name the surface count of the failed run and the failing
  // call. The snapshot still shows the previous frame's picture.
  EXPECT_NE(chain.find("1 surfaces"), std::string::npos) << chain;
  EXPECT_NE(chain.find("Map"), std::string::npos) << chain;
  expect_colour(tw.window().snapshot(), 20 + 40, 20 + 22, surface_testing::kTopLeft);
  tw.close();
}

}  // namespace
}  // namespace ui
