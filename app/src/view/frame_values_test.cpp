/*
 * Checks the rules of frame_values.h as tables. Each parameterized suite feeds rows of inputs to
 * one pure function and compares its answer, names a failing row through PrintTo, and uses the row
 * index as the test name. Times are offsets from kT0, so no real clock, window or tick is
 * involved. One test chains panel_geometry, base_size, settings_progress and island_layers through
 * the small-work-area case. Another replays track_source, mascot_mood and update_mood in the order
 * the view calls them on each render.
 */
#include "app/src/view/frame_values.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ostream>

namespace view {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A fixed start one hour past the clock's zero; every time in these tests is built as an offset
// from it.
const base::TimePoint kT0 = base::TimePoint{} + std::chrono::hours(1);

// 2.5 s and a single nanosecond both survive the conversion to f32, while equal or reversed times
// give exactly 0 rather than a negative value.
TEST(SecondsSince, CountsWholeSecondsAndNanosAndNothingBackwards) {
  EXPECT_FLOAT_EQ(seconds_since(kT0, kT0 + milliseconds(2500)), 2.5f);
  EXPECT_FLOAT_EQ(seconds_since(kT0, kT0 + std::chrono::nanoseconds(1)), 1e-9f);
  EXPECT_EQ(seconds_since(kT0, kT0), 0.0f);
  EXPECT_EQ(seconds_since(kT0 + seconds(1), kT0), 0.0f);
  // Long runs keep their whole seconds even where f32 would lose nanoseconds.
  EXPECT_FLOAT_EQ(seconds_since(kT0, kT0 + std::chrono::hours(30)), 108000.0f);
}

// One row of the base_size table; `room` defaults to the same 1e9 as base_size, so only the last
// row limits the height.
struct BaseSizeCase {
  const char* name;
  bool pairing_card, live, overlay, has_source;
  BaseSize expected;
  float room = 1e9f;
};
// gtest prints a failing parameter through PrintTo, so a failure names its row instead of dumping
// the struct's bytes.
void PrintTo(const BaseSizeCase& c, std::ostream* os) { *os << c.name; }

class BaseSizeTable : public ::testing::TestWithParam<BaseSizeCase> {};

// The rows follow the rule's order: the pairing card beats everything, and a missing source gives
// 392 x 160 even when live. The live overlay shrinks to 424 x 68, and any other source gets the
// 424 x 286 body.
TEST_P(BaseSizeTable, FirstMatchingRowApplies) {
  const BaseSizeCase& c = GetParam();
  EXPECT_EQ(base_size(c.pairing_card, c.live, c.overlay, c.has_source, c.room), c.expected);
}

// In the last row, room 262 leaves the body 262 - 64 = 198 instead of 286, because the expanded
// island is 64 px taller than its body.
INSTANTIATE_TEST_SUITE_P(
    Rows, BaseSizeTable,
    ::testing::Values(BaseSizeCase{"pairing card wins over a live overlay", true, true, true, true, {452, 186}},
                      BaseSizeCase{"pairing card without a source", true, false, false, false, {452, 186}},
                      BaseSizeCase{"live with the overlay", false, true, true, true, {424, 68}},
                      BaseSizeCase{"overlay but not live", false, false, true, true, {424, 286}},
                      BaseSizeCase{"no source", false, false, false, false, {392, 160}},
                      BaseSizeCase{"live without a source label", false, true, false, false, {392, 160}},
                      BaseSizeCase{"live preview", false, true, false, true, {424, 286}},
                      BaseSizeCase{"paused source", false, false, false, true, {424, 286}},
                      BaseSizeCase{"live preview, short work area", false, true, false, true, {424, 198}, 262}),
    [](const auto& info) { return std::to_string(info.index); });

struct PanelCase {
  const char* name;
  std::optional<ui::Size> work_area;
  float scale;
  PanelGeometry expected;
};
void PrintTo(const PanelCase& c, std::ostream* os) { *os << c.name; }

class PanelGeometryTable : public ::testing::TestWithParam<PanelCase> {};

// Compared within 1e-3 because the work area is divided by the scale, e.g. 1366 / 1.25, which need
// not come out exact in f32.
TEST_P(PanelGeometryTable, FromTheWorkAreaAndScale) {
  const PanelCase& c = GetParam();
  PanelGeometry g = panel_geometry(c.work_area, c.scale);
  EXPECT_NEAR(g.panel_width, c.expected.panel_width, 1e-3);
  EXPECT_NEAR(g.panel_height, c.expected.panel_height, 1e-3);
}

// The rows share one arithmetic. The logical work area (physical / scale, or 1280 x 720 when
// unknown) loses a 16 px margin, and the width is then held between 320 and 760. The height loses
// 54 more and is capped at 466. For the fallback at scale 2 that gives 640 - 16 = 624 wide and 360
// - 16 - 54 = 290 tall.
INSTANTIATE_TEST_SUITE_P(
    Rows, PanelGeometryTable,
    ::testing::Values(PanelCase{"no work area at scale 1", std::nullopt, 1.0f, {760, 466}},
                      PanelCase{"no work area at scale 2", std::nullopt, 2.0f, {624, 290}},
                      PanelCase{"1366x768 at 1.25 is capped", ui::Size{1366, 768}, 1.25f, {760, 466}},
                      PanelCase{"1024x600 at 2", ui::Size{1024, 600}, 2.0f, {496, 230}},
                      PanelCase{"600x400 at 2 is as tall as the work area", ui::Size{600, 400}, 2.0f, {320, 130}},
                      // 520 after the margin is not over 520: 520 - 54 happens to be 466 too.
                      PanelCase{"height 520 after the margin", ui::Size{1000, 536}, 1.0f, {760, 466}},
                      PanelCase{"height 519 after the margin", ui::Size{1000, 535}, 1.0f, {760, 465}},
                      PanelCase{"height 514 after the margin", ui::Size{1000, 530}, 1.0f, {760, 460}},
                      PanelCase{"width 320 after the margin", ui::Size{336, 1000}, 1.0f, {320, 466}}),
    [](const auto& info) { return std::to_string(info.index); });

struct ProgressCase {
  const char* name;
  float width, base_width, panel_width;
  bool settings_open;
  float expansion;
  float expected;
};
void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class SettingsProgressTable : public ::testing::TestWithParam<ProgressCase> {};

// With a panel wider than the base, progress is (width - base) / (panel - base) clamped to 0..1,
// e.g. (592 - 424) / (760 - 424) = 0.5. The closed rows show that settings_open does not enter
// that ratio.
TEST_P(SettingsProgressTable, WideningTowardsThePanel) {
  const ProgressCase& c = GetParam();
  EXPECT_FLOAT_EQ(settings_progress(c.width, c.base_width, c.panel_width, c.settings_open, c.expansion), c.expected);
}

// When the panel is not wider than the base, equal widths included, progress is 1 while open and
// out of the pill and 0 otherwise. Expansion 0.08 still counts as the pill and 0.09 does not, the
// same step at which island_layers starts building the body. A half-pixel span still takes the
// ratio: 0 / 0.5 = 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, SettingsProgressTable,
    ::testing::Values(ProgressCase{"at the base width", 424, 424, 760, true, 1, 0},
                      ProgressCase{"half way", 592, 424, 760, true, 1, 0.5f},
                      ProgressCase{"at the panel width", 760, 424, 760, true, 1, 1},
                      ProgressCase{"narrower than the base", 300, 424, 760, false, 1, 0},
                      ProgressCase{"wider than the panel", 800, 424, 760, false, 1, 1},
                      ProgressCase{"panel one pixel wider: the rule holds", 392.5f, 392, 393, true, 1, 0.5f},
                      // A small work area: the panel is narrower than the base width.
                      ProgressCase{"small work area, open", 320, 392, 320, true, 1, 1},
                      ProgressCase{"small work area, open while growing", 200, 392, 320, true, 0.09f, 1},
                      ProgressCase{"small work area, open in the pill", 72, 392, 320, true, 0.08f, 0},
                      ProgressCase{"small work area, closed", 392, 392, 320, false, 1, 0},
                      ProgressCase{"panel as wide as the base", 452, 452, 452, true, 1, 1},
                      ProgressCase{"panel under a pixel wider", 452, 452, 452.5f, false, 1, 0}),
    [](const auto& info) { return std::to_string(info.index); });

