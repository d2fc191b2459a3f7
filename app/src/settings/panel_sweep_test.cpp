// The panel laid out and painted (not drawn) at every size the shell gives it and every scale
// from 1 to 2.5: no text is cut or on top of another, nothing leaves its card or the panel,
// content that a scrolling box cuts off has a thumb to show it, the sidebar's status (and,
// wide, the release line) stays in sight, and the narrow sidebar's icons and status dot sit
// on one centre line.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/src/settings/kit.h"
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
    // 290: 1280 x 720 at scale 2.
    for (float h : {226.0f, 290.0f, 346.0f, 466.0f}) out.push_back({w, h});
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
using ui::testing::inside;

bool contains(int ancestor, int box, const std::vector<ui::Window::InspectedBox>& boxes) {
  for (int b = box; b >= 0; b = boxes[b].parent) {
    if (b == ancestor) return true;
  }
  return false;
}

// The sidebar's column: the ancestor of the first item that sits beside the page's content.
int sidebar_column(const std::vector<ui::Window::InspectedBox>& boxes) {
  const int item = find_box(boxes, "navigation:0");
  const int scrollbar = find_box(boxes, "settings-scrollbar");
  if (item < 0 || scrollbar < 0) return -1;
  int b = item;
  while (b >= 0 && boxes[b].parent >= 0 && !contains(boxes[b].parent, scrollbar, boxes)) b = boxes[b].parent;
  return b;
}

// What the sidebar must show at every size without scrolling: the status dot, and in the wide
// sidebar the status text and the release line. In the narrow one, each icon is centred in its
// item and the status dot under them.
std::vector<std::string> sidebar_faults(const std::vector<ui::Window::InspectedBox>& boxes, bool narrow,
                                        const char* status) {
  std::vector<std::string> faults;
  const int bar = sidebar_column(boxes);
  if (bar < 0) return {"no sidebar"};
  const std::vector<int> parts = children_of(boxes, bar);
  const size_t footer_index = narrow ? 1 : 2;
  const std::vector<int> footer =
      parts.size() < footer_index ? std::vector<int>{} : children_of(boxes, parts[parts.size() - footer_index]);
  if (footer.empty()) return {"no status dot"};
  auto shown = [&](int box, const std::string& what) {
    if (box < 0) {
      faults.push_back(fmt::format("no {}", what));
    } else if (!inside(boxes[box].bounds, boxes[box].clip) || !inside(boxes[box].bounds, boxes[bar].bounds)) {
      faults.push_back(fmt::format("{} out of sight at ({:.1f}, {:.1f}), shown ({:.1f}, {:.1f}) {:.1f} x {:.1f}", what,
                                   boxes[box].bounds.left(), boxes[box].bounds.top(), boxes[box].clip.left(),
                                   boxes[box].clip.top(), boxes[box].clip.size.width, boxes[box].clip.size.height));
    }
  };
  shown(footer[0], "status dot");
  if (!narrow) {
    shown(find_box(boxes, status), fmt::format("status \"{}\"", status));
    shown(find_box(boxes, std::string("Tovra ") + kRelease), "release line");
    return faults;
  }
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
  if (std::abs(boxes[footer[0]].bounds.center().x - icons) > 0.5f) {
    faults.push_back(
        fmt::format("status dot centre {:.1f}, icons' centre {:.1f}", boxes[footer[0]].bounds.center().x, icons));
  }
  return faults;
}

// Content cut by a scrolling box must show that it is there: a scrollbar thumb painted beside
// or over the box's right edge, in full sight, along its height. The scene is in device pixels.
std::vector<std::string> scroll_faults(const std::vector<ui::Window::InspectedBox>& boxes, const ui::Scene& scene,
                                       float scale) {
  constexpr float kBeside = 20;  // a thumb in the padding next to the box counts
  std::vector<std::string> faults;
  for (const ui::Window::InspectedBox& b : boxes) {
    if (!b.scrolls || b.scroll_max.height <= 1) continue;
    const ui::Bounds lane{{b.bounds.left() * scale, b.bounds.top() * scale},
                          {(b.bounds.size.width + kBeside) * scale, b.bounds.size.height * scale}};
    bool thumb = false;
    for (const ui::QuadPrimitive& q : scene.quads()) {
      if (q.background == ui::rgba(palette::kThumb) && inside(q.bounds, lane) && inside(q.bounds, q.content_mask)) {
        thumb = true;
        break;
      }
    }
    if (!thumb) {
      faults.push_back(fmt::format("{} hides {:.1f} px of content with no thumb to show it",
                                   b.label.empty() ? "a scrolling box" : b.label, b.scroll_max.height));
    }
  }
  return faults;
}

// Every page's switches sit the same distance in from their card's edge, and the Audio page's
// rows are as far apart as the Camera page's.
TEST(PanelRows, SwitchesShareOneInsetAndRowsOneSpacing) {
  PanelHarness harness({760, 466}, 1);
  {
    // The Camera page shows its rows once a phone is there.
    auto m = harness.model().borrow();
    m->cached_phone = true;
    m->cached_running = true;
  }
  struct Placed {
    float inset = -1;  // the card's right edge to the switch's
    float top = 0;     // the row's top
  };
  const auto placed = [&](uint8_t page, const std::string& row, bool with_switch = true) {
    harness.update([&](Settings& s) { s.page = page; });
    const std::vector<ui::Window::InspectedBox> boxes = harness.window().inspect(nullptr);
    Placed out;
    const int at = find_box(boxes, row);
    if (at < 0) {
      ADD_FAILURE() << "no row " << row << " on page " << int{page};
      return out;
    }
    out.top = boxes[at].bounds.top();
    for (int i = 0; i < static_cast<int>(boxes.size()); ++i) {
      const ui::Bounds& b = boxes[i].bounds;
      if (!contains(at, i, boxes) || b.size.width != 38 || b.size.height != 22 || !boxes[i].background) continue;
      int card = boxes[i].parent;
      while (card >= 0 && !(boxes[card].background && card != i && contains(card, at, boxes))) card = boxes[card].parent;
      if (card >= 0) out.inset = boxes[card].bounds.right() - b.right();
      break;
    }
    if (with_switch) {
      EXPECT_GE(out.inset, 0) << "no switch in a card for " << row;
    }
    return out;
  };
  const Placed mirror = placed(0, "Mirror image");
  const Placed lens = placed(0, "Switch lens", false);
  const Placed microphone = placed(2, "Microphone");
  const Placed playback = placed(2, "System audio");
  EXPECT_FLOAT_EQ(placed(1, "enable-overlay").inset, mirror.inset);
  EXPECT_FLOAT_EQ(microphone.inset, mirror.inset);
  EXPECT_FLOAT_EQ(playback.inset, mirror.inset);
  EXPECT_FLOAT_EQ(placed(4, "Animations").inset, mirror.inset);
  EXPECT_FLOAT_EQ(playback.top - microphone.top, lens.top - mirror.top);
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
          ui::Scene painted;
          const std::vector<ui::Window::InspectedBox> boxes = harness.window().inspect(&painted);
          std::vector<std::string> faults = ui::testing::layout_faults(boxes, {{0, 0}, size});
          const char* status = status_chip(state.recording, state.phone, state.phone).text;
          for (std::string& f : sidebar_faults(boxes, size.width < kNarrowBelow, status)) faults.push_back(std::move(f));
          for (std::string& f : scroll_faults(boxes, painted, scale)) faults.push_back(std::move(f));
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
