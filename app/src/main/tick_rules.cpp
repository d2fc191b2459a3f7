// The tick's tables: quality by stream format, the expanded island's size and the wait
// between passes.
#include <algorithm>

#include "app/src/main/tick.h"

namespace shell {

std::optional<uint32_t> quality_for(const capture::StreamFormat& format) {
  if (format == capture::StreamFormat{1920, 1080, 30}) return 0;
  if (format == capture::StreamFormat{1920, 1080, 60}) return 1;
  if (format == capture::StreamFormat{1280, 720, 30}) return 2;
  return std::nullopt;
}

bool covered_by_panel(const overlay::WindowRect& overlay, const island::PlacedRect& panel, int32_t band) {
  if (panel.width <= 0 || panel.height <= 0 || overlay.width <= 0 || overlay.height <= 0) return false;
  const int64_t b = std::max(band, 0);
  return int64_t{overlay.x} >= int64_t{panel.x} - b && int64_t{overlay.y} >= int64_t{panel.y} - b &&
         int64_t{overlay.x} + overlay.width <= int64_t{panel.x} + panel.width + b &&
         int64_t{overlay.y} + overlay.height <= int64_t{panel.y} + panel.height + b;
}

ui::Size expanded_size_for(const ExpandedSizeInputs& in) {
  const float scale = in.scale > 0 ? in.scale : 1;
  const float room = island::room_height(static_cast<float>(in.work_height), scale);
  if (in.settings_open) {
    const float width = static_cast<float>(in.work_width) / scale - 16;
    // The minimum gives way to a work area too short for it.
    return {std::clamp(width, 320.0f, 760.0f), std::min(std::clamp(room, 280.0f, 520.0f), room)};
  }
  if (in.pairing_card) return {452, 250};
  if (in.live && in.overlay) return {424, 132};
  if (!in.phone) return {392, 224};
  // The preview shrinks to what the work area leaves, never below the toolbar's own card.
  return {424, std::max(std::min(350.0f, room), 132.0f)};
}

base::Duration tick_wait(const TickActivity& activity, base::Duration idle_period) {
  // What the window shows moves every frame, and a phone, the overlay or pending work may
  // change something any moment.
  if (activity.in_sight || activity.phone || activity.overlay_open || activity.work_pending) return kTickPeriod;
  base::Duration wait = std::max(idle_period, kTickPeriod);
  if (activity.exit_in) wait = std::clamp(*activity.exit_in, kTickPeriod, wait);
  return wait;
}

}  // namespace shell
