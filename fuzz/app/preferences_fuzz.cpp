// Feeds arbitrary bytes to the preferences reader and the first-launch check. Neither may
// crash; a record the reader accepts, once clamped as the load does, must be written and read
// back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/src/settings/preferences.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)settings::predates_launch_marker(bytes);
  auto record = settings::parse_preferences(bytes);
  if (!record) return 0;
  settings::clamp_placement(record->placement);
  const auto back = settings::parse_preferences(settings::serialize_preferences(*record));
  if (!back || !(*back == *record)) std::abort();
  return 0;
}
