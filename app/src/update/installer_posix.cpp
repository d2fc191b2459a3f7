#include "app/src/update/installer.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "app/src/update/crypto.h"
#include "base/diag.h"
#include "base/file.h"
#include "base/random.h"
#include "base/unique_fd.h"
#include "platform/host_words.h"
#include "platform/win32/known_folders.h"

namespace update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNameCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kFolderNameTries = 100;
constexpr size_t kReadBuffer = 65536;
constexpr std::string_view kIntegrityFailure = "downloaded update failed integrity verification";

base::Error system_error(std::string_view what, const fs::path& path, int error) {
  return base::Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(error)));
}

base::Result<std::string> random_folder_name() {
  std::string name = "release-";
  while (name.size() < 14) {
    auto bytes = TRY(base::random_bytes(16));
    for (uint8_t b : bytes) {
      // 248 is the largest multiple of 62 below 256: rejecting the rest keeps the draw even.
      if (b >= 248 || name.size() == 14) continue;
      name.push_back(kNameCharacters[b % kNameCharacters.size()]);
    }
  }
  return name;
}

// The release folder in use, for the signal handler: it may only make system calls, so the
// paths are kept as plain text. Main thread only, like the rest.
char g_signal_folder[PATH_MAX];
char g_signal_installer[PATH_MAX];
volatile sig_atomic_t g_signal_armed = 0;

void arm_signal_cleanup(const fs::path& folder) {
  const std::string installer = (folder / kInstallerName).string();
  if (installer.size() >= sizeof g_signal_installer) return;
  g_signal_armed = 0;
  std::memcpy(g_signal_folder, folder.c_str(), folder.string().size() + 1);
  std::memcpy(g_signal_installer, installer.c_str(), installer.size() + 1);
  g_signal_armed = 1;
}

void on_ending_signal(int) {
  if (g_signal_armed) {
    ::unlink(g_signal_installer);
    ::rmdir(g_signal_folder);
  }
  // The updater ends with exit code 0 on every path, an ending signal's included.
  ::_exit(0);
}

}  // namespace

void remove_release_folder_on_signals() {
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction action {};
    action.sa_handler = &on_ending_signal;
    sigemptyset(&action.sa_mask);
    for (int other : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&action.sa_mask, other);
    ::sigaction(number, &action, nullptr);
  }
}

base::Result<void> verify_installer_on_disk(const fs::path& path, uint64_t size, std::string_view sha256) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::fail(system_error("cannot open", path, errno));
  return verify_installer(fd.get(), path, size, sha256);
}

base::Result<void> verify_installer(int fd, const fs::path& path, uint64_t size, std::string_view sha256) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return base::fail(system_error("cannot inspect", path, errno));
  if (!S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) != size)
    return base::fail(std::string(kIntegrityFailure));
  Sha256 digest = TRY(Sha256::create());
  std::vector<uint8_t> buffer(kReadBuffer);
  uint64_t total = 0;
  while (true) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(system_error("cannot read", path, errno));
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    TRY(digest.update(std::span(buffer.data(), static_cast<size_t>(n))));
  }
  if (total != size || TRY(digest.finish_hex()) != sha256) return base::fail(std::string(kIntegrityFailure));
  return {};
}

base::Result<ReleaseFolder> ReleaseFolder::create(const fs::path& parent) {
  for (int attempt = 0; attempt < kFolderNameTries; ++attempt) {
    fs::path path = parent / TRY(random_folder_name());
    if (::mkdir(path.c_str(), 0700) == 0) {
      arm_signal_cleanup(path);
      return ReleaseFolder(path);
    }
    if (errno != EEXIST) return base::fail(system_error("cannot create release folder", path, errno));
  }
  return base::fail(fmt::format("cannot create release folder in {}: every name tried exists", parent.string()));
}

ReleaseFolder::ReleaseFolder(ReleaseFolder&& other) noexcept : path_(std::move(other.path_)), kept_(other.kept_) {
  other.kept_ = true;
}

void ReleaseFolder::keep() {
  kept_ = true;
  g_signal_armed = 0;
}

ReleaseFolder::~ReleaseFolder() {
  if (kept_ || path_.empty()) return;
  g_signal_armed = 0;
  std::error_code error;
  fs::remove_all(path_, error);
  if (error) base::diagf("update check: cannot remove {}: {}", path_.string(), error.message());
}

base::Result<void> download_and_launch(const UpdateOffer& offer, HttpsClient& client, const ElevatedStart& start,
                                       RequestDeadline deadline) {
  const UpdateManifest& manifest = offer.manifest;
  auto app_data = win32::local_app_data();
  if (!app_data) return base::fail("LOCALAPPDATA unavailable");
  fs::path updates = *app_data / "Tovra/updates";
  TRY(base::create_folders(updates));
  ReleaseFolder release = TRY(ReleaseFolder::create(updates));

  // Owner-only and new: nobody else can swap or change the bytes between the checks and the
  // start.
  fs::path installer = release.path() / kInstallerName;
  base::UniqueFd file(::open(installer.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return base::fail(system_error("cannot create", installer, errno));

  uint64_t total = 0;
  Sha256 digest = TRY(Sha256::create());
  TRY(client.get(offer.url, [&](std::span<const uint8_t> bytes) -> base::Result<BodyFlow> {
    total += bytes.size();
    if (total > manifest.size) return base::fail("package exceeds signed size");
    TRY(base::write_whole(bytes, [&](std::span<const uint8_t> rest) { return ::write(file.get(), rest.data(), rest.size()); }));
    TRY(digest.update(bytes));
    return BodyFlow::Continue;
  }, deadline));
  if (total != manifest.size || TRY(digest.finish_hex()) != manifest.sha256)
    return base::fail(std::string(kIntegrityFailure));
  if (::fsync(file.get()) != 0) return base::fail(system_error("cannot flush", installer, errno));
  if (::close(file.release()) != 0) return base::fail(system_error("cannot close", installer, errno));

  // Checked and started through one descriptor: a file renamed over the name in between is
  // neither. Not closed on exec, so that the started program can open it by that name too.
  base::UniqueFd verified(::open(installer.c_str(), O_RDONLY | O_NOFOLLOW));
  if (!verified) return base::fail(system_error("cannot open", installer, errno));
  TRY(verify_installer(verified.get(), installer, manifest.size, manifest.sha256));
  if (start(fmt::format("/proc/self/fd/{}", verified.get())) <= 32)
    return base::fail(std::string(host_words::kInstallerNotStarted));
  release.keep();
  return {};
}

}  // namespace update
