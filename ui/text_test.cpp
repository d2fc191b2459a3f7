// Text sizes, line heights and white space as a browser sets them. The expected figures are
// headless Chromium's for the same text in Inter (see text_browser_test.cpp for the run that
// compares many more cases with the browser directly).
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/testing/test_app.h"
#include "ui/text_system.h"

namespace ui {
namespace {

using testing::FunctionView;

struct Box {
  float width = 0;       // of the text's box in a row
  float height = 0;      // of the text's box in a column
  size_t lines = 0;
  float line_width = 0;  // of the widest line, as drawn
  bool truncated = false;
};

struct TextCase {
  const char* what;
  std::string text;
  float size;
  FontWeight weight;
  Length line_height;
  std::optional<float> width;  // a box of this width; else one line as wide as its text
  bool truncate = false;
  // Set on a parent, which the text's own box inherits from.
  std::optional<float> parent_size;
  std::optional<Length> parent_line_height;
  // The browser's figures.
  size_t lines;
  float height;
  std::optional<float> one_line_width = std::nullopt;
};

// Lays the case out through the element tree in an offscreen window. Zero-sized canvases
// around the text's box give its height (in a column) and its width (in a row).
Box lay_out(const TextCase& c) {
  Box out;
  float top = 0;
  auto subject = [&c] {
    if (c.parent_size) {
      Div parent = div().text_size(*c.parent_size);
      if (c.parent_line_height) parent.line_height(*c.parent_line_height);
      return std::move(parent).child(div().text_size(c.size).child(c.text));
    }
    Div d = div();
    d.text_size(c.size).font_weight(c.weight).line_height(c.line_height);
    if (c.truncate) d.truncate();
    if (c.width) d.w(*c.width);
    return std::move(d).child(c.text);
  };
  // The style the text inherits, as its own box resolves it.
  auto style_of = [&c](const Window& w) {
    TextStyle style = w.text_style();
    TextStyleRefinement own;
    own.font_size = px(c.size);
    if (c.parent_size) {
      TextStyleRefinement parent;
      parent.font_size = px(*c.parent_size);
      parent.line_height = c.parent_line_height;
      style.refine(parent, w.rem_size());
    } else {
      own.font_weight = c.weight;
      own.line_height = c.line_height;
    }
    style.refine(own, w.rem_size());
    return style;
  };
  auto build = [&](Window&, Context<FunctionView>&) {
    Div column = div().flex().flex_col().items_start();
    column.child(Canvas({}, [&top](const Bounds& b, Window&, App&) { top = b.origin.y; }))
        .child(subject())
        .child(Canvas({}, [&](const Bounds& b, Window& w, App&) {
          out.height = b.origin.y - top;
          detail::TextSystem& ts = w.text_system();
          const TextStyle style = style_of(w);
          auto layout = ts.layout(c.text, style, c.width, 1);
          out.lines = layout->lines.size();
          out.line_width = layout->width;
          if (c.truncate && c.width) {
            auto cut = ts.layout_truncated(c.text, style, *c.width, 1);
            out.truncated = cut->truncated;
            out.line_width = cut->width;
          }
        }));
    Div row = div().flex().flex_row().items_start().child(subject()).child(
        Canvas({}, [&out](const Bounds& b, Window&, App&) { out.width = b.origin.x; }));
    return into_element(div().size_full().flex().flex_col().child(std::move(column)).child(std::move(row)));
  };
  testing::TestWindow window = testing::open_test_window({600, 300}, 1, build);
  EXPECT_TRUE(window.window().draw());
  window.close();
  testing::app().run_until_idle();
  return out;
}

TEST(TextAsTheBrowserSetsIt, SizesLineHeightsAndWhiteSpace) {
  const Length lh138 = relative(1.38f);
  const std::vector<TextCase> cases = {
      {"a fractional size keeps its fraction", "Scan once. Tovra remembers it.", 12.5f, FontWeight::normal(), px(16),
       {}, false, {}, {}, 1, 16, 186.671875f},
      {"a fractional size keeps its fraction", "Scan once. Tovra remembers it.", 11.5f, FontWeight::normal(), px(16),
       {}, false, {}, {}, 1, 16, 171.75f},
      {"a fractional size wraps no earlier than the browser", "Tovra keeps the camera running while the lid is.",
       12.5f, FontWeight::bold(), lh138, 300.0f, false, {}, {}, 1, 17.25f},
      {"the same text one pixel larger wraps", "Tovra keeps the camera running while the lid is.", 13,
       FontWeight::bold(), lh138, 300.0f, false, {}, {}, 2, 35.875f},
      {"an inherited fixed line height stays fixed for a larger size", "Connect", 19, FontWeight::normal(), {}, {},
       false, 12.0f, px(24), 1, 24},
      {"an inherited fixed line height stays fixed for a smaller size", "Connect", 11, FontWeight::normal(), {}, {},
       false, 12.0f, px(24), 1, 24},
      {"an inherited relative line height follows the size", "Connect", 19, FontWeight::normal(), {}, {}, false, 12.0f,
       relative(1.5f), 1, 28.5f},
      {"trailing spaces take no width and cause no ellipsis", "Settings   ", 13, FontWeight::normal(), px(16), 52.0f,
       true, {}, {}, 1, 16, 50.734375f},
      {"leading spaces are dropped", "   Settings", 13, FontWeight::normal(), px(16), {}, false, {}, {}, 1, 16,
       50.734375f},
      {"runs of spaces show as one", "Double  spaces", 13, FontWeight::normal(), px(16), {}, false, {}, {}, 1, 16,
       90.71875f},
      {"a newline is a space", "Line one\nLine two", 13, FontWeight::normal(), px(16), {}, false, {}, {}, 1, 16,
       107.875f},
      {"a newline is a break opportunity", "Line one\nLine two", 13, FontWeight::normal(), px(16), 60.0f, false, {},
       {}, 2, 32},
      {"tabs and newlines collapse with spaces", "\tLine one \n\n Line two\n", 13, FontWeight::normal(), px(16), {},
       false, {}, {}, 1, 16, 107.875f},
      {"empty text makes no line", "", 13, FontWeight::normal(), px(16), 200.0f, false, {}, {}, 0, 0},
      {"white-space-only text makes no line", " \n\t ", 13, FontWeight::normal(), px(16), 200.0f, false, {}, {}, 0,
       0},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.what);
    Box box = lay_out(c);
    EXPECT_EQ(box.lines, c.lines);
    // The browser floors each line box to 1/64 px.
    EXPECT_NEAR(box.height, c.height, 0.05);
    if (c.one_line_width) {
      EXPECT_NEAR(box.line_width, *c.one_line_width, 0.1);
      if (!c.width) {
        EXPECT_NEAR(box.width, *c.one_line_width, 0.1);
      }
    }
    EXPECT_FALSE(box.truncated);
  }
}

// The last row of a white "H" drawn on black in each of a column of line boxes.
std::vector<int> last_ink_rows(const std::vector<float>& line_heights) {
  auto build = [&](Window&, Context<FunctionView>&) {
    Div column = div().size_full().bg(black()).text_color(white()).flex().flex_col().items_start();
    for (float lh : line_heights) column.child(div().w(40).text_size(13).line_height(px(lh)).child("H"));
    return into_element(std::move(column));
  };
  testing::TestWindow window = testing::open_test_window({40, 120}, 1, build);
  EXPECT_TRUE(window.window().draw());
  ImageData image = window.window().snapshot();
  window.close();
  testing::app().run_until_idle();
  std::vector<int> out;
  int box_top = 0;
  for (float lh : line_heights) {
    int last = -1;
    for (int y = box_top; y < box_top + static_cast<int>(lh); ++y) {
      for (int x = 0; x < image.width; ++x) {
        if (image.pixels[(static_cast<size_t>(y) * image.width + x) * 4] > 128) last = y - box_top;
      }
    }
    out.push_back(last);
    box_top += static_cast<int>(lh);
  }
  return out;
}

// The same text, font and width in line boxes of different heights: each sits on its own
// baseline (13 px text: 13 in a 16 px line, 25 in a 40 px one), whichever was laid out first.
TEST(TextAsTheBrowserSetsIt, TheLineHeightPlacesTheGlyphsOfCachedText) {
  EXPECT_EQ(last_ink_rows({16, 40}), (std::vector<int>{13 - 1, 25 - 1}));
  EXPECT_EQ(last_ink_rows({40, 16}), (std::vector<int>{25 - 1, 13 - 1}));
}

}  // namespace
}  // namespace ui
