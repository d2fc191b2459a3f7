// The file calls of a preferences save, behind a seam so that a test can log their order or
// make one of them fail. The system's calls are the default.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "app/src/settings/preferences.h"
#include "base/error.h"
#include "base/file.h"

namespace settings {

// The calls of a save; the system's create with mode 0644 (less the umask), flush the data
// alone and draw names of ".tmp" and 6 characters from A-Z, a-z and 0-9 (temporary_name fails
// when the system's random source does).
using PreferencesFiles = base::ReplaceCalls;

PreferencesFiles& system_preferences_files();

// Attempts at a fresh temporary name before the save gives up.
inline constexpr unsigned kTemporaryNameAttempts = 65536;

// A temporary file of a save older than this was left by a save that was killed; a younger one
// may belong to a save still running in another process.
inline constexpr std::chrono::seconds kStaleTemporaryAge{60};

// Removes the temporary files that killed saves left in `folder` (names as temporary_name()
// draws them, regular files, older than kStaleTemporaryAge). A save and the load call it.
void remove_stale_temporaries(const std::filesystem::path& folder, PreferencesFiles& files);

// `Preferences::save` to an explicit path through explicit file calls.
[[nodiscard]] base::Result<void> save_preferences_file(const Preferences& preferences,
                                                       const std::filesystem::path& path, PreferencesFiles& files);

}  // namespace settings
