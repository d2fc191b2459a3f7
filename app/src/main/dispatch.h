// The stream qualities that the quality actions choose between. `Tovra::dispatch` and
// `Tovra::toggle_pause` themselves are members of the root state (tovra.h).
//
// UI thread only. The dispatcher keeps no state: it sets the flags shared with the video
// worker, sends control messages to the phone (a failed send, the link being gone, is
// dropped) and changes the root state for the next tick to show.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace shell {

struct Quality {
  uint32_t width;
  uint32_t height;
  uint32_t fps;
  std::string_view id;
};

// Indexed by the root state's `quality_index`.
inline constexpr std::array<Quality, 3> kQualityTable{{
    {1920, 1080, 30, "format-0"},
    {1920, 1080, 60, "format-1"},
    {1280, 720, 30, "format-2"},
}};

// The row of a quality action id ("format-0" to "format-2"), or none.
std::optional<uint32_t> quality_of_action(std::string_view id);

// The tray pause item's label for a pause state.
inline constexpr std::string_view pause_item_label(bool paused) { return paused ? "Resume camera" : "Pause camera"; }

}  // namespace shell
