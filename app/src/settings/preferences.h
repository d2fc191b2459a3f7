// The user's preferences and their file "Tovra/studio.json" in the local application data folder.
//
// UI thread only. The file is read once at start-up (`load_preferences`) and written through
// `Preferences::save`, which replaces it whole: a temporary file beside it is written, flushed
// and renamed over it, so a reader (or a machine that lost power) finds the old file or the
// complete new one, never a mix. A "studio.json" that is a symbolic link stays one: the file
// it points at is read and replaced.
//
// What the user wrote is never lost to a file the reader cannot take: a value one field cannot
// take costs that field alone, and a file that cannot be read at all is moved aside
// ("studio.json.unreadable-{time}", the newest few kept) before anything is saved.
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
  // What the island's notice says about the file once (the standard error stream has had the
  // whole story): it could not be read and was kept aside, or the settings will not be saved.
  std::optional<std::string> notice;
  // Why no save may touch the file this run: it could not be read and could not be moved
  // aside either. None: saves go ahead.
  std::optional<std::string> saves_withheld;
};

// Files that could not be read are kept under their name and this with the time (UTC) they
// were moved aside: "studio.json.unreadable-20250131T235959Z"; the newest kKeptUnreadable stay.
inline constexpr std::string_view kUnreadableInfix = ".unreadable-";
inline constexpr size_t kKeptUnreadable = 3;

// The start-up load: never fails, every problem falls back to defaults. A file that cannot be
// read is moved aside and reported; a data folder that cannot be written is reported and the
// settings live in memory. On a first launch it saves the marker, printing "could not remember
// initial launch: {}" when that fails.
LoadedPreferences load_preferences();

// The pieces of the load and save, exposed for tests and the fuzz target.

// The file's bytes as a record, or none when they hold no JSON object or array even read
// leniently (UTF-8 with or without a byte order mark or UTF-16; comments, trailing commas,
// NaN and Infinity, invalid bytes in strings, and text after the object are all taken).
// Fields the file lacks take their missing-key values (version 0, the rest as a fresh record);
// a field whose value it cannot take, the fresh record's (a version, the current one; the
// launch marker, true).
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
