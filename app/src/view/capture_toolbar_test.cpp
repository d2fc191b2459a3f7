// The capture toolbar through a window: which buttons it holds, where they sit (gap and the
// divider's margins), and the labels it hands the quality and pause buttons.
#include "app/src/view/capture_toolbar.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/testing/test_app.h"

namespace view {
namespace {

// Clicks every 4 px along the toolbar's middle line and lists the ids that acted, in order.
std::vector<std::string> ids_along(const ButtonFlags& flags) {
  std::vector<std::string> log;
  auto tw = ui::testing::open_test_window({400, 32}, 1, [&](ui::Window&, auto&) {
    return ui::into_element(render_capture_toolbar(
        flags, 0, [&](const char* id, ui::Window&, ui::App&) { log.push_back(id); }));
  });
  EXPECT_TRUE(tw.window().draw());
  std::vector<std::string> ids;
  for (float x = 2; x < 400; x += 4) {
    log.clear();
    tw.window().dispatch_mouse_down(ui::MouseDownEvent{ui::MouseButton::Left, {x, 16}, {}, 1});
    tw.window().dispatch_mouse_up(ui::MouseUpEvent{ui::MouseButton::Left, {x, 16}, {}, 1});
    for (const std::string& id : log) {
      if (ids.empty() || ids.back() != id) ids.push_back(id);
    }
  }
  tw.close();
  ui::testing::app().run_until_idle();
  return ids;
}

TEST(CaptureToolbar, HoldsOneRecordButtonOrTheRecordingPair) {
  EXPECT_EQ(ids_along({}),
            (std::vector<std::string>{"photo", "record", "mirror", "flip", "resolution", "pause"}));
  EXPECT_EQ(ids_along(ButtonFlags{.recording = true}),
            (std::vector<std::string>{"photo", "record-stop", "record-pause", "mirror", "flip", "resolution", "pause"}));
}

// Centred as the island shows it, every button keeps its place when a recording starts,
// pauses and holds; Stop sits where Record was.
TEST(CaptureToolbar, NoButtonMovesAcrossRecording) {
  auto places = [](const ButtonFlags& flags) {
    auto tw = ui::testing::open_test_window({400, 32}, 1, [&](ui::Window&, auto&) {
      return ui::into_element(ui::div().size_full().flex().flex_row().justify_center().child(
          render_capture_toolbar(flags, 0, [](const char*, ui::Window&, ui::App&) {})));
    });
    EXPECT_TRUE(tw.window().draw());
    const std::vector<ui::Window::InspectedBox> boxes = tw.window().inspect();
    std::vector<float> x;
    for (const char* id : {"photo", flags.recording ? "record-stop" : "record", "mirror", "flip", "resolution", "pause"}) {
      const int box = ui::testing::find_box(boxes, id);
      x.push_back(box < 0 ? -1 : boxes[box].bounds.left());
    }
    tw.close();
    ui::testing::app().run_until_idle();
    return x;
  };
  const std::vector<float> resting = places({});
  EXPECT_EQ(places(ButtonFlags{.recording = true}), resting);
  EXPECT_EQ(places(ButtonFlags{.recording = true, .recording_paused = true}), resting);
}

// Buttons 32 px apart by the 0.5 rem (8 px) gap; the divider adds its 1 px and 8 px margins
// on each side: photo 0-32, record 40-72, the recording's empty slot 80-112, divider 128-129,
// mirror 145-177.
TEST(CaptureToolbar, SpacesTheDividerByTheGapAndItsMargins) {
  std::vector<std::string> log;
  auto tw = ui::testing::open_test_window({400, 32}, 1, [&](ui::Window&, auto&) {
    return ui::into_element(
        render_capture_toolbar({}, 0, [&](const char* id, ui::Window&, ui::App&) { log.push_back(id); }));
  });
  ASSERT_TRUE(tw.window().draw());
  auto click = [&](float x) {
    log.clear();
    tw.window().dispatch_mouse_down(ui::MouseDownEvent{ui::MouseButton::Left, {x, 16}, {}, 1});
    tw.window().dispatch_mouse_up(ui::MouseUpEvent{ui::MouseButton::Left, {x, 16}, {}, 1});
    return log.empty() ? std::string() : log.front();
  };
  EXPECT_EQ(click(71.5f), "record");
  EXPECT_EQ(click(72.5f), "");
  EXPECT_EQ(click(144.5f), "");
  EXPECT_EQ(click(145.5f), "mirror");
  tw.close();
  ui::testing::app().run_until_idle();
}

TEST(CaptureToolbar, LabelsQualityAndPause) {
  EXPECT_STREQ(quality_label(0), "Quality · 1080p");
  EXPECT_STREQ(quality_label(1), "Quality · 1080p 60");
  EXPECT_STREQ(quality_label(2), "Quality · 720p");
  EXPECT_STREQ(icon_look("resolution", quality_label(1), {}).tooltip, "Quality · 1080p 60");
  EXPECT_STREQ(pause_label(true), "Resume camera");
  EXPECT_STREQ(pause_label(false), "Pause camera");
}

}  // namespace
}  // namespace view
