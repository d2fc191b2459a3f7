#include <gtest/gtest.h>

#include "app/src/main/tick.h"

namespace shell {
namespace {

TEST(QualityFor, FollowsTheTableAndLeavesOtherFormatsAlone) {
  EXPECT_EQ(quality_for({1920, 1080, 30}), 0u);
  EXPECT_EQ(quality_for({1920, 1080, 60}), 1u);
  EXPECT_EQ(quality_for({1280, 720, 30}), 2u);
  EXPECT_EQ(quality_for({1280, 720, 60}), std::nullopt);
  EXPECT_EQ(quality_for({3840, 2160, 30}), std::nullopt);
  EXPECT_EQ(quality_for({1080, 1920, 30}), std::nullopt);
}

TEST(CoveredByPanel, OnlyAnOverlayShowingNoMoreThanASliverBesideThePanel) {
  // 1280 x 720 at scale 2: the panel 16 px in from the screen's edges, the overlay's margin
  // 13 px, so an overlay in the corner stood 2 px left of the panel and 4 px below it.
  const island::PlacedRect panel{16, 16, 1248, 688};
  struct Case {
    const char* name;
    overlay::WindowRect overlay;
    int32_t band;
    bool covered;
  };
  const Case cases[] = {
      {"corner sliver", {14, 534, 174, 174}, 13, true},
      {"wholly under", {100, 100, 200, 200}, 13, true},
      {"on the band's edge", {3, 16, 100, 100}, 13, true},
      {"a pixel past the band", {2, 16, 100, 100}, 13, false},
      {"beside the panel", {1000, 600, 300, 100}, 13, false},
      {"no band", {14, 534, 174, 174}, 0, false},
      {"half outside", {-200, 300, 300, 100}, 13, false},
  };
  for (const Case& c : cases) EXPECT_EQ(covered_by_panel(c.overlay, panel, c.band), c.covered) << c.name;
  EXPECT_FALSE(covered_by_panel({14, 534, 174, 174}, {}, 13)) << "a panel not placed yet covers nothing";
}

struct SizeCase {
  const char* name;
  ExpandedSizeInputs in;
  ui::Size want;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class ExpandedSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ExpandedSize, TakesTheFirstMatchingRow) {
  const ui::Size got = expanded_size_for(GetParam().in);
  EXPECT_EQ(got.width, GetParam().want.width);
  EXPECT_EQ(got.height, GetParam().want.height);
}

ExpandedSizeInputs settings(int32_t w, int32_t h, float scale) {
  ExpandedSizeInputs in;
  in.settings_open = true;
  in.work_width = w;
  in.work_height = h;
  in.scale = scale;
  in.pairing_card = true;  // the settings panel wins over every other row
  in.live = true;
  in.overlay = true;
  in.phone = true;
  return in;
}

ExpandedSizeInputs card(bool pairing_card, bool live, bool overlay, bool phone) {
  ExpandedSizeInputs in;
  in.pairing_card = pairing_card;
  in.live = live;
  in.overlay = overlay;
  in.phone = phone;
  return in;
}

// 1280 x 720 with a 20-px panel at scale 2.5: 264 logical px within the island's margins.
ExpandedSizeInputs short_work_area(ExpandedSizeInputs in) {
  in.work_height = 700;
  in.scale = 2.5f;
  return in;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ExpandedSize,
    ::testing::Values(SizeCase{"settings_1366x768_clamped_down", settings(1366, 768, 1), {760, 520}},
                      SizeCase{"settings_640x480", settings(640, 480, 1), {624, 464}},
                      SizeCase{"settings_600x400_scale2_as_tall_as_the_work_area", settings(600, 400, 2), {320, 184}},
                      SizeCase{"settings_1280x720_scale1_5", settings(1280, 720, 1.5f), {760, 464}},
                      SizeCase{"pairing_card", card(true, true, true, true), {452, 250}},
                      SizeCase{"live_with_overlay", card(false, true, true, true), {424, 132}},
                      SizeCase{"live_without_overlay", card(false, true, false, true), {424, 350}},
                      SizeCase{"live_without_overlay_short_work_area", short_work_area(card(false, true, false, true)), {424, 264}},
                      SizeCase{"no_phone", card(false, false, true, false), {392, 224}},
                      SizeCase{"phone_not_live", card(false, false, true, true), {424, 350}}),
    [](const auto& info) { return std::string(info.param.name); });

// The loop slows down only while nothing can move or change by itself: the window out of
// sight, no phone, no overlay and nothing asked for. An exit that falls due sooner cuts the
// wait short, never below the tick period.
TEST(TickWait, IdlesOnlyWhileNothingCanChange) {
  using namespace std::chrono_literals;
  const auto resting = [] {
    TickActivity a;
    a.in_sight = false;
    return a;
  };
  struct Case {
    const char* what;
    TickActivity activity;
    base::Duration want;
  };
  std::vector<Case> cases = {
      {"minimised with nothing going on", resting(), kIdleTickPeriod},
      {"in sight", {}, kTickPeriod},
  };
  Case phone{"a phone", resting(), kTickPeriod};
  phone.activity.phone = true;
  Case overlay{"the overlay open", resting(), kTickPeriod};
  overlay.activity.overlay_open = true;
  Case pending{"work pending", resting(), kTickPeriod};
  pending.activity.work_pending = true;
  Case exit_soon{"an exit due in 100 ms", resting(), 100ms};
  exit_soon.activity.exit_in = 100ms;
  Case exit_now{"an exit overdue", resting(), kTickPeriod};
  exit_now.activity.exit_in = -5ms;
  Case exit_late{"an exit due in an hour", resting(), kIdleTickPeriod};
  exit_late.activity.exit_in = 1h;
  cases.insert(cases.end(), {phone, overlay, pending, exit_soon, exit_now, exit_late});
  for (const Case& c : cases) EXPECT_EQ(tick_wait(c.activity), c.want) << c.what;

  EXPECT_EQ(tick_wait(resting(), 1h), 1h) << "a longer idle period is taken as it is";
}

}  // namespace
}  // namespace shell
