// The settings panel drawn offscreen at scales 1 and 1.5 and compared with testdata/golden:
// every page and its states, the status chips, the three sidebar widths, the state styles,
// the scrollbar thumb, the error banner and the two small panels.
// scripts/regen-goldens writes new images after a deliberate change of the drawing.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "app/src/settings/panel_harness.h"
#include "base/clock.h"

namespace settings {
namespace {

using testing::PanelHarness;

struct Picture {
  std::string name;
  ui::Size size;
  uint8_t page;
  std::function<void(SettingsModel&)> model;
  // Runs after a first frame, for states that need the pointer, the focus or the scroll.
  std::function<void(PanelHarness&)> after = nullptr;
  bool labels = true;
};

constexpr ui::Size kFull{760, 520};

void nothing(SettingsModel&) {}

std::vector<Picture> pictures() {
  std::vector<Picture> p;
  // Camera: the pairing prompt ("Not connected"), then each quality with a source ("iPhone
  // ready", "iPhone live" with the mirror on).
  p.push_back({"camera_pairing", kFull, 0, nothing});
  for (uint32_t q = 0; q < 3; ++q) {
    p.push_back({"camera_quality_" + std::to_string(q), kFull, 0, [q](SettingsModel& m) {
                   m.cached_phone = true;
                   m.cached_quality = q;
                   m.cached_running = q == 1;
                   m.cached_mirror = q == 1;
                 }});
  }
  // Overlay: every position and shape, on and off, the two size bounds.
  struct OverlayState {
    Layout layout;
    uint64_t ratio;
    bool on;
    float size;
  };
  const OverlayState overlay_states[] = {{Layout::Bubble, 0, true, 0.14f},
                                         {Layout::Left, 1, false, 0.48f},
                                         {Layout::Right, 2, true, 0.24f},
                                         {Layout::Top, 3, false, 0.14f},
                                         {Layout::Bottom, 0, true, 0.48f}};
  for (const OverlayState& o : overlay_states) {
    p.push_back({"overlay_layout_" + std::to_string(static_cast<int>(o.layout)), kFull, 1, [o](SettingsModel& m) {
                   m.preferences.overlay = o.on;
                   m.preferences.placement.layout = o.layout;
                   m.preferences.placement.ratio = o.ratio;
                   m.preferences.placement.size = o.size;
                 }});
  }
  // Audio: the four summaries, two of them while recording ("Recording" chip).
  for (int a = 0; a < 4; ++a) {
    p.push_back({"audio_" + std::to_string(a), kFull, 2, [a](SettingsModel& m) {
                   m.preferences.microphone = a & 1;
                   m.preferences.playback = a & 2;
                   m.cached_recording = a == 1 || a == 3;
                 }});
  }
  p.push_back({"library_labels", kFull, 3, nothing});
  p.push_back({"library_no_labels", kFull, 3, nothing, nullptr, false});
  p.push_back({"about", kFull, 4, nothing});
  // The sidebar on both sides of the narrow threshold.
  p.push_back({"sidebar_620", {620, 520}, 1, nothing});
  p.push_back({"sidebar_619", {619, 520}, 3, nothing});
  // Hover on a row and a segment, focus on a segment and on the slider, the selected item.
  p.push_back({"styles_hover", kFull, 1, nothing, [](PanelHarness& h) {
                 h.window().dispatch_mouse_move({.position = h.centre("/studio-page:1/shape:2")});
               }});
  p.push_back({"styles_focus", kFull, 1, nothing, [](PanelHarness& h) { h.focus("/studio-page:1/Top"); }});
  p.push_back({"styles_row_hover", kFull, 2, nothing, [](PanelHarness& h) {
                 h.window().dispatch_mouse_move({.position = h.centre("/studio-page:2/Microphone")});
               }});
  p.push_back({"styles_sidebar_hover", kFull, 2, nothing, [](PanelHarness& h) {
                 h.window().dispatch_mouse_move({.position = h.centre("/settings-sidebar/navigation:2")});
               }});
  p.push_back(
      {"styles_sidebar_focus", kFull, 0, nothing, [](PanelHarness& h) { h.focus("/settings-sidebar/navigation:3"); }});
  // The narrow sidebar still names its items, in a tooltip.
  p.push_back({"sidebar_619_tooltip", {619, 520}, 0, nothing, [](PanelHarness& h) {
                 static base::ManualClock clock;
                 h.app().set_clock(&clock);
                 h.window().dispatch_mouse_move({.position = h.centre("/settings-sidebar/navigation:2")});
                 h.draw();
                 clock.advance(std::chrono::seconds(1));
                 h.window().refresh();
                 h.draw();
                 h.app().set_clock(nullptr);
               }});
  // The thumb at the top, the middle and the bottom of a scrolled page.
  for (int t = 0; t < 3; ++t) {
    p.push_back({"thumb_" + std::to_string(t), {760, 300}, 4, nothing, [t](PanelHarness& h) {
                   const float max = h.settings().scroll_handle.max_offset().height;
                   h.settings().scroll_handle.set_offset({0, -max * static_cast<float>(t) / 2});
                   h.window().refresh();
                 }});
  }
  // On a page short enough for the banner to show under its body.
  p.push_back({"error_banner", kFull, 3,
               [](SettingsModel& m) { m.error_text = "Couldn’t save settings · Permission denied"; }});
  p.push_back({"error_empty", kFull, 2, [](SettingsModel& m) { m.error_text = ""; }});
  // The small panels on every page.
  for (ui::Size s : {ui::Size{320, 226}, ui::Size{624, 266}}) {
    for (uint8_t page = 0; page < 5; ++page) {
      p.push_back({"small_" + std::to_string(static_cast<int>(s.width)) + "_page_" + std::to_string(page), s, page,
                   [](SettingsModel& m) { m.cached_phone = true; }});
    }
  }
  return p;
}

struct GoldenCase {
  Picture picture;
  float scale;
};

std::vector<GoldenCase> golden_cases() {
  std::vector<GoldenCase> cases;
  for (float scale : {1.0f, 1.5f}) {
    for (Picture& p : pictures()) cases.push_back({p, scale});
  }
  // The smallest panel also at the scales between and above.
  for (float scale : {1.25f, 2.0f}) {
    for (Picture& p : pictures()) {
      if (p.name.starts_with("small_320")) cases.push_back({p, scale});
    }
  }
  return cases;
}

std::string scale_suffix(float scale) {
  if (scale == 1) return "_s1";
  if (scale == 1.25f) return "_s125";
  if (scale == 1.5f) return "_s15";
  return "_s2";
}

std::string case_name(const GoldenCase& c) { return c.picture.name + scale_suffix(c.scale); }
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << case_name(c); }

class PanelGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(PanelGolden, MatchesTheGoldenImage) {
  const GoldenCase& c = GetParam();
  SettingsModel model;
  c.picture.model(model);
  std::optional<std::string> photos, videos;
  if (c.picture.labels) {
    photos = "Pictures / Tovra";
    videos = "Videos / Tovra";
  }
  PanelHarness h(c.picture.size, c.scale, std::move(model), photos, videos);
  h.update([&](Settings& s) { s.page = c.picture.page; });
  h.draw();
  // A second frame: the scroll handle and the canvases' cells hold the first frame's layout.
  h.draw();
  if (c.picture.after) {
    c.picture.after(h);
    h.draw();
  }
  ui::ImageData image = h.window().snapshot();
  EXPECT_EQ(image.width, static_cast<int>(std::ceil(c.picture.size.width * c.scale)));
  EXPECT_EQ(ui::testing::compare_with_golden(image, "testdata/golden/" + case_name(c) + ".png"), "");
}

INSTANTIATE_TEST_SUITE_P(Panel, PanelGolden, ::testing::ValuesIn(golden_cases()),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) { return case_name(info.param); });

}  // namespace
}  // namespace settings
