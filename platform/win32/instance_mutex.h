// A named mutex of the user's session (CreateMutexW with a "Local\" name): the first process
// that creates the name owns it until it ends; a later one learns that it already exists and
// which process holds it.
//
// On Linux: an exclusive lock (flock) on a file of that name in the user's temporary folder
// (temp_path.h), holding the owner's process id. The lock goes with the process, however it
// ends, so a crash leaves no stale owner. TOVRA_SHARED_NAMESPACE, when set, puts the name in
// a namespace of its own, as it does for shared textures: runs that must not meet (parallel
// tests) do not see each other; on Windows too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace win32 {

class InstanceMutex {
 public:
  // Creates or opens the mutex `name`; owned by this process unless `already_exists()`.
  [[nodiscard]] static base::Result<InstanceMutex> create(std::string_view name);

  // Another process owns the name.
  bool already_exists() const { return !held_; }
  // That process, when it could be read (never on Windows, whose mutexes do not tell).
  std::optional<uint32_t> owner() const { return owner_; }

 private:
  // What keeps the name owned (a locked file, a mutex handle); released when the last copy goes.
  std::shared_ptr<void> held_;
  std::optional<uint32_t> owner_;
};

}  // namespace win32
