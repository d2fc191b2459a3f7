// The island laid out (not painted) in each of its states at every scale from 1 to 2.5: at rest
// no text is cut or on top of another and nothing leaves its card or the island; while it
// grows or shrinks past the header's widths, the header's row keeps its parts apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/src/main/pairing.h"
#include "app/src/main/tick.h"
#include "app/src/view/icons.h"
#include "app/src/view/main_view.h"
#include "app/src/view/testing/root_state.h"
#include "platform/win32/testing/scripted_window_system.h"
#include "ui/testing/test_app.h"

namespace view {
namespace {

using testing::RootState;
using ui::testing::inside;

// A pairing address as a phone on a home network gets it: a 64-hex token and pin (57 modules).
constexpr const char* kLanAddress =
    "tovra://pair?v=1&host=192.168.1.23&port=52811&token=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef&"
    "pin=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

constexpr const char* kLongError =
    "recording stopped: the disk is full, free some space in Videos and start again (0x80070070)";

void phone(shell::Tovra& t, bool live) {
  t.pairing_card = false;
  t.status.source_label = "iPhone";
  t.status.live = live;
}

void overlay(shell::Tovra& t, bool on) { t.settings_model.borrow()->preferences.overlay = on; }

void recording(capture::CaptureShares& s, bool started, base::TimePoint now) {
  s.capture->recording = true;
  s.capture->clip_time = 36'650'000'000;
  if (started) s.capture->recording_started.set(now);
}

struct State {
  const char* name;
  ui::Size size;  // at rest
  std::function<void(shell::Tovra&, capture::CaptureShares&, base::ManualClock&)> set;
};

std::vector<State> states() {
  using Shares = capture::CaptureShares;
  using Clock = base::ManualClock;
  return {
      {"waiting, longest address", {452, 250}, [](shell::Tovra&, Shares&, Clock&) {}},
      {"waiting, shortest address",
       {452, 250},
       [](shell::Tovra& t, Shares&, Clock&) {
         if (auto qr = shell::encode_pairing_qr(testing::kShortestPairingAddress)) t.pairing_qr = *qr;
       }},
      {"waiting, LAN address",
       {452, 250},
       [](shell::Tovra& t, Shares&, Clock&) {
         if (auto qr = shell::encode_pairing_qr(kLanAddress)) t.pairing_qr = *qr;
       }},
      {"long status",
       {452, 250},
       [](shell::Tovra& t, Shares&, Clock&) {
         t.status.status_text = "one quick setup left. install the camera component, then reconnect your iphone";
       }},
      {"connected", {424, 350}, [](shell::Tovra& t, Shares&, Clock&) { phone(t, false); }},
      {"live", {424, 350}, [](shell::Tovra& t, Shares&, Clock&) { phone(t, true); }},
      {"paused",
       {424, 350},
       [](shell::Tovra& t, Shares& s, Clock&) {
         phone(t, true);
         *s.paused = true;
       }},
      {"recording",
       {424, 350},
       [](shell::Tovra& t, Shares& s, Clock& c) {
         phone(t, true);
         recording(s, true, c.now());
       }},
      {"recording, error notice",
       {424, 350},
       [](shell::Tovra& t, Shares& s, Clock& c) {
         phone(t, true);
         recording(s, false, c.now());
         capture::set_notice(*s.capture, kLongError);
       }},
      {"toolbar, error notice",
       {424, 132},
       [](shell::Tovra& t, Shares& s, Clock&) {
         phone(t, true);
         overlay(t, true);
         capture::set_notice(*s.capture, kLongError);
       }},
      {"toolbar, recording",
       {424, 132},
       [](shell::Tovra& t, Shares& s, Clock& c) {
         phone(t, true);
         overlay(t, true);
         recording(s, true, c.now());
       }},
  };
}

// The boxes of the element with `label` and everything inside it, as a tree of their own.
std::vector<ui::Window::InspectedBox> subtree(const std::vector<ui::Window::InspectedBox>& boxes,
                                              const std::string& label) {
  std::vector<ui::Window::InspectedBox> out;
  std::vector<int> index(boxes.size(), -1);
  for (size_t i = 0; i < boxes.size(); ++i) {
    const int p = boxes[i].parent;
    const bool root = boxes[i].label == label && out.empty();
    if (!root && (p < 0 || index[p] < 0)) continue;
    index[i] = static_cast<int>(out.size());
    out.push_back(boxes[i]);
    out.back().parent = root ? -1 : index[p];
  }
  return out;
}

std::string show(const ui::Bounds& b) {
  return fmt::format("({:.1f}, {:.1f}) {:.1f} x {:.1f}", b.origin.x, b.origin.y, b.size.width, b.size.height);
}

// The QR card as drawn: the frame and the text column inside the body (the card's margins),
// the heading, the steps and the status line apart, and the code's four-module quiet zone
// white on every side of the painted code.
std::vector<std::string> qr_card_faults(ui::Window& window, size_t n) {
  constexpr float kApart = 6;
  const std::vector<ui::Window::InspectedBox> boxes = window.inspect();
  const int frame = ui::testing::find_box(boxes, "pairing-qr");
  if (frame < 0) return {"no QR frame"};
  const int card = boxes[frame].parent;
  const int body = boxes[card].parent;
  const ui::Bounds frame_box = boxes[frame].bounds;
  std::vector<std::string> faults;
  if (!inside(frame_box, boxes[body].bounds)) {
    faults.push_back(fmt::format("QR frame {} leaves the body {}", show(frame_box), show(boxes[body].bounds)));
  }
  const std::vector<int> parts = ui::testing::children_of(boxes, card);
  const std::vector<int> blocks = parts.size() < 2 ? std::vector<int>{} : ui::testing::children_of(boxes, parts[1]);
  if (blocks.size() != 3) return {"no text column of three blocks"};
  if (!inside(boxes[parts[1]].bounds, boxes[body].bounds)) {
    faults.push_back(fmt::format("text column {} leaves the body", show(boxes[parts[1]].bounds)));
  }
  for (size_t i = 1; i < blocks.size(); ++i) {
    const float gap = boxes[blocks[i]].bounds.top() - boxes[blocks[i - 1]].bounds.bottom();
    if (gap < kApart) faults.push_back(fmt::format("text blocks {} and {} only {:.1f} px apart", i - 1, i, gap));
  }

  if (!window.draw()) return {"not drawn"};
  const ui::ImageData image = window.snapshot();
  const float c = window.scale_factor();
  // The frame in device pixels, cut to the window; the island shows at its rounded corners.
  const ui::Bounds f{{frame_box.left() * c, frame_box.top() * c}, {frame_box.size.width * c, frame_box.size.height * c}};
  const float radius = 18 * c;
  int x0 = image.width, y0 = image.height, x1 = -1, y1 = -1;
  for (int y = std::max(0, static_cast<int>(f.top())); y < std::min(image.height, static_cast<int>(f.bottom())); ++y) {
    for (int x = std::max(0, static_cast<int>(f.left())); x < std::min(image.width, static_cast<int>(f.right())); ++x) {
      const float px = static_cast<float>(x) + 0.5f;
      const float py = static_cast<float>(y) + 0.5f;
      const float dx = px - std::clamp(px, f.left() + radius, f.right() - radius);
      const float dy = py - std::clamp(py, f.top() + radius, f.bottom() - radius);
      if (dx * dx + dy * dy > (radius - 1.5f) * (radius - 1.5f)) continue;
      const uint8_t* rgba = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 4];
      if (rgba[0] > 96 || rgba[1] > 96 || rgba[2] > 96) continue;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
    }
  }
  if (x1 < 0) {
    faults.push_back("no code painted in the frame");
    return faults;
  }
  // White from the code to the frame's edge, or to the window's where the frame is cut.
  const float module = static_cast<float>(x1 + 1 - x0) / static_cast<float>(n);
  const float right = std::min(f.right(), static_cast<float>(image.width));
  const float bottom = std::min(f.bottom(), static_cast<float>(image.height));
  const float quiet[] = {static_cast<float>(x0) - std::max(f.left(), 0.0f),
                         static_cast<float>(y0) - std::max(f.top(), 0.0f), right - static_cast<float>(x1 + 1),
                         bottom - static_cast<float>(y1 + 1)};
  const char* side[] = {"left", "top", "right", "bottom"};
  for (int i = 0; i < 4; ++i) {
    if (quiet[i] < 4 * module - 1) {
      faults.push_back(fmt::format("quiet zone {:.1f} device px on the {} (module {:.1f} px)", quiet[i], side[i], module));
    }
  }
  return faults;
}

TEST(IslandSweep, EveryStateFitsAtEveryScaleAndTheHeaderWhileItGrows) {
  ui::App& app = ui::testing::app();
  win32::testing::ScriptedWindowSystem windows;
  app.set_asset_source(std::make_shared<AppAssets>());
  for (const State& state : states()) {
    RootState root(app, state.size);
    root.update([&](shell::Tovra& t) {
      overlay(t, false);
      state.set(t, root.shares(), root.clock());
    });
    for (int step = 0; step <= 6; ++step) {
      const float scale = 1 + 0.25f * static_cast<float>(step);
      root.set_island(state.size, 1);
      ui::Window& window = root.open_window(scale);
      std::vector<std::string> faults = ui::testing::layout_faults(window.inspect(), {{0, 0}, state.size});
      if (root.read([](const shell::Tovra& t) { return t.pairing_card; })) {
        const size_t n = root.read([](const shell::Tovra& t) { return t.pairing_qr.size; });
        for (std::string& f : qr_card_faults(window, n)) faults.push_back(fmt::format("QR card: {}", f));
      }
      // Growing from the pill and shrinking back: the header shows above 300 px.
      for (float width = 302; width < state.size.width && faults.empty(); width += 6) {
        root.set_island({width, state.size.height}, 1);
        const auto header = subtree(window.inspect(), "header");
        faults = ui::testing::layout_faults(header, {{0, 0}, {width, state.size.height}});
        for (std::string& f : faults) f = fmt::format("{} px wide: {}", width, f);
      }
      EXPECT_TRUE(faults.empty()) << state.name << " at scale " << scale << ":\n  " << fmt::format("{}", fmt::join(faults, "\n  "));
    }
    root.close_window();
  }
  app.run_until_idle();
}


// Every screen from 1280 x 720 to 2560 x 1440 at scales 1 to 2.5 with a 24-px dock at the
// bottom: the expanded island (the preview with the overlay off, the toolbar with it on, the
// settings panel) lies inside the work area where the shell places it, and every toolbar
// button and the panel lie inside the island.
TEST(IslandSweep, TheExpandedIslandAndItsToolbarStayInsideTheWorkArea) {
  ui::App& app = ui::testing::app();
  win32::testing::ScriptedWindowSystem windows;
  app.set_asset_source(std::make_shared<AppAssets>());
  constexpr int32_t kDock = 24;
  const ui::Size screens[] = {{1280, 720}, {1366, 768}, {1920, 1080}, {2560, 1440}};
  struct Look {
    const char* name;
    bool overlay;
    bool settings;
  };
  const Look looks[] = {{"preview (overlay off)", false, false}, {"toolbar (overlay on)", true, false},
                        {"settings panel", false, true}};
  const char* const buttons[] = {"photo", "record", "mirror", "flip", "resolution", "pause"};
  RootState root(app);
  for (const ui::Size& screen : screens) {
    const auto w = static_cast<int32_t>(screen.width);
    const auto h = static_cast<int32_t>(screen.height);
    windows.monitors.at(0) = {win32::RECT{0, 0, w, h}, win32::RECT{0, 0, w, h - kDock}, true};
    for (const Look& look : looks) {
      for (int step = 0; step <= 6; ++step) {
        const float scale = 1 + 0.25f * static_cast<float>(step);
        shell::ExpandedSizeInputs in;
        in.settings_open = look.settings;
        in.work_width = w;
        in.work_height = h - kDock;
        in.scale = scale;
        in.live = true;
        in.overlay = look.overlay;
        in.phone = true;
        const ui::Size size = shell::expanded_size_for(in);
        const std::string where = fmt::format("{} at {}x{} scale {}", look.name, w, h, scale);
        // Where island::place puts it, in physical pixels.
        const int32_t top = static_cast<int32_t>(std::trunc(island::kTopOffset * scale));
        const int32_t bottom = top + static_cast<int32_t>(std::round(size.height * scale));
        const int32_t width = static_cast<int32_t>(std::round(size.width * scale));
        EXPECT_LE(bottom, h - kDock) << where << ": the island ends below the work area";
        EXPECT_LE(width, w) << where << ": the island is wider than the screen";

        root.update([&](shell::Tovra& t) {
          phone(t, true);
          overlay(t, look.overlay);
          t.settings_open = look.settings;
        });
        root.set_island(size, 1);
        ui::Window& window = root.open_window(scale);
        const std::vector<ui::Window::InspectedBox> boxes = window.inspect();
        const ui::Bounds island{{0, 0}, size};
        if (look.settings) {
          // The sidebar's column is as tall as the panel.
          const int list = ui::testing::find_box(boxes, "settings-sidebar");
          ASSERT_GE(list, 0) << where;
          const int panel = boxes[boxes[list].parent].parent;
          EXPECT_TRUE(inside(boxes[panel].bounds, island))
              << where << ": panel " << show(boxes[panel].bounds) << " leaves the island";
          continue;
        }
        for (const char* id : buttons) {
          const int box = ui::testing::find_box(boxes, id);
          ASSERT_GE(box, 0) << where << ": no " << id;
          EXPECT_TRUE(inside(boxes[box].bounds, island))
              << where << ": " << id << " " << show(boxes[box].bounds) << " leaves the island";
        }
        if (!look.overlay) {
          const std::vector<std::string> faults = ui::testing::layout_faults(boxes, island);
          EXPECT_TRUE(faults.empty()) << where << ":\n  " << fmt::format("{}", fmt::join(faults, "\n  "));
        }
      }
    }
  }
  root.close_window();
  app.run_until_idle();
}

}  // namespace
}  // namespace view