// A 600 x 400 work area at scale 2 gives a 320 px panel, narrower than the 392 px base without a
// source. The open island at expansion 1 therefore shows only the settings layer, fully opaque.
TEST(SettingsProgress, SmallWorkAreaShowsThePanelWhole) {
  // 600 x 400 at scale 2: the island narrows to 320 x 280 while the panel is open.
  PanelGeometry g = panel_geometry(ui::Size{600, 400}, 2.0f);
  float p = settings_progress(320, base_size(false, false, false, false).base_width, g.panel_width, true, 1);
  Layers layers = island_layers(320, 280, 1, p);
  ASSERT_TRUE(layers.settings);
  EXPECT_FLOAT_EQ(*layers.settings, 1);
  EXPECT_FALSE(layers.body);
}

struct LayersCase {
  const char* name;
  float width, height, expansion, progress;
  std::optional<float> compact;
  bool header;
  std::optional<float> body;
  std::optional<float> settings;
};
void PrintTo(const LayersCase& c, std::ostream* os) { *os << c.name; }

class IslandLayersTable : public ::testing::TestWithParam<LayersCase> {};

// A failed ASSERT inside the lambda returns only from the lambda, so the later layers of the same
// row are still checked. Opacities are compared within 1e-5 because the expected values are float
// quotients such as 0.2f / 0.9f.
TEST_P(IslandLayersTable, PresenceAndOpacity) {
  const LayersCase& c = GetParam();
  Layers l = island_layers(c.width, c.height, c.expansion, c.progress);
  auto expect_opt = [](std::optional<float> got, std::optional<float> want, const char* what) {
    ASSERT_EQ(got.has_value(), want.has_value()) << what;
    if (want) {
      EXPECT_NEAR(*got, *want, 1e-5) << what;
    }
  };
  expect_opt(l.compact, c.compact, "compact");
  EXPECT_EQ(l.header, c.header);
  expect_opt(l.body, c.body, "body");
  expect_opt(l.settings, c.settings, "settings");
  EXPECT_FLOAT_EQ(l.corner_radius, 16 + 6 * c.expansion);
}

