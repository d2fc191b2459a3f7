// A named mutex of the user's session (CreateMutexW with a "Local\" name): the first process
// that creates the name owns it until it ends; a later one learns that it already exists and
// which process holds it.
//
// On Linux: an exclusive lock (flock) on a file of that name in the user's temporary folder
// (temp_path.h), holding the owner's process id; in the next private folder when that one
// cannot take the file (a runtime folder mounted read-only). The owner removes the file when
// it lets go. The lock goes with the process, however it
// ends, so a crash leaves no stale owner. TOVRA_SHARED_NAMESPACE, when set, puts the name in
// a namespace of its own, as it does for shared textures: runs that must not meet (parallel
// tests) do not see each other; on Windows too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace win32 {

class InstanceMutex {
 public:
  // Creates or opens the mutex `name`; owned by this process unless `already_exists()`. Fails
  // only when no private folder can hold it.
  [[nodiscard]] static base::Result<InstanceMutex> create(std::string_view name);

  // Another process owns the name.
  bool already_exists() const { return !held_; }
  // That process, when it could be read (never on Windows, whose mutexes do not tell).
  std::optional<uint32_t> owner() const { return owner_; }

 private:
  // The mutex as a lock file (Linux).
  [[nodiscard]] static base::Result<InstanceMutex> open_at(const std::filesystem::path& path);

  // What keeps the name owned, let go when the last copy goes: the locked file (an owner
  // removes it before it unlocks, so an ended instance leaves nothing; one that opened the file
  // just before checks after locking that the name is still its file), or the mutex's handle.
  std::shared_ptr<void> held_;
  std::optional<uint32_t> owner_;
};

}  // namespace win32
