/*
 * Asks the shell for known folders through SHGetKnownFolderPath, turning a failed HRESULT into a
 * platform error. local_app_data prefers the LOCALAPPDATA variable, widened from UTF-8, and turns
 * a shell failure into none.
 */
#include "platform/win32/known_folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "base/env.h"
#include "base/utf16.h"
#include "platform/win32/error_text.h"

namespace win32 {

namespace fs = std::filesystem;

namespace {

base::Result<fs::path> shell_folder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(hr)) {
    ::CoTaskMemFree(path);
    const auto code = static_cast<uint32_t>(hr);
    return base::fail(base::Error::from_platform(code, error_text(code)));
  }
  // Copied before the buffer is freed.
  fs::path out(path);
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace

base::Result<fs::path> known_folder_path(KnownFolder folder) {
  return shell_folder(folder == KnownFolder::Pictures ? FOLDERID_Pictures : FOLDERID_Videos);
}

std::optional<fs::path> local_app_data() {
  if (auto local = base::env_var("LOCALAPPDATA")) return fs::path(base::to_wide(*local));
  auto folder = shell_folder(FOLDERID_LocalAppData);
  if (!folder) return std::nullopt;
  return *folder;
}

}  // namespace win32