// Compact content exists while height < 44, with opacity 1 - 5 x expansion (0.1 gives 0.5). The
// header exists once width > 300, and the body from expansion 0.09 with opacity (expansion - 0.1)
// / 0.9 clamped at 0. Settings progress p then fades the body as 1 - 2p (0.25 gives 0.5) and the
// panel in as (p - 0.25) / 0.75 (0.5 gives 1/3). The body is dropped by 0.999, and the panel is
// not built at 0.001.
INSTANTIATE_TEST_SUITE_P(
    Rows, IslandLayersTable,
    ::testing::Values(
        LayersCase{"resting pill", 72, 32, 0, 0, 1.0f, false, std::nullopt, std::nullopt},
        LayersCase{"height 43.9 keeps the compact content", 200, 43.9f, 0.1f, 0, 0.5f, false, 0.0f, std::nullopt},
        LayersCase{"height 44 drops it", 200, 44, 0.1f, 0, std::nullopt, false, 0.0f, std::nullopt},
        LayersCase{"width 300 has no header", 300, 44, 0.1f, 0, std::nullopt, false, 0.0f, std::nullopt},
        LayersCase{"width 300.5 has the header", 300.5f, 44, 0.1f, 0, std::nullopt, true, 0.0f, std::nullopt},
        LayersCase{"neither compact nor header mid-way", 250, 60, 0.3f, 0, std::nullopt, false, 0.2f / 0.9f,
                   std::nullopt},
        LayersCase{"compact fully transparent from 0.2", 100, 40, 0.2f, 0, 0.0f, false, 0.1f / 0.9f, std::nullopt},
        LayersCase{"body absent at 0.08", 90, 40, 0.08f, 0, 0.6f, false, std::nullopt, std::nullopt},
        LayersCase{"body present but transparent at 0.09", 90, 40, 0.09f, 0, 0.55f, false, 0.0f, std::nullopt},
        LayersCase{"growing at 0.5", 248, 191, 0.5f, 0, std::nullopt, false, 0.4f / 0.9f, std::nullopt},
        LayersCase{"expanded", 424, 350, 1, 0, std::nullopt, true, 1.0f, std::nullopt},
        LayersCase{"progress 0.5: body 0, panel a third", 592, 400, 1, 0.5f, std::nullopt, true, 0.0f, 1.0f / 3},
        LayersCase{"progress 0.999: body gone", 760, 480, 1, 0.999f, std::nullopt, true, std::nullopt, 0.749f / 0.75f},
        LayersCase{"progress 0.001: panel not yet built", 424, 350, 1, 0.001f, std::nullopt, true, 0.998f,
                   std::nullopt},
        LayersCase{"progress 0.25: panel built, transparent", 508, 400, 1, 0.25f, std::nullopt, true, 0.5f, 0.0f},
        LayersCase{"open panel", 760, 520, 1, 1, std::nullopt, true, std::nullopt, 1.0f}),
    [](const auto& info) { return std::to_string(info.index); });

