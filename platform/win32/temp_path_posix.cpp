#include "platform/win32/temp_path.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "base/env.h"

namespace win32 {

namespace {

// A folder (not a link to one) owned by this user that no other user can enter or list.
bool is_private_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

base::Result<std::filesystem::path> temp_path() {
  if (auto runtime = base::env_var("XDG_RUNTIME_DIR")) {
    std::filesystem::path folder(*runtime);
    if (folder.is_absolute() && is_private_folder(folder)) return folder;
  }
  std::filesystem::path base("/tmp");
  if (auto tmp = base::env_var("TMPDIR"); tmp && std::filesystem::path(*tmp).is_absolute()) base = *tmp;
  std::filesystem::path folder = base / ("tovra-" + std::to_string(::getuid()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return base::fail(base::Error(std::strerror(errno)).context("create " + folder.string()));
  // Someone else may have made the name first in a shared folder: use it only if it is ours.
  if (!is_private_folder(folder)) return base::fail(folder.string() + " is not a private folder of this user");
  return folder;
}

}  // namespace win32
