#include "platform/win32/temp_path.h"

#include <cerrno>
#include <cstring>
#include <optional>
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

// "tovra-{uid}" under `base`, made with mode 0700 when missing and checked to be private.
base::Result<std::filesystem::path> own_folder_in(const std::filesystem::path& base) {
  std::filesystem::path folder = base / ("tovra-" + std::to_string(::getuid()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return base::fail(base::Error(std::strerror(errno)).context("create " + folder.string()));
  // Someone else may have made the name first in a shared folder: use it only if it is ours.
  if (!is_private_folder(folder)) return base::fail(folder.string() + " is not a private folder of this user");
  return folder;
}

std::optional<std::filesystem::path> private_runtime_folder() {
  if (auto runtime = base::env_var("XDG_RUNTIME_DIR")) {
    std::filesystem::path folder(*runtime);
    if (folder.is_absolute() && is_private_folder(folder)) return folder;
  }
  return std::nullopt;
}

std::filesystem::path temporary_base() {
  if (auto tmp = base::env_var("TMPDIR"); tmp && std::filesystem::path(*tmp).is_absolute()) return *tmp;
  return "/tmp";
}

}  // namespace

base::Result<std::filesystem::path> temp_path() {
  if (auto runtime = private_runtime_folder()) return *runtime;
  return own_folder_in(temporary_base());
}

bool offer_private_temp_folders(const std::function<bool(const std::filesystem::path&)>& use,
                                std::vector<std::string>& passed_over) {
  if (auto runtime = private_runtime_folder(); runtime && use(*runtime)) return true;
  std::vector<std::filesystem::path> bases{temporary_base()};
  for (const char* more : {"/tmp", "/dev/shm"}) {
    if (bases.front() != more) bases.emplace_back(more);
  }
  for (const std::filesystem::path& base : bases) {
    auto folder = own_folder_in(base);
    if (!folder) {
      passed_over.push_back(folder.error().chain());
      continue;
    }
    if (use(*folder)) return true;
  }
  return false;
}

}  // namespace win32
