#include "platform/win32/companion.h"

#include <unistd.h>

#include "base/env.h"

// The install's folders relative to its prefix; an install of another layout passes its own.
#ifndef TOVRA_INSTALL_BINDIR
#define TOVRA_INSTALL_BINDIR "bin"
#define TOVRA_INSTALL_LIBEXECDIR "libexec"
#define TOVRA_INSTALL_LIBDIR "lib"
#endif

namespace win32 {
namespace {

namespace fs = std::filesystem;

// Whether `folder` ends with the relative path `tail`.
bool ends_with(const fs::path& folder, const fs::path& tail) {
  auto f = folder.end();
  auto t = tail.end();
  while (t != tail.begin()) {
    if (f == folder.begin()) return false;
    --f;
    --t;
    if (*f != *t) return false;
  }
  return true;
}

// The prefix a program in `folder` was installed to: the folder above `bin` or above
// `libexec/tovra`.
std::optional<fs::path> install_prefix(fs::path folder) {
  for (const fs::path& tail : {fs::path(TOVRA_INSTALL_BINDIR), fs::path(TOVRA_INSTALL_LIBEXECDIR) / "tovra"}) {
    if (tail.is_relative() && !tail.empty() && ends_with(folder, tail)) {
      for (auto it = tail.begin(); it != tail.end(); ++it) folder = folder.parent_path();
      return folder;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<fs::path> companion_folders(const fs::path& program) {
  std::vector<fs::path> folders;
  if (std::optional<std::string> listed = base::env_var(kCompanionPathVariable)) {
    size_t start = 0;
    while (start <= listed->size()) {
      size_t end = listed->find(':', start);
      if (end == std::string::npos) end = listed->size();
      // Only absolute folders: a relative one would depend on where the program was started.
      if (const fs::path folder = listed->substr(start, end - start); folder.is_absolute()) folders.push_back(folder);
      start = end + 1;
    }
  }
  const fs::path own = program.parent_path();
  folders.push_back(own);
  if (std::optional<fs::path> prefix = install_prefix(own)) {
    folders.push_back(*prefix / TOVRA_INSTALL_LIBEXECDIR / "tovra");
    folders.push_back(*prefix / TOVRA_INSTALL_LIBDIR / "tovra");
  }
  return folders;
}

std::vector<fs::path> own_companion_folders() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return companion_folders(self);
}

std::optional<fs::path> find_companion(std::string_view name, CompanionKind kind) {
  return find_in(own_companion_folders(), name, kind);
}

std::optional<fs::path> find_in(const std::vector<fs::path>& folders, std::string_view name, CompanionKind kind) {
  std::error_code ec;
  for (const fs::path& folder : folders) {
    const fs::path candidate = folder / name;
    if (!fs::is_regular_file(candidate, ec)) continue;
    if (kind == CompanionKind::Program && ::access(candidate.c_str(), X_OK) != 0) continue;
    return candidate;
  }
  return std::nullopt;
}

}  // namespace win32