// The card shows for the pairing card or while no picture exists; once there is a picture, the
// overlay selects the toolbar layout and no overlay selects the preview.
TEST(BodyKind, CardToolbarOrPreview) {
  EXPECT_EQ(body_kind(true, true, false), BodyKind::Card);
  EXPECT_EQ(body_kind(false, false, true), BodyKind::Card);
  EXPECT_EQ(body_kind(false, true, true), BodyKind::ToolbarLayout);
  EXPECT_EQ(body_kind(false, true, false), BodyKind::Preview);
}

struct MoodCase {
  const char* name;
  MoodInputs in;
  uint8_t expected;
};
void PrintTo(const MoodCase& c, std::ostream* os) { *os << c.name; }

class MoodTable : public ::testing::TestWithParam<MoodCase> {};

// A row's expected mood is that of the first rule matching, so later rows hold only where earlier
// rules do not apply.
TEST_P(MoodTable, FirstMatchingRowApplies) { EXPECT_EQ(mascot_mood(GetParam().in), GetParam().expected); }

// Builds MoodInputs with only the listed flags set, through pointers to bool members, so a row
// names just what it turns on.
MoodInputs mood(std::initializer_list<bool MoodInputs::*> set) {
  MoodInputs in;
  for (auto field : set) in.*field = true;
  return in;
}

// A status text wins unless live, even during a recording. A paused recording gives 6, one still
// starting 1, and a running one 5. A paused source gives 4 even while live, but pause without a
// source falls through to 0. Live gives 3, a settling source 1 and a settled one 2.
INSTANTIATE_TEST_SUITE_P(
    Rows, MoodTable,
    ::testing::Values(
        MoodCase{"nothing", mood({}), 0},
        MoodCase{"status text while not live", mood({&MoodInputs::status_text, &MoodInputs::has_source}), 7},
        MoodCase{"status text during a recording",
                 mood({&MoodInputs::status_text, &MoodInputs::recording, &MoodInputs::has_source}), 7},
        MoodCase{"status text while live is ignored",
                 mood({&MoodInputs::status_text, &MoodInputs::live, &MoodInputs::has_source}), 3},
        MoodCase{"recording paused", mood({&MoodInputs::recording, &MoodInputs::recording_paused, &MoodInputs::live}),
                 6},
        MoodCase{"recording starting", mood({&MoodInputs::recording, &MoodInputs::starting}), 1},
        MoodCase{"recording", mood({&MoodInputs::recording, &MoodInputs::live, &MoodInputs::has_source}), 5},
        MoodCase{"paused source, also while live",
                 mood({&MoodInputs::has_source, &MoodInputs::paused, &MoodInputs::live}), 4},
        MoodCase{"paused without a source", mood({&MoodInputs::paused}), 0},
        MoodCase{"live", mood({&MoodInputs::live, &MoodInputs::has_source}), 3},
        MoodCase{"source settling", mood({&MoodInputs::has_source, &MoodInputs::source_settling}), 1},
        MoodCase{"source settled", mood({&MoodInputs::has_source}), 2}),
    [](const auto& info) { return std::to_string(info.index); });

