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
// tests) do not see each other.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace win32 {

class InstanceMutex {
 public:
  // Creates or opens the mutex `name`; owned by this process unless `already_exists()`. Fails
  // only when no private folder can hold it.
  [[nodiscard]] static base::Result<InstanceMutex> create(std::string_view name);

  InstanceMutex() = default;
  InstanceMutex(InstanceMutex&&) noexcept = default;
  InstanceMutex& operator=(InstanceMutex&&) noexcept;
  // An owner removes the file before it lets the lock go, so an ended instance leaves nothing;
  // one that opened the file just before checks after locking that the name is still its file.
  ~InstanceMutex();

  // Another process owns the name.
  bool already_exists() const { return !fd_; }
  // That process, when it could be read.
  std::optional<pid_t> owner() const { return owner_; }

 private:
  [[nodiscard]] static base::Result<InstanceMutex> open_at(const std::filesystem::path& path);

  void release();

  base::UniqueFd fd_;
  std::filesystem::path path_;
  std::optional<pid_t> owner_;
};

}  // namespace win32
