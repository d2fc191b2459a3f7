// Files written so that a reader sees the old content or the new, never a part.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// What to do when the target already exists.
enum class Existing {
  Replace,
  // Put the new file in place only when no file of that name exists, also one that appeared
  // while the temporary file was written; otherwise fail with the system's "File exists".
  Keep,
};

// Replaces `path` with `data`: a temporary file in the same folder is written, flushed to
// disk and renamed over the target, then the folder is flushed. On failure no temporary file
// is left and the old file is untouched. The new file gets `mode` (0600 keeps it to its owner).
[[nodiscard]] Result<void> replace_file_atomically(const std::filesystem::path& path, std::span<const uint8_t> data,
                                                   mode_t mode = 0644, Existing existing = Existing::Replace);
[[nodiscard]] Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view data,
                                                   mode_t mode = 0644, Existing existing = Existing::Replace);

// Writes every byte of `data` through `write`, a call shaped like write(2) that is given the
// bytes still to go, repeating interrupted and short writes. A write that takes no bytes fails
// with "failed to write whole buffer", a failed one with the system's text.
[[nodiscard]] Result<void> write_whole(std::span<const uint8_t> data,
                                       const std::function<ssize_t(std::span<const uint8_t>)>& write);

[[nodiscard]] Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path);
[[nodiscard]] Result<std::string> read_text_file(const std::filesystem::path& path);

// Creates the folder and its missing parents.
[[nodiscard]] Result<void> create_folders(const std::filesystem::path& path);

}  // namespace base
