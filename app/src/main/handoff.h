// The single-instance hand-off: a second start of the program asks the running one to rest or
// reveal its island and ends, touching neither the preferences nor the network.
//
// Which process runs is decided by the instance mutex (start_checks.h, `take_turn`), so two
// starts at the same moment never both run; the one that does not run finds the other's window
// here. The only channel to the running instance is a window property that its tick removes
// (and acts on) on its next pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/src/main/command_line.h"

namespace shell {

inline constexpr std::string_view kMainWindowTitle = "Tovra";
inline constexpr std::string_view kRevealProperty = "Tovra.RevealRequested";
inline constexpr std::string_view kRestingProperty = "Tovra.RestingRequested";
inline constexpr intptr_t kRequestValue = 1;

// The window calls the hand-off makes; `platform_hand_off_calls` gives the platform's.
class HandOffCalls {
 public:
  virtual ~HandOffCalls() = default;
  // The running instance's main window: the UI layer's top-level window class and `title`.
  virtual std::optional<uint64_t> find_window(std::string_view title) = 0;
  // False when the property could not be set.
  virtual bool set_property(uint64_t window, std::string_view name, intptr_t value) = 0;
  virtual void restore(uint64_t window) = 0;
};

HandOffCalls& platform_hand_off_calls();

enum class HandOff : uint8_t {
  Skipped,    // "--bind-ip" was given: this instance runs, whatever else runs
  NotFound,   // no running instance: this one starts
  HandedOff,  // the running instance was asked; this process ends with 0
};

// With no "--bind-ip": finds the running instance and, when there is one, sets the reveal
// property ("--expanded" or "--settings") or the resting property on its window (a failure is
// ignored) and restores the window.
HandOff hand_off(const Arguments& args, HandOffCalls& calls);

}  // namespace shell
