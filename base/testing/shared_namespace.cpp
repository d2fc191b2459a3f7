/*
 * Builds namespace names nested inside the one the environment gives, and clears one namespace's
 * shared textures by unlinking the matching entries of /dev/shm.
 */
#include "base/testing/shared_namespace.h"

#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "base/env.h"

namespace base::testing {

std::string nested_shared_namespace(std::string_view stem) {
  const std::optional<std::string> outer = base::env_var(kSharedNamespaceVariable);
  return outer ? *outer + "-" + std::string(stem) : std::string(stem);
}

size_t remove_shared_textures(std::string_view space) {
  // The trailing dot keeps namespace "a" from also matching the files of "a-b" or "ab".
  const std::string prefix = "tovra." + std::to_string(::geteuid()) + "." + std::string(space) + ".";
  size_t removed = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
    const std::string name = entry.path().filename().string();
    // shm_unlink wants the name with a leading slash; only the unlinks that succeed are counted.
    if (name.starts_with(prefix) && ::shm_unlink(("/" + name).c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace base::testing
