// A small gallery rendered offscreen and compared with the images in testdata/golden.
// scripts/regen-goldens writes new images after a deliberate change of the drawing.
#include <cmath>
#include <numbers>
#include <string>

#include <gtest/gtest.h>

#include "ui/testing/test_app.h"

namespace ui {
namespace {

using testing::FunctionView;

// One gallery case: the image's file name, the window's logical size and scale factor, and the
// view builder that renders it.
struct Gallery {
  const char* name;
  Size size;
  float scale;
  std::function<AnyElement(Window&, Context<FunctionView>&)> build;
};
// Lets gtest print a case by its name in test output instead of its bytes.
void PrintTo(const Gallery& c, std::ostream* os) { *os << c.name; }

AnyElement boxes(Window&, Context<FunctionView>&) {
  // Two shadows on the same box, so that stacked shadows are drawn in one image.
  std::vector<BoxShadow> qr_shadows{{rgba(0x0000001A), {0, 10}, 15, -3}, {rgba(0x0000001A), {0, 4}, 6, -4}};
  // Covers uniform and per-corner radii, a border, translucent fills, element opacity and shadows,
  // spread evenly across a row.
  return into_element(
      div()
          .size_full()
          .bg(rgb(0xE9ECEF))
          .flex()
          .flex_row()
          .items_center()
          .justify_evenly()
          .child(div().size(90).rounded(18).bg(white()).shadow(qr_shadows))
          .child(div()
                     .w(90)
                     .h(60)
                     .rounded_tl(4)
                     .rounded_tr(24)
                     .rounded_br(12)
                     .rounded_bl(0)
                     .bg(rgb(0x2C312D))
                     .border(3)
                     .border_color(rgb(0xFFE76B)))
          .child(div()
                     .flex()
                     .flex_col()
                     .gap(8)
                     .child(div().h(26).w(90).rounded(9999).bg(rgba(0xFF777760)))
                     .child(div().size(40).rounded(9999).bg(rgb(0x384454)).opacity(0.5f))
                     .child(div().w(90).h(20).rounded(6).bg(rgb(0x24272C)).shadow(
                         {{rgba(0x00000040), {0, 2}, 4, 0}}))));
}

// Covers sizes, absolute and relative line heights, weights, colours, wrapping at a fixed width of
// 220, and truncation with an ellipsis. The flex_1 and min_w(0) let the truncated text shrink
// below its content width, so it is cut.
AnyElement text(Window&, Context<FunctionView>&) {
  return into_element(
      div()
          .size_full()
          .bg(rgb(0x11181F))
          .text_color(rgb(0xF1F3F5))
          .font_family("Segoe UI Variable")
          .p(12)
          .flex()
          .flex_col()
          .gap(6)
          .child(div().text_size(19).line_height(24).font_weight(FontWeight::semibold()).child("Connect your iPhone"))
          .child(div().text_size(12).text_color(rgb(0xB4BDC7)).child("Scan once. Tovra remembers it."))
          .child(div().flex().flex_row().gap(10).items_center().child(
              div()
                  .size(20)
                  .rounded(9999)
                  .bg(rgba(0xFFE76B24))
                  .flex()
                  .items_center()
                  .justify_center()
                  .text_size(11)
                  .font_weight(FontWeight::semibold())
                  .text_color(rgb(0xFFE76B))
                  .child("1"))
                     .child(div().text_size(13).text_color(rgb(0xE3E6E9)).child("Open Tovra on your iPhone")))
          .child(div().w(220).text_size(12.5f).line_height(relative(1.38f)).text_color(rgb(0xD0D3DA)).child(
              "Record or take a photo from the island. Only your iPhone camera and enabled audio sources are "
              "captured."))
          .child(div().flex().flex_row().w(220).gap(7).items_center().child(div().text_size(11.5f).text_color(
              rgb(0xFFD9B0)).flex_1().min_w(0).truncate().child("connection interrupted. reconnecting to the phone…")))
          .child(div().flex().flex_row().gap(12).text_size(13).children([] {
            // Built in an immediately called lambda so that children() receives a finished vector.
            std::vector<AnyElement> weights;
            for (uint16_t w : {400, 600, 700}) {
              weights.push_back(into_element(div().font_weight(FontWeight{w}).child("Weight " + std::to_string(w))));
            }
            return weights;
          }()))
          .child(div().font_family("Consolas").text_size(12).child("Consolas 0x80070102")));
}

// Fourteen icon-font buttons in a row; a few are varied by index to check colour, background and
// border overrides.
AnyElement icons(Window&, Context<FunctionView>&) {
  const char* glyphs[] = {"\uE722", "\uE7C8", "\uE769", "\uE768", "\uE71A", "\uE8AB", "\uE7AD",
                          "\uE740", "\uE713", "\uE72B", "\uE70D", "\uE8BB", "\uE7F4", "\uE7BA"};
  std::vector<AnyElement> buttons;
  int i = 0;
  // i counts the glyphs, so that buttons 1, 5 and 8 get their overrides.
  for (const char* g : glyphs) {
    Div button = div()
                     .size(32)
                     .rounded(10)
                     .flex()
                     .items_center()
                     .justify_center()
                     .flex_shrink_0()
                     .font_family("Segoe Fluent Icons")
                     .text_size(17)
                     .text_color(rgb(0xD8DDE4))
                     .child(g);
    // Assigns the builder's result back to the same variable. The builder returns button itself,
    // so this relies on Div's move assignment skipping a self-move.
    if (i == 1) button = std::move(button).text_color(rgb(0xFF7777)).bg(rgba(0xFF666612));
    if (i == 5) button = std::move(button).text_color(rgb(0xFFE76B));
    if (i == 8) button = std::move(button).border(1).border_color(rgb(0xFFE76B));
    buttons.push_back(into_element(std::move(button)));
    ++i;
  }
  return into_element(div().size_full().bg(rgb(0x1B2128)).p(8).flex().flex_row().gap(2).children(std::move(buttons)));
}

AnyElement paths(Window&, Context<FunctionView>&) {
  return into_element(div().size_full().bg(rgb(0x1B2128)).child(canvas(
      [](const Bounds&, Window&, App&) {},
      [](const Bounds& b, Window& w, App&) {
        // One unit of a 112-unit design grid, fit to the shorter side. For the 120 by 120 case, u
        // is 120/112, about 1.07.
        const float u = std::min(b.size.width, b.size.height) / 112;
        const Point c = b.center();
        // Maps grid coordinates, measured from the centre, to pixels: at(-50, -50) lands about
        // 53.6 left of and above the centre.
        auto at = [&](float x, float y) { return Point{c.x + x * u, c.y + y * u}; };
        // Position, size and radius are all in grid units. A radius of half the side makes a
        // circle, as with side 100 and radius 50.
        auto rect = [&](float l, float t, float wd, float ht, float r, Rgba col) {
          w.paint_quad({{at(l, t), {wd * u, ht * u}}, Corners<float>::all(r * u), col, {}, {}});
        };
        // Concentric shapes with alternating fills; each later one paints over the earlier.
        rect(-50, -50, 100, 100, 50, rgb(0xFFE76B));
        rect(-31, -17, 62, 46, 13, rgb(0x15160F));
        rect(-17, -14, 34, 34, 17, rgb(0xFFE76B));
        rect(-11, -8, 22, 22, 11, rgb(0x15160F));
        PathBuilder smile = PathBuilder::stroke(2.4f * u);
        smile.move_to(at(-8, 21)).quad_to(at(0, 29), at(8, 21));
        if (auto p = smile.build()) w.paint_path(*p, rgb(0xFFE76B));
        // Two arcs half a turn apart: k moves the start from 0.3 to 0.8 turns.
        for (float k : {0.0f, 0.5f}) {
          PathBuilder arc = PathBuilder::stroke(1.1f * u);
          for (int i = 0; i < 24; ++i) {
            // The angle is in turns times 2π. 24 points spaced 1/240 turn apart span 23/240 of a
            // turn, 34.5 degrees.
            float a = (0.3f + k + static_cast<float>(i) / 240) * 2 * std::numbers::pi_v<float>;
            Point p = at(55 * std::cos(a), 55 * std::sin(a));
            // The first point starts the subpath; the rest extend it.
            if (i == 0) {
              arc.move_to(p);
            } else {
              arc.line_to(p);
            }
          }
          // build yields an optional, and only a built path is painted.
          if (auto p = arc.build()) w.paint_path(*p, rgba(0xFFE76B88));
        }
        // With segments running 12 across and 20 up or down, the apex angle is about 62 degrees.
        // The miter ratio 1/sin(31°) is about 1.9, under the limit of 4, so the apex stays
        // pointed.
        StrokeOptions miter;
        miter.join = LineJoin::Miter;
        miter.miter_limit = 4;
        // The zigzag is placed in plain logical pixels from the bottom-left corner, not scaled by
        // u.
        PathBuilder zigzag = PathBuilder::stroke(3, miter);
        zigzag.move_to({b.origin.x + 8, b.bottom() - 8}).line_to({b.origin.x + 20, b.bottom() - 28}).line_to(
            {b.origin.x + 32, b.bottom() - 8});
        if (auto p = zigzag.build()) w.paint_path(*p, rgb(0x8DE6C5));
      }).size_full()));
}

class GoldenTest : public ::testing::TestWithParam<Gallery> {};

TEST_P(GoldenTest, MatchesTheGoldenImage) {
  const Gallery& g = GetParam();
  testing::TestWindow tw = testing::open_test_window(g.size, g.scale, g.build);
  // The frame must draw before a snapshot has anything to compare.
  ASSERT_TRUE(tw.window().draw());
  ImageData image = tw.window().snapshot();
  // The snapshot is in device pixels: 500 at 1.5 gives 750, and ceil rounds any fractional width
  // up.
  EXPECT_EQ(image.width, static_cast<int>(std::ceil(g.size.width * g.scale)));
  // Holds the failure text, expected empty, so a mismatch prints its reason.
  std::string failure = testing::compare_with_golden(image, std::string("testdata/golden/") + g.name + ".png");
  EXPECT_EQ(failure, "");
  // Closes the window and drains pending work, so the teardown ends before the next case opens its
  // window.
  tw.close();
  testing::app().run_until_idle();
}

// Names each case after its gallery, for example Gallery/GoldenTest.MatchesTheGoldenImage/text,
// matching its image file.
INSTANTIATE_TEST_SUITE_P(Gallery, GoldenTest,
                         ::testing::Values(Gallery{"boxes", {360, 130}, 1, boxes}, Gallery{"text", {300, 250}, 1, text},
                                           Gallery{"icons", {500, 48}, 1.5f, icons},
                                           Gallery{"canvas", {120, 120}, 1.5f, paths}),
                         [](const ::testing::TestParamInfo<Gallery>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ui
