#include "app/src/main/handoff.h"

namespace shell {

HandOff hand_off(const Arguments& args, HandOffCalls& calls) {
  if (has_switch(args, kBindIpSwitch)) return HandOff::Skipped;
  const std::optional<uint64_t> window = calls.find_window(kMainWindowTitle);
  if (!window) return HandOff::NotFound;
  const bool reveal = has_switch(args, kExpandedSwitch) || has_switch(args, kSettingsSwitch);
  // A property that cannot be set still leaves the restore; the second instance ends all the same.
  const bool set = calls.set_property(*window, reveal ? kRevealProperty : kRestingProperty, kRequestValue);
  static_cast<void>(set);
  calls.restore(*window);
  return HandOff::HandedOff;
}

}  // namespace shell
