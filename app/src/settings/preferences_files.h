// The file calls of a preferences save, behind a seam so that a test can log their order or
// make one of them fail. The system's calls are the default.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "app/src/settings/preferences.h"
#include "base/error.h"

namespace settings {

// Each call answers like its POSIX counterpart: -1 with errno set on failure.
class PreferencesFiles {
 public:
  virtual ~PreferencesFiles() = default;
  // Creates `path` for reading and writing only when no file of that name exists (EEXIST
  // otherwise); the descriptor.
  virtual int create_new(const std::filesystem::path& path) = 0;
  virtual ssize_t write(int fd, const void* data, size_t size) = 0;
  // Flushes the file's data to the disk.
  virtual int flush(int fd) = 0;
  virtual int close(int fd) = 0;
  // Replaces `to` with `from` in one step.
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual int remove(const std::filesystem::path& path) = 0;
  // Flushes the folder's entries, so a rename in it survives a crash.
  virtual int flush_folder(const std::filesystem::path& folder) = 0;
  // ".tmp" and 6 characters drawn uniformly from A-Z, a-z and 0-9; fails when the system's
  // random source does.
  virtual base::Result<std::string> temporary_name() = 0;
};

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
