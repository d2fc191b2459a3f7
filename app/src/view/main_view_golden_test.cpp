// The island as the root state draws it, offscreen at scale 1 and 1.5 (the cards and the header
// also at 1.25 and 2), in the dark palette and in the light one (--system-theme under a light
// appearance), compared with the sheets in testdata/golden (scripts/regen-goldens rewrites them
// after a deliberate change). Each sheet puts the island's states of one kind side by side over
// a desktop of light and dark squares, where the two palettes' translucency differs plainly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/src/view/icons.h"
#include "app/src/view/main_view.h"
#include "app/src/view/testing/root_state.h"
#include "platform/d3d11/test_support.h"
#include "platform/win32/testing/scripted_window_system.h"
#include "ui-surface/surface_drawing.h"
#include "ui-surface/testing/surface_testing.h"
#include "ui/testing/test_app.h"
#include "vcam/src/transport/frame_transport.h"

namespace view {
namespace {

using std::chrono::milliseconds;
using testing::RootState;

constexpr uint32_t kDesktopLight = 0xF4F6F8;
constexpr uint32_t kDesktopDark = 0x15181C;
constexpr int kSquare = 24;  // device pixels
constexpr int kGap = 8;      // device pixels between the states of a sheet

// One state of the island: its size and expansion as the shell's animation leaves them, and
// the changes to a fresh root state (QR card up, no phone, camera running, overlay off).
struct State {
  const char* name;
  ui::Size size;
  float expansion;
  std::function<void(shell::Tovra&, capture::CaptureShares&, base::ManualClock&)> set;
};

void phone(shell::Tovra& t, bool live) {
  t.pairing_card = false;
  t.status.source_label = "iPhone";
  t.status.live = live;
}

void recording(capture::CaptureShares& s, bool started, bool paused, int64_t clip_time, base::TimePoint now) {
  s.capture->recording = true;
  s.capture->recording_paused = paused;
  s.capture->clip_time = clip_time;
  if (started) s.capture->recording_started.set(now);
}

void overlay(shell::Tovra& t, bool on) { t.settings_model.borrow()->preferences.overlay = on; }

struct SheetSpec {
  const char* name;
  bool needs_texture;
  std::vector<State> states;
};

const std::vector<SheetSpec>& sheets() {
  using Shares = capture::CaptureShares;
  using Clock = base::ManualClock;
  static const std::vector<SheetSpec> list = {
      {"pill",
       false,
       {
           {"resting", {72, 32}, 0, [](shell::Tovra&, Shares&, Clock&) {}},
           {"resting with a phone", {72, 32}, 0, [](shell::Tovra& t, Shares&, Clock&) { phone(t, true); }},
           {"growing", {248, 191}, 0.5f, [](shell::Tovra&, Shares&, Clock&) {}},
       }},
      {"cards",
       false,
       {
           {"waiting", {452, 250}, 1, [](shell::Tovra&, Shares&, Clock&) {}},
           {"status",
            {452, 250},
            1,
            [](shell::Tovra& t, Shares&, Clock&) { t.status.status_text = "connection interrupted. reconnecting…"; }},
           {"long status",
            {452, 250},
            1,
            [](shell::Tovra& t, Shares&, Clock&) {
              t.status.status_text = "one quick setup left. install the camera component, then reconnect your iphone";
            }},
           {"connected", {424, 350}, 1, [](shell::Tovra& t, Shares&, Clock&) { phone(t, false); }},
       }},
      {"preview",
       true,
       {
           {"live", {424, 350}, 1, [](shell::Tovra& t, Shares&, Clock&) { phone(t, true); }},
           {"paused",
            {424, 350},
            1,
            [](shell::Tovra& t, Shares& s, Clock&) {
              phone(t, true);
              *s.paused = true;
            }},
           {"rec",
            {424, 350},
            1,
            [](shell::Tovra& t, Shares& s, Clock& c) {
              phone(t, true);
              recording(s, true, false, 70'000'000, c.now());
            }},
           {"hold",
            {424, 350},
            1,
            [](shell::Tovra& t, Shares& s, Clock& c) {
              phone(t, true);
              recording(s, true, true, 36'650'000'000, c.now());
            }},
           {"starting",
            {424, 350},
            1,
            [](shell::Tovra& t, Shares& s, Clock& c) {
              phone(t, true);
              recording(s, false, false, 0, c.now());
              capture::set_notice(*s.capture, "starting recording…");
            }},
       }},
      // The texture is not published for this sheet: the live preview leaves the picture out.
      {"preview_without_texture",
       false,
       {
           {"live", {424, 350}, 1, [](shell::Tovra& t, Shares&, Clock&) { phone(t, true); }},
       }},
      {"toolbar",
       false,
       {
           {"running",
            {424, 132},
            1,
            [](shell::Tovra& t, Shares&, Clock&) {
              phone(t, true);
              overlay(t, true);
            }},
           {"paused",
            {424, 132},
            1,
            [](shell::Tovra& t, Shares& s, Clock&) {
              phone(t, true);
              overlay(t, true);
              *s.paused = true;
              *s.mirror = true;
            }},
           {"notice",
            {424, 132},
            1,
            [](shell::Tovra& t, Shares& s, Clock&) {
              phone(t, true);
              overlay(t, true);
              capture::set_notice(*s.capture, "photo saved · Pictures / Tovra");
            }},
       }},
      // The top row while the island grows: narrow rows leave out the title, then the buddy.
      {"header",
       false,
       {
           {"ready, growing", {304, 100}, 0.6f, [](shell::Tovra& t, Shares&, Clock&) { phone(t, false); }},
           {"rec, growing",
            {330, 100},
            0.6f,
            [](shell::Tovra& t, Shares& s, Clock& c) {
              phone(t, true);
              recording(s, true, false, 36'650'000'000, c.now());
            }},
           {"rec, wide enough",
            {372, 100},
            0.6f,
            [](shell::Tovra& t, Shares& s, Clock& c) {
              phone(t, true);
              recording(s, true, false, 70'000'000, c.now());
            }},
       }},
      // The scripted monitor's work area gives a 760 x 466 panel at both scales.
      {"settings",
       true,
       {
           {"half way",
            {592, 435},
            1,
            [](shell::Tovra& t, Shares&, Clock&) {
              phone(t, true);
              t.settings_open = true;
            }},
           {"open",
            {760, 520},
            1,
            [](shell::Tovra& t, Shares&, Clock&) {
              phone(t, true);
              t.settings_open = true;
            }},
       }},
  };
  return list;
}

// One state drawn in its own window, as RGBA over the desktop colour.
ui::ImageData draw_state(const State& state, float scale, bool light) {
  RootState root(ui::testing::app(), state.size);
  root.update([&](shell::Tovra& t) {
    overlay(t, false);
    t.system_theme = light;
    state.set(t, root.shares(), root.clock());
    // The settings model's copies of the shell's state, as the tick keeps them.
    auto m = t.settings_model.borrow();
    m->cached_phone = t.status.source_label.has_value();
    m->cached_running = t.status.live && !*root.shares().paused;
    m->cached_recording = root.shares().capture->recording.load();
    m->cached_mirror = *root.shares().mirror;
  });
  root.set_island(state.size, state.expansion);
  // The drawings are posed a little after start-up, the same for every state.
  root.clock().advance(milliseconds(1250));
  ui::Window& window = root.open_window(scale, light, true);
  EXPECT_TRUE(window.draw());
  return window.snapshot();
}

ui::ImageData compose(const std::vector<ui::ImageData>& parts) {
  ui::ImageData sheet;
  for (const ui::ImageData& p : parts) {
    sheet.width += p.width + kGap;
    sheet.height = std::max(sheet.height, p.height + 2 * kGap);
  }
  sheet.width += kGap;
  sheet.pixels.resize(static_cast<size_t>(sheet.width) * sheet.height * 4);
  for (int y = 0; y < sheet.height; ++y) {
    for (int x = 0; x < sheet.width; ++x) {
      const uint32_t desktop = ((x / kSquare + y / kSquare) % 2) ? kDesktopDark : kDesktopLight;
      uint8_t* px = &sheet.pixels[(static_cast<size_t>(y) * sheet.width + x) * 4];
      px[0] = (desktop >> 16) & 0xFF;
      px[1] = (desktop >> 8) & 0xFF;
      px[2] = desktop & 0xFF;
      px[3] = 0xFF;
    }
  }
  int x0 = kGap;
  for (const ui::ImageData& p : parts) {
    for (int y = 0; y < p.height; ++y) {
      for (int x = 0; x < p.width; ++x) {
        const uint8_t* src = &p.pixels[(static_cast<size_t>(y) * p.width + x) * 4];
        uint8_t* dst = &sheet.pixels[(static_cast<size_t>(y + kGap) * sheet.width + x0 + x) * 4];
        const int a = src[3];
        for (int c = 0; c < 3; ++c) dst[c] = static_cast<uint8_t>((src[c] * a + dst[c] * (255 - a) + 127) / 255);
      }
    }
    x0 += p.width + kGap;
  }
  return sheet;
}

std::string scale_name(float scale) {
  if (scale == 1) return "1x";
  if (scale == 1.25f) return "1_25x";
  if (scale == 1.5f) return "1_5x";
  return "2x";
}

struct GoldenCase {
  const SheetSpec* sheet;
  float scale;
  bool light;
};
void PrintTo(const GoldenCase& c, std::ostream* os) {
  *os << c.sheet->name << (c.light ? " light " : " dark ") << c.scale;
}

class IslandGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(IslandGolden, MatchesTheGoldenSheet) {
  const GoldenCase& c = GetParam();
  ui::App& app = ui::testing::app();
  win32::testing::ScriptedWindowSystem windows;  // the monitor the panel is measured on
  d3d11::testing::ScopedSharedNamespace space;
  std::unique_ptr<ui::surface_testing::PublishedTexture> texture;
  if (c.sheet->needs_texture) {
    texture = std::make_unique<ui::surface_testing::PublishedTexture>(
        vcam::kFrameTextureName, 384, 216, [](uint32_t x, uint32_t y) {
          return ui::surface_testing::bgra_of(ui::surface_testing::picture_colour(x, y, 384, 216));
        });
    ASSERT_TRUE(texture->ok());
  }
  auto installed = ui::install_shared_texture_drawing(app);
  ASSERT_TRUE(installed) << installed.error().chain();
  app.set_asset_source(std::make_shared<AppAssets>());

  std::vector<ui::ImageData> parts;
  for (const State& state : c.sheet->states) parts.push_back(draw_state(state, c.scale, c.light));
  const std::string name = std::string("main_") + c.sheet->name + (c.light ? "_light_" : "_dark_") + scale_name(c.scale);
  EXPECT_EQ(ui::testing::compare_with_golden(compose(parts), "testdata/golden/" + name + ".png"), "");
  app.set_surface_drawer(nullptr);
  app.run_until_idle();
}

std::vector<GoldenCase> cases() {
  std::vector<GoldenCase> out;
  for (const SheetSpec& sheet : sheets()) {
    const std::string name = sheet.name;
    std::vector<float> scales = {1.0f, 1.5f};
    if (name == "cards" || name == "header") scales = {1.0f, 1.25f, 1.5f, 2.0f};
    for (float scale : scales) {
      for (bool light : {false, true}) out.push_back({&sheet, scale, light});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Sheets, IslandGolden, ::testing::ValuesIn(cases()), [](const auto& info) {
  const GoldenCase& c = info.param;
  return std::string(c.sheet->name) + (c.light ? "_light_" : "_dark_") + scale_name(c.scale);
});

}  // namespace
}  // namespace view
