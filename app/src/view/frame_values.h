// The numbers the main window's view derives from the root state on every render: which
// layers of the island exist and how opaque each is, the body's base size, the settings
// panel's geometry and progress, the mascot's mood, the status pill's text and the notice.
//
// Everything here is a pure function of its arguments (times come in as arguments), so the
// rules are tested as tables without a window, a tick or a worker. Runs on the UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "ui/geometry.h"

namespace view {

// Seconds from `from` to `now` as f32 (whole seconds plus nanoseconds / 1e9); 0 when `from`
// lies in the future.
float seconds_since(base::TimePoint from, base::TimePoint now);

// The body's width and height for the island's state; the shell's expanded island is this
// wide and 64 px taller. `room` is the tallest the island may be (island::room_height): the
// preview's body gives up height to it.
struct BaseSize {
  float base_width = 0;
  float body_height = 0;
  bool operator==(const BaseSize&) const = default;
};
BaseSize base_size(bool pairing_card, bool live, bool overlay, bool has_source, float room = 1e9f);

// The settings panel's size from the work area of the main window's monitor (physical
// pixels; none when it cannot be read) and the window's scale factor.
struct PanelGeometry {
  float panel_width = 0;
  float panel_height = 0;
  bool operator==(const PanelGeometry&) const = default;
};
inline constexpr ui::Size kFallbackWorkArea{1280, 720};
PanelGeometry panel_geometry(std::optional<ui::Size> work_area, float scale);

// How far the island has widened from its base width towards the panel width, 0..1. When
// the panel is not wider than the base width (a small work area), the island cannot widen,
// so the panel shows whole while it is open and the island is out of its pill.
float settings_progress(float width, float base_width, float panel_width, bool settings_open, float expansion);

// Which layers of the root element are built in a frame and how opaque each one is.
struct Layers {
  float corner_radius = 16;
  std::optional<float> compact;  // the pill content
  bool header = false;
  std::optional<float> body;
  std::optional<float> settings;  // the embedded settings panel
};
Layers island_layers(float width, float height, float expansion, float settings_progress);

enum class BodyKind : uint8_t { Card, ToolbarLayout, Preview };
BodyKind body_kind(bool pairing_card, bool has_picture, bool overlay);

// The inputs of the mascot's mood, taken from the frame values.
struct MoodInputs {
  bool status_text = false;  // the status copy carries a status text
  bool live = false;
  bool recording = false;
  bool recording_paused = false;
  bool starting = false;
  bool has_source = false;
  bool paused = false;
  bool source_settling = false;  // the source showed up less than 2.4 s ago
};
uint8_t mascot_mood(const MoodInputs& in);

inline constexpr float kSourceSettleSeconds = 2.4f;

// Keeps `seen_at` (when the current source first showed up): cleared without a source, set
// to `now` when a source appears. Answers whether the source is still settling.
bool track_source(std::optional<base::TimePoint>& seen_at, bool has_source, base::TimePoint now);

// The mood record the view keeps in the root state.
struct MoodState {
  uint8_t mood = 0;
  uint8_t previous_mood = 0;
  base::TimePoint changed_at;
};
// Records `mood` when it differs from the kept one: the old one becomes the previous mood
// and the mood's age restarts. Answers whether it changed.
bool update_mood(MoodState& state, uint8_t mood, base::TimePoint now);

// A notice younger than 6 s (or set in the future) is shown.
inline constexpr base::Duration kNoticeLifetime = std::chrono::seconds(6);
bool notice_fresh(base::TimePoint set_at, base::TimePoint now);

// The status pill of the header.
struct StatusLine {
  std::string text;
  uint32_t color = 0;       // 0xRRGGBB
  uint32_t background = 0;  // 0xRRGGBBAA
  bool operator==(const StatusLine&) const = default;
};
// `recorded_time` in 100 ns units.
StatusLine status_line(bool recording, bool clip_started, bool recording_paused, int64_t recorded_time, bool paused,
                       bool live, bool has_source);
// "MM:SS": minutes not wrapped at 60, both at least two digits.
std::string clip_clock(int64_t recorded_time);

// Whether the header builds the status pill and its own record group.
bool header_shows_status(bool pairing_card, bool has_source, float expansion);
bool header_shows_record(bool has_source, bool has_picture, bool pairing_card, float expansion);

}  // namespace view
