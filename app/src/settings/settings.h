// The settings panel's view record, a UI entity held by the root state's `settings_view`.
//
// UI thread only. Start-up builds it (labels, a second handle to the panel's focus target, the
// shared settings model, page 0 at the top, 760 x 520); the overlay tick keeps `panel_size`;
// `Settings::apply` carries out the panel's commands; the panel's listeners keep the drag
// state. Listeners reach it through weak handles only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/src/settings/settings_model.h"
#include "ui/app.h"
#include "ui/entity.h"
#include "ui/geometry.h"

namespace settings {

struct SettingsCommand;

// A scrollbar drag as recorded at the press.
struct ScrollbarDrag {
  // Pointer y at the press, window pixels.
  float start_y = 0;
  // Scroll position at the press, after any jump (0 = top).
  float start_offset = 0;
  bool operator==(const ScrollbarDrag&) const = default;
};

// Bounds that a canvas of the panel writes at every layout and a listener reads.
using BoundsCell = std::shared_ptr<ui::Bounds>;

inline constexpr ui::Size kInitialPanelSize{760, 520};

struct Settings {
  // "{} / Tovra" labels of the photo and video folders; none when the folder has no parent.
  std::optional<std::string> photos_label;
  std::optional<std::string> videos_label;
  // The same focus target as the root state's `settings_focus`; no element of the panel
  // tracks it, so focusing it after a click leaves no element showing a focus border.
  ui::FocusHandle focus_handle;
  SharedSettingsModel model;
  // Window-pixel bounds of the size slider's track and of the scrollbar's canvas.
  BoundsCell slider_track = std::make_shared<ui::Bounds>();
  BoundsCell scrollbar_track = std::make_shared<ui::Bounds>();
  // The page's scroll state; at the top at start and after a page change.
  ui::ScrollHandle scroll_handle;
  // The sidebar's list of pages, which scrolls on a short panel.
  ui::ScrollHandle sidebar_scroll;
  // Logical pixels.
  ui::Size panel_size = kInitialPanelSize;
  std::optional<ScrollbarDrag> scrollbar_drag;
  bool slider_dragging = false;
  // 0 Camera, 1 Desktop overlay, 2 Audio, 3 Library, 4 About.
  uint8_t page = 0;

  // Carries out one gesture of the panel with the model borrowed for the whole call, then
  // asks for a render of the entity.
  void apply(const SettingsCommand& command, ui::Context<Settings>& cx);

  // The panel: sidebar, scrollable page and scrollbar, built from this record and the model.
  ui::AnyElement render(ui::Window& window, ui::Context<Settings>& cx);
};

// The record as start-up builds it.
Settings make_settings(std::optional<std::string> photos_label, std::optional<std::string> videos_label,
                       ui::FocusHandle focus_handle, SharedSettingsModel model);

}  // namespace settings
