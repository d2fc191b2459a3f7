// The kit's builders laid out and drawn offscreen: the switch knob, choice-row widths with and
// without the full-width flag, and the empty choice row.
#include "app/src/settings/kit.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/src/settings/panel_harness.h"

namespace settings {
namespace {

using testing::PanelHarness;

// A window whose root is built by `build` with the panel's context, so the kit's listeners
// have a `Settings` entity to hold.
struct KitWindow {
  // The harness owns the Settings entity that the builders' listeners bind to. It is declared
  // before `window`, so members are destroyed window first.
  PanelHarness panel{{100, 100}, 1};
  // Optional because the window can only be opened in the constructor body, after the entity has
  // been taken from the panel.
  std::optional<ui::testing::TestWindow> window;

  // `build` runs inside entity.update, so any cx.listener it creates refers to the panel's entity.
  // The root div has the id "kit", so every element path below starts with "/kit/". The window is
  // drawn once up front so that bounds and pixels exist when the test reads them.
  explicit KitWindow(std::function<ui::Div(ui::Context<Settings>&)> build, ui::Size size = {400, 120}) {
    ui::Entity<Settings> entity = panel.entity();
    window = ui::testing::open_test_window(
        size, 1, [entity, build](ui::Window&, ui::Context<ui::testing::FunctionView>& cx) {
          return entity.update(cx.app(), [&](Settings&, ui::Context<Settings>& scx) {
            return ui::into_element(
                ui::div().id("kit").size_full().bg(ui::rgb(0x101114)).flex_col().items_start().child(build(scx)));
          });
        });
    EXPECT_TRUE(window->window().draw());
  }
  // Closes the window and lets the app run until idle before the harness is destroyed.
  ~KitWindow() {
    window->close();
    ui::testing::app().run_until_idle();
  }
  // When the id is missing, it records a failure and returns empty bounds, so the test goes on and
  // reports every missing element.
  ui::Bounds bounds(const std::string& id) {
    ui::ElementState* s = window->window().find_element_state(id);
    EXPECT_NE(s, nullptr) << id;
    return s ? s->bounds : ui::Bounds{};
  }
  // Takes a fresh snapshot on each call. It reads 4 bytes per pixel in rows of image.width. The
  // coordinates are cut to whole pixels, so x 36.5 reads column 36.
  ui::Rgba pixel(float x, float y) {
    ui::ImageData image = window->window().snapshot();
    const size_t at = (static_cast<size_t>(y) * image.width + static_cast<size_t>(x)) * 4;
    return {image.pixels[at] / 255.0f, image.pixels[at + 1] / 255.0f, image.pixels[at + 2] / 255.0f,
            image.pixels[at + 3] / 255.0f};
  }
};

// Compares red, green and blue within 0.02 each (about 5 of 255) and ignores alpha.
void expect_colour(ui::Rgba got, uint32_t hex, const char* what) {
  const ui::Rgba want = ui::rgb(hex);
  EXPECT_NEAR(got.r, want.r, 0.02) << what;
  EXPECT_NEAR(got.g, want.g, 0.02) << what;
  EXPECT_NEAR(got.b, want.b, 0.02) << what;
}

TEST(ToggleSwitch, PutsTheKnobThreePixelsFromTheSideOfItsState) {
  struct Case {
    bool on;
    uint32_t knob, track;
    float knob_x, track_x;  // centres inside the 38 x 22 track
  };
  // The 38 × 22 track is sampled on its middle line, 11 px down. When on, the knob centre is at 19
  // + 8 = 27 and bare track shows at 11. When off, the knob centre is at 3 + 8 = 11 and bare track
  // shows at 27.
  for (Case c : {Case{true, 0x1E1C0B, 0xFFE76B, 27, 11}, Case{false, 0xD9DCD8, 0x3A3F3B, 11, 27}}) {
    SCOPED_TRACE(c.on ? "on" : "off");
    KitWindow k([&](ui::Context<Settings>&) { return ui::div().id("switch").p(10).child(toggle_switch(c.on)); });
    const ui::Bounds box = k.bounds("/kit/switch");
    const float x = box.left() + 10, y = box.top() + 10;
    // The 10 px padding on each side of the wrapper gives 38 + 20 by 22 + 20.
    EXPECT_FLOAT_EQ(box.size.width, 58);
    EXPECT_FLOAT_EQ(box.size.height, 42);
    expect_colour(k.pixel(x + c.knob_x, y + 11), c.knob, "knob");
    expect_colour(k.pixel(x + c.track_x, y + 11), c.track, "track");
    // The knob stops 3 px short of the track's ends.
    expect_colour(k.pixel(x + 1.5f, y + 11), c.track, "left end");
    expect_colour(k.pixel(x + 36.5f, y + 11), c.track, "right end");
  }
}

// Builds one segment per width with the id "seg:i", a 10 px tall block as content and a Ratio
// command carrying i. Only the first segment is selected.
std::vector<ChoiceItem> items_of_widths(std::vector<float> widths) {
  std::vector<ChoiceItem> items;
  int i = 0;
  for (float w : widths) {
    items.push_back(ChoiceItem{ui::ElementId("seg", i), SettingsCommand{command::Ratio{static_cast<uint64_t>(i)}},
                               i == 0, ui::into_element(ui::div().w(w).h(10))});
    ++i;
  }
  return items;
}

// One choice-row layout: the content widths, the full-width flag and the segment widths expected.
struct RowCase {
  const char* name;
  std::vector<float> content;
  FullWidth full_width;
  std::vector<float> segments;  // expected widths
};
void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

class ChoiceRowWidths : public ::testing::TestWithParam<RowCase> {};

// In a 400 px column: without the flag each segment is its content plus 20 px of padding and
// 2 px of border; with it the segments share the row equally.
TEST_P(ChoiceRowWidths, FollowTheFullWidthFlag) {
  const RowCase& c = GetParam();
  KitWindow k([&](ui::Context<Settings>& cx) {
    return ui::div().id("row").w(400).flex_col().items_start().child(
        choice_row(items_of_widths(c.content), c.full_width, cx));
  });
  const ui::Bounds row = k.bounds("/kit/row");
  // The row's border and padding come to 4 px. Each later segment starts 2 px after the end of the
  // one before it.
  float x = row.left() + 4;  // border and padding of the row
  for (size_t i = 0; i < c.segments.size(); ++i) {
    const ui::Bounds seg = k.bounds("/kit/row/seg:" + std::to_string(i));
    EXPECT_NEAR(seg.size.width, c.segments[i], 0.01) << i;
    EXPECT_NEAR(seg.left(), x, 0.01) << i;
    // Every segment is 30 px tall and starts 4 px below the row's top, whatever its content width.
    EXPECT_FLOAT_EQ(seg.size.height, 30);
    EXPECT_FLOAT_EQ(seg.top(), row.top() + 4);
    x += c.segments[i] + 2;
  }
}

// By content, each segment is its content plus 20 px of padding and 2 px of border, e.g. 10 → 32.
// In full width, three segments share 400 − 8 − 2 × 2 = 388 px. Five segments share 400 − 8 − 4 ×
// 2 = 384 px, which is 76.8 px each.
INSTANTIATE_TEST_SUITE_P(
    Table, ChoiceRowWidths,
    ::testing::Values(
        RowCase{"sized_by_content", {10, 30, 60}, FullWidth::No, {32, 52, 82}},
        RowCase{"full_width_equal", {10, 30, 60}, FullWidth::Yes, {388.0f / 3, 388.0f / 3, 388.0f / 3}},
        RowCase{"full_width_five", {24, 24, 24, 24, 24}, FullWidth::Yes, {76.8f, 76.8f, 76.8f, 76.8f, 76.8f}}),
    [](const auto& info) { return std::string(info.param.name); });

// With no segments, the 8 px height is only the row's 4 px of border and padding on the top and on
// the bottom.
TEST(ChoiceRow, WithoutItemsIsAnEightPixelFrame) {
  KitWindow k([](ui::Context<Settings>& cx) {
    return ui::div().id("row").flex_col().items_start().child(choice_row({}, FullWidth::No, cx));
  });
  EXPECT_FLOAT_EQ(k.bounds("/kit/row").size.height, 8);
}

// Rows are looked up by their label text, so setting_row's element id is its label. The first row
// passes an empty string and the third passes no value at all; both must measure 52.
TEST(SettingRow, HasOneLineWithoutASecondaryTextAndTwoWithIt) {
  KitWindow k(
      [](ui::Context<Settings>& cx) {
        return ui::div()
            .w(360)
            .flex_col()
            .child(setting_row("\uE995", "One line", "", SettingsCommand{command::ToggleMotion{}},
                               ui::into_element(ui::div()), cx))
            .child(setting_row("\uE995", "Two lines", std::optional<std::string>("Pictures / Tovra"),
                               SettingsCommand{command::ToggleMotion{}}, ui::into_element(ui::div()), cx))
            .child(setting_row("\uE995", "Missing label", std::optional<std::string>(),
                               SettingsCommand{command::ToggleMotion{}}, ui::into_element(ui::div()), cx));
      },
      {400, 220});
  // 52 px minimum: 10 + 10 padding, 2 border, one 18.63 px line fits.
  EXPECT_FLOAT_EQ(k.bounds("/kit/One line").size.height, 52);
  // Two lines: 2 px of border and 20 px of padding, plus line heights of 1.38 × the 13.5 px and 12
  // px font sizes.
  EXPECT_NEAR(k.bounds("/kit/Two lines").size.height, 2 + 20 + 13.5f * 1.38f + 12 * 1.38f, 0.01);
  EXPECT_FLOAT_EQ(k.bounds("/kit/Missing label").size.height, 52);
}

}  // namespace
}  // namespace settings
