// The panel laid out (not painted) at every size the shell gives it and every scale from 1 to
// 2.5: no text is cut or on top of another, nothing leaves its card or the panel, and the
// narrow sidebar's icons and status dot sit on one centre line.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/src/settings/panel.h"
#include "app/src/settings/panel_harness.h"

namespace settings {
namespace {

using testing::PanelHarness;

// The panel layer's sizes: 320 to 760 wide, 226 to 466 high (the work area less the margins
// and the header), in steps and with both ends.
std::vector<ui::Size> panel_sizes() {
  std::vector<ui::Size> out;
  std::vector<float> widths;
  for (float w = 320; w < 760; w += 20) widths.push_back(w);
  widths.push_back(kNarrowBelow - 1);
  widths.push_back(760);
  for (float w : widths) {
    for (float h : {226.0f, 346.0f, 466.0f}) out.push_back({w, h});
  }
  return out;
}

struct ModelState {
  const char* name;
  bool phone;
  bool recording;
  const char* error;
};

constexpr ModelState kStates[] = {
    {"no phone", false, false, nullptr},
    {"phone, failed save",
     true,
     false,
     "Couldn’t save settings · the preferences file could not be written (access denied)"},
    {"recording", true, true, nullptr},
};

using ui::testing::children_of;
using ui::testing::find_box;

// In the narrow sidebar each icon is centred in its item and the status dot under them.
std::vector<std::string> sidebar_faults(const std::vector<ui::Window::InspectedBox>& boxes) {
  std::vector<std::string> faults;
  const int bar = find_box(boxes, "settings-sidebar");
  if (bar < 0) return {"no sidebar"};
  float icons = NAN;
  for (int i = 0; i < 5; ++i) {
    const int item = find_box(boxes, fmt::format("navigation:{}", i));
    const std::vector<int> inner = item < 0 ? std::vector<int>{} : children_of(boxes, item);
    if (inner.empty()) {
      faults.push_back(fmt::format("navigation:{} has no icon", i));
      continue;
    }
    const float item_centre = boxes[item].bounds.center().x;
    const float icon_centre = boxes[inner[0]].bounds.center().x;
    if (std::abs(item_centre - icon_centre) > 0.5f) {
      faults.push_back(fmt::format("navigation:{}: icon centre {:.1f}, item centre {:.1f}", i, icon_centre, item_centre));
    }
    icons = icon_centre;
  }
  const std::vector<int> parts = children_of(boxes, bar);
  const std::vector<int> footer = parts.empty() ? std::vector<int>{} : children_of(boxes, parts.back());
  if (footer.empty()) {
    faults.push_back("no status dot");
  } else if (std::abs(boxes[footer[0]].bounds.center().x - icons) > 0.5f) {
    faults.push_back(
        fmt::format("status dot centre {:.1f}, icons' centre {:.1f}", boxes[footer[0]].bounds.center().x, icons));
  }
  return faults;
}

TEST(PanelSweep, EveryPageFitsAtEveryPanelSizeAndScale) {
  const std::vector<ui::Size> sizes = panel_sizes();
  for (int step = 0; step <= 6; ++step) {
    const float scale = 1 + 0.25f * static_cast<float>(step);
    PanelHarness harness({760, 466}, scale);
    for (const ModelState& state : kStates) {
      {
        auto m = harness.model().borrow();
        m->cached_phone = state.phone;
        m->cached_running = state.phone;
        m->cached_recording = state.recording;
        m->error_text = state.error ? std::optional<std::string>(state.error) : std::nullopt;
      }
      for (uint8_t page = 0; page < 5; ++page) {
        for (const ui::Size& size : sizes) {
          harness.update([&](Settings& s) {
            s.page = page;
            s.panel_size = size;
          });
          harness.window().set_bounds({{0, 0}, size});
          const std::vector<ui::Window::InspectedBox> boxes = harness.window().inspect();
          std::vector<std::string> faults = ui::testing::layout_faults(boxes, {{0, 0}, size});
          if (size.width < kNarrowBelow) {
            for (std::string& f : sidebar_faults(boxes)) faults.push_back(std::move(f));
          }
          if (faults.empty()) continue;
          ADD_FAILURE() << fmt::format("page {} ({}) at {} x {}, scale {}:\n  ", page, state.name, size.width,
                                       size.height, scale)
                        << fmt::format("{}", fmt::join(faults, "\n  "));
          return;  // one picture's faults are enough to read
        }
      }
    }
  }
}

}  // namespace
}  // namespace settings
