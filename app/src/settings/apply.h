// The settings panel's commands and what they reach outside the program: `Settings::apply`
// (declared with the record in settings.h) carries out one `SettingsCommand`, `save_preferences`
// saves the preferences copy and records a failure for the panel, and the outside targets open
// folders, addresses, the notice documents and the updater.
//
// UI thread only. `Settings::apply` borrows the settings model for the whole call, so nothing
// here borrows it again: ids that need the root state are queued for the overlay tick.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/src/capture/capture_files.h"
#include "app/src/settings/preferences.h"
#include "app/src/settings/settings_model.h"

namespace settings {

namespace command {
// Shows a page (0 Camera, 1 Desktop overlay, 2 Audio, 3 Library, 4 About) from its top.
struct Page {
  uint8_t page = 0;
};
struct Layout {
  settings::Layout layout = settings::Layout::Bubble;
};
// An index into the overlay aspect table, 0 to 3.
struct Ratio {
  uint64_t ratio = 0;
};
// Added to the overlay size; the panel sends +0.02 or -0.02.
struct SizeStep {
  float delta = 0;
};
struct ToggleOverlay {};
struct ToggleMicrophone {};
struct TogglePlayback {};
struct ToggleMotion {};
// A named action ("photos", "policy", "updates", ...) or an id for the overlay tick.
struct Action {
  std::string id;
};
}  // namespace command

// One gesture of the settings panel.
struct SettingsCommand {
  std::variant<command::Page, command::Layout, command::Ratio, command::SizeStep, command::ToggleOverlay,
               command::ToggleMicrophone, command::TogglePlayback, command::ToggleMotion, command::Action>
      value;
};

// Saves the preferences copy. On failure the model's error text becomes "Couldn’t save
// settings · {}" with the error's outermost text; on success it is cleared. While the overlay
// is off only because it failed to open, the file keeps the user's choice of on. While saves
// are withheld (the file could not be read nor moved aside) nothing is written and the error
// text says why.
void save_preferences(SettingsModel& model);

// Starts "explorer.exe" with the folder or the address as its only argument; not waited for.
// A failed start is ignored.
void open_with_explorer(const std::filesystem::path& folder);
void open_with_explorer(std::string_view address);

// Writes `contents` to "Tovra/notices/{name}" under the local application data folder (the
// user's temporary folder when LOCALAPPDATA is not set), replacing the file, and opens it with
// "notepad.exe". Any failure stops it silently.
void open_notice(std::string_view name, std::string_view contents);

// Starts "tovra-update.exe" from the executable's folder with no arguments. None when it
// started, or when the executable's path is unknown (nothing is started then); otherwise the
// system's message for the failed start.
std::optional<std::string> start_updater();

// "{} / Tovra" with the name of the capture folder's parent ("Pictures / Tovra"); none when the
// folder cannot be found or created.
std::optional<std::string> capture_folder_label(capture::CaptureKind kind);

}  // namespace settings