// The mood over time, on a manual clock, as the view drives it render by render.
TEST(MoodOverTime, SourceSettlesThenGoesLiveThenPauses) {
  std::optional<base::TimePoint> seen;
  MoodState state{0, 0, kT0};
  // Follows the view's order on each render: track_source runs first because its answer feeds
  // mascot_mood, and update_mood then records the result.
  auto render = [&](base::TimePoint now, bool has_source, bool live, bool paused) {
    MoodInputs in;
    in.has_source = has_source;
    in.live = live;
    in.paused = paused;
    in.source_settling = track_source(seen, has_source, now);
    update_mood(state, mascot_mood(in), now);
    return state.mood;
  };
  EXPECT_EQ(render(kT0, false, false, false), 0);
  EXPECT_FALSE(seen);
  const base::TimePoint appear = kT0 + seconds(10);
  EXPECT_EQ(render(appear, true, false, false), 1);
  EXPECT_EQ(state.previous_mood, 0);
  EXPECT_EQ(state.changed_at, appear);
  EXPECT_EQ(render(appear + milliseconds(2399), true, false, false), 1);
  EXPECT_EQ(state.changed_at, appear);  // unchanged mood keeps its age
  // 2400 ms equals kSourceSettleSeconds and settling requires less than that, so the mood moves to
  // 2 and 1 becomes the previous mood.
  EXPECT_EQ(render(appear + milliseconds(2400), true, false, false), 2);
  EXPECT_EQ(state.previous_mood, 1);
  EXPECT_EQ(render(appear + seconds(3), true, true, false), 3);
  EXPECT_EQ(render(appear + seconds(4), true, true, true), 4);
  // The source goes and comes back: it settles again from the new sighting.
  EXPECT_EQ(render(appear + seconds(5), false, false, false), 0);
  EXPECT_FALSE(seen);
  EXPECT_EQ(render(appear + seconds(6), true, false, false), 1);
  EXPECT_EQ(*seen, appear + seconds(6));
  // A clock reading earlier than the sighting counts as no time passed.
  EXPECT_EQ(render(appear + seconds(5), true, false, false), 1);
}

