#include "platform/win32/known_folders.h"

#include "base/env.h"
#include "base/file.h"

namespace win32 {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kEFail = 0x80004005;

}  // namespace

base::Result<fs::path> known_folder_path(KnownFolder folder) {
  auto home_text = base::env_var("HOME");
  if (!home_text || home_text->front() != '/') {
    return base::fail(base::Error::from_platform(kEFail, "the user has no home folder"));
  }
  fs::path home(*home_text);

  fs::path config = home / ".config";
  if (auto xdg = base::env_var("XDG_CONFIG_HOME"); xdg && xdg->front() == '/') config = *xdg;

  std::string_view key = folder == KnownFolder::Pictures ? "XDG_PICTURES_DIR" : "XDG_VIDEOS_DIR";
  // A missing or unreadable file leaves the usual defaults.
  if (auto text = base::read_text_file(config / "user-dirs.dirs")) {
    if (auto path = parse_user_dir(*text, key, home)) return *path;
  }
  return home / (folder == KnownFolder::Pictures ? "Pictures" : "Videos");
}

std::optional<fs::path> local_app_data() {
  if (auto local = base::env_var("LOCALAPPDATA")) return fs::path(*local);
  if (auto xdg = base::env_var("XDG_DATA_HOME"); xdg && xdg->front() == '/') return fs::path(*xdg);
  if (auto home = base::env_var("HOME"); home && home->front() == '/') return fs::path(*home) / ".local" / "share";
  return std::nullopt;
}

}  // namespace win32
