// The installer download: a fresh owner-only release folder under the local application data
// folder, the body streamed into "Tovra-Setup.exe" while its size and SHA-256 are checked, the
// file checked once more from disk through a descriptor that stays open, and the elevated start
// of that very descriptor, so that a file put in its place after the check is not what starts.
// On Windows the descriptor lets nobody else write, replace or delete the file while it is held,
// and the start names the file by its path (installer_win.cpp).
// Every failure after the release folder exists removes it, and so does an ending signal
// (remove_release_folder_on_signals; on Windows the console's end events).
//
// Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "app/src/update/document.h"
#include "app/src/update/https_client.h"
#include "base/error.h"

namespace update {

inline constexpr std::string_view kInstallerName = "Tovra-Setup.exe";

// Starts the file elevated with the verb "runas" (ShellExecuteW); a result of 32 or less is a
// failure. `installer` names the verified file through the updater's open descriptor
// ("/proc/self/fd/N"), which the started program inherits; on Windows, its full path.
using ElevatedStart = std::function<intptr_t(const std::filesystem::path& installer)>;

// A new folder "release-" plus six random letters or digits, created owner-only (0700; on
// Windows with the access list of the user's local application data), removed with its content when it goes unless kept.
class ReleaseFolder {
 public:
  [[nodiscard]] static base::Result<ReleaseFolder> create(const std::filesystem::path& parent);
  ReleaseFolder(ReleaseFolder&& other) noexcept;
  ReleaseFolder& operator=(ReleaseFolder&&) = delete;
  ~ReleaseFolder();

  const std::filesystem::path& path() const { return path_; }
  void keep();

 private:
  explicit ReleaseFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  bool kept_ = false;
};

// The open file must be a regular file of `size` bytes whose SHA-256 is `sha256` (lower-case
// hexadecimal); else "downloaded update failed integrity verification". Read from its start;
// `path` names it in errors.
[[nodiscard]] base::Result<void> verify_installer(int fd, const std::filesystem::path& path, uint64_t size,
                                                  std::string_view sha256);
// The same for the file as it is on disk now (a link is refused).
[[nodiscard]] base::Result<void> verify_installer_on_disk(const std::filesystem::path& path, uint64_t size,
                                                          std::string_view sha256);

// Makes SIGTERM, SIGINT and SIGHUP remove the release folder in use (its installer file and
// the folder) and end the process with exit code 0, as every other end of the updater.
void remove_release_folder_on_signals();

// Downloads the offered installer with `client` within `deadline` (none when zero) and starts
// it. Returns once it has started.
[[nodiscard]] base::Result<void> download_and_launch(const UpdateOffer& offer, HttpsClient& client,
                                                     const ElevatedStart& start,
                                                     RequestDeadline deadline = RequestDeadline::zero());

}  // namespace update
