// The user's preferences and their file "Tovra/studio.json" in the local application data folder.
//
// UI thread only. The file is read once at start-up (`load_preferences`) and written through
// `Preferences::save`, which replaces it whole: a temporary file beside it is written, flushed
// and renamed over it, so a reader (or a machine that lost power) finds the old file or the
// complete new one, never a mix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace settings {

// Where the overlay window sits; written by name in the file.
enum class Layout : uint8_t { Bubble = 0, Left = 1, Right = 2, Top = 3, Bottom = 4 };

// The variant's name as the file writes it ("Bubble", ...).
std::string_view layout_name(Layout layout);

// Where and how the overlay window sits (the overlay tick interprets it).
struct Placement {
  Layout layout = Layout::Bubble;
  // Fraction of the work area; 0.14..0.48 after a load.
  float size = 0.24f;
  // Position within the work area's free space, 0..1.
  float x = 0.0f;
  float y = 1.0f;
  // Index into the overlay aspect table ("1:1", "4:3", "16:9", "9:16"); at most 3 after a load.
  uint64_t ratio = 0;

  bool operator==(const Placement&) const = default;
};

inline constexpr uint32_t kPreferencesVersion = 2;
inline constexpr float kMinOverlaySize = 0.14f;
inline constexpr float kMaxOverlaySize = 0.48f;
inline constexpr uint64_t kMaxRatio = 3;

// Fields in the order the file writes them. A default-constructed record is the fresh one.
struct Preferences {
  uint32_t version = kPreferencesVersion;
  Placement placement;
  bool overlay = true;
  bool microphone = false;
  bool playback = false;
  bool motion = true;
  bool launched_once = false;

  bool operator==(const Preferences&) const = default;

  // Writes the record to `preferences_path()` through a temporary file and a rename.
  [[nodiscard]] base::Result<void> save() const;
};

// The local application data folder (win32::local_app_data: LOCALAPPDATA, else the XDG data
// folder) + "Tovra/studio.json"; "user preferences folder unavailable" when there is none.
[[nodiscard]] base::Result<std::filesystem::path> preferences_path();

// Clamps size to [0.14, 0.48], x and y to [0, 1] and ratio to at most 3.
void clamp_placement(Placement& placement);

struct LoadedPreferences {
  Preferences preferences;
  // The file had not recorded a launch yet; the load has already tried to record it.
  bool first_launch = false;
};

// The start-up load: never fails, every problem falls back to defaults. On a first launch it
// saves the marker, printing "could not remember initial launch: {}" when that fails.
LoadedPreferences load_preferences();

// The pieces of the load and save, exposed for tests and the fuzz target.

// The file's bytes as a record, or none when the reader refuses them. Fields the file lacks
// take their missing-key values (version 0, the rest as a fresh record).
std::optional<Preferences> parse_preferences(std::string_view bytes);
// The exact bytes `save` writes for `preferences`.
std::string serialize_preferences(const Preferences& preferences);
// The legacy "preferences.txt": a fresh record whose motion is off when a line reads exactly
// "motion=false".
Preferences legacy_preferences(std::string_view text);
// Whether `bytes` are JSON whose top level is an object without the key "launched_once" (a
// file written before the key existed belongs to a user who has launched before).
bool predates_launch_marker(std::string_view bytes);

}  // namespace settings
