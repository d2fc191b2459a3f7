// The island laid out (not painted) in each of its states at every scale from 1 to 2.5: at rest
// no text is cut or on top of another and nothing leaves its card or the island; while it
// grows or shrinks past the header's widths, the header's row keeps its parts apart.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/src/main/pairing.h"
#include "app/src/view/icons.h"
#include "app/src/view/main_view.h"
#include "app/src/view/testing/root_state.h"
#include "platform/win32/testing/scripted_window_system.h"
#include "ui/testing/test_app.h"

namespace view {
namespace {

using testing::RootState;

// A pairing address as a phone on a home network gets it (53 modules a side).
constexpr const char* kLanAddress =
    "tovra://pair?v=1&host=192.168.1.23&port=52811&token=0123456789abcdef0123456789abcdef&"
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
      {"waiting", {452, 250}, [](shell::Tovra&, Shares&, Clock&) {}},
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

}  // namespace
}  // namespace view
