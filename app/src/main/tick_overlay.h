// Pieces of `Tovra::tick_overlay` (tovra.h) that tests reach on their own.
#pragma once

#include "app/src/settings/settings_model.h"
#include "base/error.h"

namespace shell {

// The overlay window could not be opened: "Overlay unavailable · {}" for the settings panel,
// and the overlay preference off in memory only, so no new attempt follows until the user
// turns the overlay on again, while saves keep the user's choice in the file.
void overlay_unavailable(settings::SettingsModel& model, const base::Error& error);

}  // namespace shell