// The six-second boundary is strict: 5.999999999 s is fresh and 6 s is not.
TEST(Notice, ShownForSixSeconds) {
  EXPECT_TRUE(notice_fresh(kT0, kT0));
  EXPECT_TRUE(notice_fresh(kT0, kT0 + milliseconds(5900)));
  EXPECT_TRUE(notice_fresh(kT0, kT0 + std::chrono::nanoseconds(5'999'999'999)));
  EXPECT_FALSE(notice_fresh(kT0, kT0 + milliseconds(6000)));
  EXPECT_FALSE(notice_fresh(kT0, kT0 + seconds(60)));
  EXPECT_TRUE(notice_fresh(kT0 + seconds(100), kT0));  // set in the future
}

struct StatusCase {
  const char* name;
  bool recording, clip_started, recording_paused;
  int64_t recorded_time;
  bool paused, live, has_source;
  StatusLine expected;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusLineTable : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusLineTable, TextColourAndBackground) {
  const StatusCase& c = GetParam();
  EXPECT_EQ(
      status_line(c.recording, c.clip_started, c.recording_paused, c.recorded_time, c.paused, c.live, c.has_source),
      c.expected);
}

// recorded_time is in 100 ns units, so 70,000,000 is 7 s and 36,650,000,000 is 3665 s, shown as
// 61:05. A recording shows Rec or Hold with the clip clock once its clip has started, and Starting
// before that. Otherwise paused beats live, and the two Paused rows differ only in background.
INSTANTIATE_TEST_SUITE_P(
    Rows, StatusLineTable,
    ::testing::Values(
        StatusCase{"rec at zero", true, true, false, 0, false, true, true, {"Rec 00:00", 0xFF8C8C, 0xFF777714}},
        StatusCase{"rec 7 s", true, true, false, 70'000'000, false, true, true, {"Rec 00:07", 0xFF8C8C, 0xFF777714}},
        StatusCase{"rec 61 min 5 s",
                   true,
                   true,
                   false,
                   36'650'000'000,
                   false,
                   true,
                   true,
                   {"Rec 61:05", 0xFF8C8C, 0xFF777714}},
        StatusCase{"hold at zero", true, true, true, 0, false, true, true, {"Hold 00:00", 0xFF8C8C, 0xFF777714}},
        StatusCase{"hold 7 s", true, true, true, 70'000'000, false, true, true, {"Hold 00:07", 0xFF8C8C, 0xFF777714}},
        StatusCase{"hold 61 min 5 s",
                   true,
                   true,
                   true,
                   36'650'000'000,
                   false,
                   true,
                   true,
                   {"Hold 61:05", 0xFF8C8C, 0xFF777714}},
        StatusCase{"clip not started", true, false, false, 0, false, true, true, {"Starting", 0xFFE76B, 0xFF777714}},
        StatusCase{"paused wins over live", false, false, false, 0, true, true, true, {"Paused", 0xFFE76B, 0x81DFB814}},
        StatusCase{
            "paused without a source", false, false, false, 0, true, false, false, {"Paused", 0xFFE76B, 0xFFFFFF08}},
        StatusCase{"live", false, false, false, 0, false, true, true, {"Live", 0x8DE6C5, 0x81DFB814}},
        StatusCase{"source ready", false, false, false, 0, false, false, true, {"iPhone ready", 0x8DE6C5, 0x81DFB814}},
        StatusCase{"nothing", false, false, false, 0, false, false, false, {"Pair iPhone", 0xAAB4C1, 0xFFFFFF08}}),
    [](const auto& info) { return std::to_string(info.index); });

// Seconds are truncated, not rounded: 9,999,999 units is just under 1 s and reads 00:00.
// 600,000,000 units is 60 s, and 100 minutes stay 100.
TEST(ClipClock, MinutesAreNotWrapped) {
  EXPECT_EQ(clip_clock(0), "00:00");
  EXPECT_EQ(clip_clock(9'999'999), "00:00");
  EXPECT_EQ(clip_clock(600'000'000), "01:00");
  EXPECT_EQ(clip_clock(int64_t{600'000'000} * 100 + 590'000'000), "100:59");
}

// Half expansion itself still counts as shown for both the pill and the record group; only values
// above 0.5 hide them.
TEST(Header, StatusPillAndRecordGroupRules) {
  // The QR card without a source hides the pill past half expansion, and builds it again at 0.5.
  EXPECT_FALSE(header_shows_status(true, false, 0.51f));
  EXPECT_TRUE(header_shows_status(true, false, 0.5f));
  EXPECT_TRUE(header_shows_status(true, true, 1));
  EXPECT_TRUE(header_shows_status(false, false, 1));
  // The record group: with a source, unless the toolbar carries the record controls.
  EXPECT_FALSE(header_shows_record(false, false, false, 1));
  EXPECT_TRUE(header_shows_record(true, false, false, 1));
  EXPECT_FALSE(header_shows_record(true, true, false, 0.51f));
  EXPECT_TRUE(header_shows_record(true, true, false, 0.5f));
  EXPECT_TRUE(header_shows_record(true, true, true, 1));
}

}  // namespace
}  // namespace view
