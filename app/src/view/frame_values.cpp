/*
 * Derives the island's frame values from flags, sizes and times: its base size, the panel
 * geometry, how far the settings are open, the layer opacities, the mascot mood and the status
 * line. Only `MoodState` and the source sighting, which the caller owns and passes by reference,
 * carry state between frames. `settings_progress` produces the progress that `island_layers`
 * takes.
 */
#include "app/src/view/frame_values.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace view {

namespace {

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Layer thresholds of the island.
constexpr float kCompactBelowHeight = 44;
constexpr float kHeaderAboveWidth = 300;
constexpr float kBodyAboveExpansion = 0.08f;
constexpr float kBodyBelowProgress = 0.999f;
constexpr float kSettingsAboveProgress = 0.001f;

// Panel geometry.
constexpr float kPanelMargin = 16;
constexpr float kPanelMinWidth = 320;
constexpr float kPanelMaxWidth = 760;
constexpr float kPanelTallAbove = 520;
constexpr float kPanelTallHeight = 466;
constexpr float kBodyTop = 54;
constexpr float kHeaderHeight = 64;
constexpr float kFullIslandHeight = 350;
constexpr float kToolbarIslandHeight = 132;

constexpr int64_t kTicksPerSecond = 10'000'000;  // 100 ns units

}  // namespace

// Returns 0 when the clock reads earlier than `from`. The whole seconds and the nanosecond
// remainder are converted to float separately.
float seconds_since(base::TimePoint from, base::TimePoint now) {
  if (now < from) return 0;
  const auto elapsed = now - from;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

// The first matching case wins. Otherwise the height clamps `room` to 132..350 and subtracts the
// 64-unit header: room 200 gives 136, room 500 gives 286 and room 100 gives 68.
BaseSize base_size(bool pairing_card, bool live, bool overlay, bool has_source, float room) {
  if (pairing_card) return {452, 186};
  if (live && overlay) return {424, 68};
  if (!has_source) return {392, 160};
  return {424, std::max(std::min(kFullIslandHeight, room), kToolbarIslandHeight) - kHeaderHeight};
}

// Pixels are divided by the scale before the margin comes off. For example, 1600 x 900 at scale 2
// gives 784 and 434, so the width is clamped to 760 and the height is 434 - 54 = 380.
PanelGeometry panel_geometry(std::optional<ui::Size> work_area, float scale) {
  const ui::Size area = work_area.value_or(kFallbackWorkArea);
  const float width = area.width / scale - kPanelMargin;
  // No minimum: on a short work area the panel is as tall as it leaves, and scrolls.
  const float height = area.height / scale - kPanelMargin;
  return {std::min(std::max(width, kPanelMinWidth), kPanelMaxWidth),
          height > kPanelTallAbove ? kPanelTallHeight : height - kBodyTop};
}

// With less than a unit between the base and panel widths, dividing by `room` would blow up, so
// progress snaps to 0 or 1 from the open flag and the expansion.
float settings_progress(float width, float base_width, float panel_width, bool settings_open, float expansion) {
  const float room = panel_width - base_width;
  if (room < 1) return settings_open && expansion > kBodyAboveExpansion ? 1.0f : 0.0f;
  return clamp01((width - base_width) / room);
}

Layers island_layers(float width, float height, float expansion, float progress) {
  Layers layers;
  layers.corner_radius = 16 + 6 * expansion;
  if (height < kCompactBelowHeight) layers.compact = clamp01(1 - 5 * expansion);
  layers.header = width > kHeaderAboveWidth && height >= kCompactBelowHeight;
  if (expansion > kBodyAboveExpansion && progress < kBodyBelowProgress) {
    layers.body = clamp01(1 - 2 * progress) * clamp01((expansion - 0.1f) / 0.9f);
  }
  if (progress > kSettingsAboveProgress) layers.settings = clamp01((progress - 0.25f) / 0.75f);
  return layers;
}

BodyKind body_kind(bool pairing_card, bool has_picture, bool overlay) {
  if (pairing_card || !has_picture) return BodyKind::Card;
  if (overlay) return BodyKind::ToolbarLayout;
  return BodyKind::Preview;
}

// The first match wins, so status text while not live overrides recording, and a paused recording
// overrides a starting one.
uint8_t mascot_mood(const MoodInputs& in) {
  if (in.status_text && !in.live) return 7;
  if (in.recording && in.recording_paused) return 6;
  if (in.recording && in.starting) return 1;
  if (in.recording) return 5;
  if (in.has_source && in.paused) return 4;
  if (in.live) return 3;
  if (in.source_settling) return 1;
  if (in.has_source) return 2;
  return 0;
}

// The first sighting is kept until the source goes away, so settling is timed from when the source
// first appeared.
bool track_source(std::optional<base::TimePoint>& seen_at, bool has_source, base::TimePoint now) {
  if (!has_source) {
    seen_at.reset();
    return false;
  }
  if (!seen_at) seen_at = now;
  // A clock that reads earlier than the sighting counts as no time elapsed.
  return seconds_since(*seen_at, now) < kSourceSettleSeconds;
}

// Repeating the current mood leaves `changed_at` at the first change instead of restarting it.
bool update_mood(MoodState& state, uint8_t mood, base::TimePoint now) {
  if (mood == state.mood) return false;
  state.previous_mood = state.mood;
  state.mood = mood;
  state.changed_at = now;
  return true;
}

// A clock that reads earlier than `set_at` keeps the notice fresh.
bool notice_fresh(base::TimePoint set_at, base::TimePoint now) {
  return now < set_at || now - set_at < kNoticeLifetime;
}

// Ticks are 100 ns, and minutes never wrap into hours: 3725 s gives "62:05".
std::string clip_clock(int64_t recorded_time) {
  const int64_t minutes = recorded_time / (60 * kTicksPerSecond);
  const int64_t seconds = (recorded_time / kTicksPerSecond) % 60;
  return fmt::format("{:02}:{:02}", minutes, seconds);
}

StatusLine status_line(bool recording, bool clip_started, bool recording_paused, int64_t recorded_time, bool paused,
                       bool live, bool has_source) {
  // The background follows recording first, then source, whatever the text below says.
  const uint32_t background = recording ? 0xFF777714 : has_source ? 0x81DFB814 : 0xFFFFFF08;
  if (recording && clip_started) {
    return {fmt::format("{} {}", recording_paused ? "Hold" : "Rec", clip_clock(recorded_time)), 0xFF8C8C, background};
  }
  if (recording) return {"Starting", 0xFFE76B, background};
  if (paused) return {"Paused", 0xFFE76B, background};
  if (live) return {"Live", 0x8DE6C5, background};
  if (has_source) return {"iPhone ready", 0x8DE6C5, background};
  return {"Pair iPhone", 0xAAB4C1, background};
}

bool header_shows_status(bool pairing_card, bool has_source, float expansion) {
  return !(pairing_card && !has_source && expansion > 0.5f);
}

bool header_shows_record(bool has_source, bool has_picture, bool pairing_card, float expansion) {
  return has_source && !(has_picture && expansion > 0.5f && !pairing_card);
}

}  // namespace view
