// Sheets of the view kit's pieces rendered offscreen at scale 1 and 1.5, on the island's dark
// and light palette, and compared with the images in testdata/golden
// (scripts/regen-goldens rewrites them after a deliberate change of the drawing).
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/view/buddy.h"
#include "app/src/view/capture_toolbar.h"
#include "app/src/view/hint.h"
#include "app/src/view/icon_button.h"
#include "app/src/view/icons.h"
#include "app/src/view/kit_testing.h"
#include "app/src/view/mascot.h"
#include "app/src/view/qr_paint.h"
#include "app/src/view/text_styles.h"
#include "base/clock.h"
#include "ui/testing/test_app.h"

namespace view {
namespace {

using Build = std::function<ui::AnyElement(ui::Window&)>;

// What the sheet does between its first frame and the one compared: hover, focus, time.
using Interact = std::function<void(ui::Window&, base::ManualClock&)>;

// One image subject: its window size in logical pixels, the builder of its content, and an
// optional interaction run between the first frame and the compared one.
struct Sheet {
  const char* name;
  ui::Size size;
  std::function<ui::Div(ui::Window&)> build;
  Interact interact;
};

struct GoldenCase {
  Sheet sheet;
  float scale;
  bool light;
};
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.sheet.name; }

// Every button on the sheets gets this action, which ignores its arguments, so presses change only
// what the buttons draw.
const ButtonAction kNoAction = [](const char*, ui::Window&, ui::App&) {};

// The island's background in either palette, over a neutral desktop.
ui::AnyElement on_palette(bool light, ui::Div content) {
  // An opaque backdrop with the island's translucent, palette-dependent background on top. The
  // inner 8 px padding is why every pointer position in the interactions starts at 8.
  return ui::into_element(ui::div().size_full().bg(ui::rgb(0x5E6B78)).child(
      ui::div()
          .size_full()
          .bg(light ? ui::rgba(0x384454B0) : ui::rgba(0x11182050))
          .text_color(ui::rgb(0xF1F3F5))
          .font_family("Segoe UI Variable")
          .p(8)
          .child(std::move(content))));
}

// Wrapping each toolbar in an element with id row:index gives every row a distinct path, such as
// the one looked up in hover_focus_and_press.
ui::Div toolbar_row(int index, const ButtonFlags& flags, uint32_t quality) {
  return ui::div().id(ui::ElementId("row", index)).child(render_capture_toolbar(flags, quality, kNoAction));
}

// Five toolbars in different ButtonFlags and quality states, then a header of four icon buttons;
// the gap of 6 puts the rows 38 px apart.
ui::Div toolbars(ui::Window&) {
  ui::Div header = ui::div().id("header").flex().flex_row().gap(4);
  for (const char* id : {"settings", "back", "hide", "dismiss"}) header = std::move(header).child(icon_button(id, "", {}, kNoAction));
  return ui::div()
      .flex()
      .flex_col()
      .gap(6)
      .child(toolbar_row(0, {}, 0))                                                        // running
      .child(toolbar_row(1, ButtonFlags{.paused = true, .mirror = true}, 1))               // paused, mirrored
      .child(toolbar_row(2, ButtonFlags{.recording = true}, 2))                            // recording ("Rec")
      .child(toolbar_row(3, ButtonFlags{.recording = true, .recording_paused = true}, 0))  // "Hold"
      .child(toolbar_row(4, ButtonFlags{.photo_busy = true, .since_start = 0.7f, .animations = true}, 0))
      .child(std::move(header));
}

// Holds a press on "mirror" of the fifth row, focuses "record-pause" of the third (a press
// released elsewhere leaves the focus; the held press took it, so it is given back) and
// hovers "flip" of the first.
void hover_focus_and_press(ui::Window& w, base::ManualClock&) {
  // This press lands 16 px into the third row (index 2) at x 64, and its release at (-20, -20)
  // falls away from every button.
  w.dispatch_mouse_down(ui::MouseDownEvent{ui::MouseButton::Left, {8 + 40 + 16, 8 + 38 * 2 + 16}, {}, 1});
  w.dispatch_mouse_up(ui::MouseUpEvent{ui::MouseButton::Left, {-20, -20}, {}, 1});
  // Keeps the focus handle of the third row's record-pause button, looked up by its path.
  const ui::ElementState* focused = w.find_element_state("/row:2/capture-toolbar/record-pause");
  ASSERT_NE(focused, nullptr);
  const ui::FocusHandle handle = focused->focus;
  // Pressed on the fifth row and never released, so the press is still held during the move below.
  w.dispatch_mouse_down(ui::MouseDownEvent{ui::MouseButton::Left, {8 + 105 + 16, 8 + 38 * 4 + 16}, {}, 1});
  w.focus_from_keyboard(handle);
  ui::MouseMoveEvent move;
  move.position = {8 + 145 + 16, 8 + 16};
  // The move reports the left button as still down, matching the held press.
  move.left_pressed = true;
  move.any_pressed = true;
  w.dispatch_mouse_move(move);
}

ui::Div tooltips(ui::Window&) {
  return ui::div()
      .flex()
      .flex_row()
      .gap(12)
      .items_start()
      .child(icon_button("hide", "", {}, kNoAction))
      .child(icon_button("resolution", quality_label(1), {}, kNoAction));
}

// Rests the pointer on "hide" until its tooltip opens.
void open_tooltip(ui::Window& w, base::ManualClock& clock) {
  // Points 16 px in from the left padding and 10 px down, onto the hide button.
  ui::MouseMoveEvent move;
  move.position = {8 + 16, 8 + 10};
  w.dispatch_mouse_move(move);
  (void)w.draw();
  // The first draw takes in the hover; the tooltip's delay then runs on this manual clock, so only
  // this 600 ms advance lets it pass before the second draw.
  clock.advance(std::chrono::milliseconds(600));
  (void)w.draw();
}

// A fixed-size cell that does not shrink in its flex row, with a faint fill so the canvas's bounds
// show in the image.
ui::Div cell(float w, float h, ui::Canvas canvas) {
  return ui::div().w(w).h(h).flex_shrink_0().bg(ui::rgba(0xFFFFFF10)).child(std::move(canvas));
}

ui::Div mascots(ui::Window&) {
  ui::Div moods = ui::div().flex().flex_row().gap(6);
  // One cell for each mood value 0 to 7, the values mascot_mood answers in its table.
  for (uint8_t mood = 0; mood < 8; ++mood) {
    moods = std::move(moods).child(cell(36, 36, mascot_canvas({1, 3, mood, mood, 0})));
  }
  ui::Div motion = ui::div()
                       .flex()
                       .flex_row()
                       .gap(6)
                       .child(cell(36, 36, mascot_canvas({0.12f, 5, 4, 3, 1})))   // cross-fade, halfway
                       .child(cell(36, 36, mascot_canvas({0.15f, 5, 0, 5, 1})))   // bounce
                       .child(cell(36, 36, mascot_canvas({5, 2.5f, 2, 2, 1})))    // blink
                       .child(cell(24, 24, mascot_canvas({5, 3, 3, 3, 0})))       // the pill's size
                       .child(cell(72, 36, mascot_canvas({1, 3, 0, 0, 0})));     // not square
  return ui::div().flex().flex_col().gap(6).child(std::move(moods)).child(std::move(motion));
}

ui::Div buddies(ui::Window&) {
  return ui::div()
      .flex()
      .flex_row()
      .gap(6)
      .items_start()
      .child(cell(56, 56, buddy_canvas({0, 0, 0})))      // still
      .child(cell(56, 56, buddy_canvas({0, 1, 0})))      // gentle at rest
      .child(cell(56, 56, buddy_canvas({0, 2, 0})))      // lively at rest: arcs at 0 and pi
      .child(cell(56, 56, buddy_canvas({1.1f, 2, 1})))   // lively moving
      .child(cell(56, 56, buddy_canvas({4.78f, 1, 1})))  // gentle at its blink
      .child(cell(22, 22, buddy_canvas({0.3f, 2, 1})))   // the busy photo button's size
      .child(cell(80, 40, buddy_canvas({0, 0, 0})));    // not square
}

// A long payload with two 64-character fields, encoded at the window's scale, so the code is
// dense.
QrPaintState pairing_code(float scale) {
  return testing::encode_qr("tovra://pair?v=1&host=192.168.1.20&port=49555&token=" + std::string(64, 'a') +
                                "&pin=" + std::string(64, '7'),
                            scale);
}

ui::Div qr_frame(ui::Window& w) {
  QrPaintState code = pairing_code(w.scale_factor());
  const float side = qr_side(code.width, w.scale_factor());
  // The fractional left and top padding place the white frame off whole pixels at both scales: 3.3
  // and 2.6 become 4.95 and 3.9 at 1.5.
  return ui::div().pl(3.3f).pt(2.6f).child(
      ui::div()
          .w(side)
          .h(side)
          .flex_shrink_0()
          .rounded(18)
          .bg(ui::white())
          .shadow({{ui::rgba(0x0000001A), {0, 10}, 15, -3}, {ui::rgba(0x0000001A), {0, 4}, 6, -4}})
          .child(qr_canvas(std::move(code))));
}

ui::Div icons_and_text(ui::Window&) {
  ui::Div row = ui::div().flex().flex_row().gap(6);
  for (const IconText& icon : icon_texts()) {
    // Each glyph of the table, and an unknown one that shows `file-text`.
    const std::string_view glyph = icon.glyph.empty() ? std::string_view("\uE8BB") : icon.glyph;
    // The substituted glyph is drawn in a different colour from the table's own glyphs.
    row = std::move(row).child(fluent_icon(glyph, 16, icon.glyph.empty() ? 0xFFE76B : 0xD6D9D4));
  }
  return ui::div()
      .flex()
      .flex_col()
      .gap(6)
      .child(std::move(row))
      .child(ui::div().flex().flex_row().gap(8).items_center().child(fluent_icon("\uE7BA", 14, 0xFF8F86)).child(
          ui_text("Couldn’t save settings · disk full", 12, 0xF3F1EA)))
      .child(ui_text("Desktop overlay", 13.5f, 0xF3F1EA).font_weight(ui::FontWeight::semibold()))
      .child(ui_small_text("Pictures › Tovra", 0xD0D3DA));
}

// Six sheets; only the toolbar and tooltip sheets interact before the compared frame.
const Sheet kSheets[] = {
    {"toolbar", {360, 262}, toolbars, hover_focus_and_press},
    {"tooltip", {300, 80}, tooltips, open_tooltip},
    {"mascot", {360, 96}, mascots, nullptr},
    {"buddy", {420, 74}, buddies, nullptr},
    {"qr", {210, 210}, qr_frame, nullptr},
    {"icons", {460, 100}, icons_and_text, nullptr},
};

class KitGoldenTest : public ::testing::TestWithParam<GoldenCase> {};

// The test app is shared by every case, so the manual clock and the asset source are installed per
// case and the clock is detached at the end.
TEST_P(KitGoldenTest, MatchesTheGoldenImage) {
  const GoldenCase& c = GetParam();
  base::ManualClock clock;
  ui::testing::app().set_clock(&clock);
  ui::testing::app().set_asset_source(std::make_shared<AppAssets>());
  const bool light = c.light;
  auto build = c.sheet.build;
  auto tw = ui::testing::open_test_window(c.sheet.size, c.scale, [light, build](ui::Window& w, auto&) {
    return on_palette(light, build(w));
  });
  // The first frame must be drawn before interacting, so the element states and paths exist for
  // the lookups.
  ASSERT_TRUE(tw.window().draw());
  if (c.sheet.interact) c.sheet.interact(tw.window(), clock);
  ASSERT_TRUE(tw.window().draw());
  // The image name joins the sheet, the palette and 1x or 1_5x, e.g. toolbar_light_1_5x. The exact
  // float comparison suffices because only scales 1 and 1.5 occur.
  const std::string name = std::string(c.sheet.name) + (c.light ? "_light_" : "_dark_") +
                           (c.scale == 1 ? "1x" : "1_5x");
  // The case passes only when the comparison answers an empty string; any other answer is printed
  // as the failure.
  EXPECT_EQ(ui::testing::compare_with_golden(tw.window().snapshot(), "testdata/golden/" + name + ".png"), "");
  // Closing and running until idle lets the window's teardown finish while the clock still exists.
  // The clock is detached last because it is a local of this test.
  tw.close();
  ui::testing::app().run_until_idle();
  ui::testing::app().set_clock(nullptr);
}

// 6 sheets x 2 scales x 2 palettes give 24 cases.
std::vector<GoldenCase> cases() {
  std::vector<GoldenCase> out;
  for (const Sheet& sheet : kSheets) {
    for (float scale : {1.0f, 1.5f}) {
      for (bool light : {false, true}) out.push_back({sheet, scale, light});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Sheets, KitGoldenTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) {
                           // The test name equals the stem of the golden image's file name built
                           // in the test body.
                           return std::string(info.param.sheet.name) + (info.param.light ? "_light" : "_dark") +
                                  (info.param.scale == 1 ? "_1x" : "_1_5x");
                         });

}  // namespace
}  // namespace view
