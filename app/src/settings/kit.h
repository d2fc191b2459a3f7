// The settings panel's small element builders: a clickable, focusable box; the standard row
// (glyph, label, optional second line, control); a glyph box; an on/off switch; a section
// caption; a label/value line; a segmented choice row; and the scrollbar thumb's paint.
//
//   setting_row("\uE720", "Microphone", "The system's default input", SettingsCommand{command::ToggleMicrophone{}},
//               toggle_switch(prefs.microphone), cx)
//
// Every builder runs on the UI thread while `Settings::render` runs, returns a fresh element
// and keeps nothing. Clickable builders register the panel's activation listeners, each
// owning a copy of its command and a weak handle to the `Settings` entity.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/src/settings/apply.h"
#include "app/src/settings/settings.h"
#include "ui/ui.h"

namespace settings {

// The kit's palette (0xRRGGBB or 0xRRGGBBAA as the helpers of ui/geometry.h take them).
namespace palette {
inline constexpr uint32_t kLabel = 0xF3F1EA;
inline constexpr uint32_t kSecondary = 0xD0D3DA;
inline constexpr uint32_t kCaption = 0xB4BAC4;
inline constexpr uint32_t kIdleGlyph = 0xD6D9D4;
inline constexpr uint32_t kAccent = 0xFFE76B;
inline constexpr uint32_t kFocusBorder = 0xFFE76BB0;
inline constexpr uint32_t kSwitchOff = 0x3A3F3B;
inline constexpr uint32_t kKnobOn = 0x1E1C0B;
inline constexpr uint32_t kKnobOff = 0xD9DCD8;
inline constexpr uint32_t kRowHover = 0xFFFFFF06;
inline constexpr uint32_t kSegmentHover = 0xFFFFFF0A;
inline constexpr uint32_t kChoiceBackground = 0x101114;
inline constexpr uint32_t kChoiceBorder = 0xFFFFFF10;
inline constexpr uint32_t kSelectedSegment = 0x2C312D;
inline constexpr uint32_t kThumb = 0xFFFFFF55;
}  // namespace palette

// One segment of a choice row.
struct ChoiceItem {
  ui::ElementId id;
  SettingsCommand command;
  bool selected = false;
  ui::AnyElement content;
  // What a screen reader calls a segment that shows no text.
  std::string name = {};
};

enum class FullWidth : bool { No = false, Yes = true };

// A clickable, focusable container with no children, size or background: pointing hand, a
// transparent 1 px border that turns #FFE76BB0 while it holds the keyboard focus, and the
// click and key listeners carrying `command`. Also the base of choice segments and sidebar items.
ui::Div hover_box(ui::ElementId id, const SettingsCommand& command, ui::Context<Settings>& cx);

// A row whose element id is its label: glyph, label (and a second line when `secondary` is not
// empty), then `control`.
ui::Div setting_row(const char* icon, const char* label, const char* secondary, const SettingsCommand& command,
                    ui::AnyElement control, ui::Context<Settings>& cx);
// The same row with a folder label; a missing label leaves the row with one line.
ui::Div setting_row(const char* icon, const char* label, const std::optional<std::string>& secondary,
                    const SettingsCommand& command, ui::AnyElement control, ui::Context<Settings>& cx);

// A 22 x 22 box with the glyph at 16 px, accent when active.
ui::Div icon_glyph(const char* glyph, bool active);

// A 38 x 22 pill with a 16 px knob; display only.
ui::Div toggle_switch(bool on);

// An upper-case caption (11.5 px, #B4BAC4, weight 600) and, when `line` is not empty, a line
// under it.
ui::Div section_caption(const char* caption, const char* line);

// Label on the left, value on the right.
ui::Div field_label(const char* label, std::string value);

// A framed row of segments, sized by its segments or, with `FullWidth::Yes`, filling its
// parent with equal segments.
ui::Div choice_row(std::vector<ChoiceItem> items, FullWidth full_width, ui::Context<Settings>& cx);
ui::Div choice_item(ChoiceItem item, FullWidth full_width, ui::Context<Settings>& cx);

// The scrollbar canvas's paint: one rounded thumb, nothing when the page cannot scroll.
void paint_scrollbar_thumb(const ui::ScrollHandle& scroll_handle, const ui::Bounds& bounds, ui::Window& window);

}  // namespace settings
