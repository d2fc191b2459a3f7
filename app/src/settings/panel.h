// The settings panel's frame and page bodies: what `Settings::render` builds, and the status and
// text choices behind it, exposed for tests.
//
// UI thread, while the panel renders.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/src/settings/settings.h"
#include "ui/ui.h"

namespace settings {

// Below this panel width the sidebar shows icons only.
inline constexpr float kNarrowBelow = 620;
inline constexpr const char* kRelease = "0.4.8";

// The width of the page's content column in a panel of `panel_size`: the panel less the
// sidebar and the page's side padding, at most 640.
float page_column_width(ui::Size panel_size);

struct StatusChip {
  const char* text;
  uint32_t colour;  // 0xRRGGBB
};
// "Recording", "iPhone live", "iPhone ready" or "Not connected", first that applies.
StatusChip status_chip(bool recording, bool live, bool has_source);

// The Audio page's summary of the two sources, and its note.
const char* audio_summary(bool microphone, bool playback);
const char* audio_note(bool recording);

// The Position read-out of a layout ("Floating", "Left edge", ...).
const char* layout_label(Layout layout);

// Building blocks of the page bodies. Cards of rows have kRowCardPadding, so that each row's
// switch or mark sits as far from the card's edge (its border, the padding, the row's border
// and kRowInset) on every page.
inline constexpr float kRowCardPadding = 6;
inline constexpr float kRowInset = 14;  // a row's own horizontal padding
inline constexpr float kOverlayCardPadding = 14;
ui::Div card(float padding);
ui::Div quiet_card();
ui::Div divider(bool margins = true);
ui::Div chevron();
ui::Div external_mark();

// The page bodies, each one element below the page header.
ui::Div camera_page(const Settings& settings, ui::Context<Settings>& cx);
ui::Div overlay_page(const Settings& settings, ui::Context<Settings>& cx);
ui::Div audio_page(const Settings& settings, ui::Context<Settings>& cx);
ui::Div library_page(const Settings& settings, ui::Context<Settings>& cx);
ui::Div about_page(const Settings& settings, ui::Context<Settings>& cx);

}  // namespace settings
