// The installer step on Windows. The file is created new with read, write and delete sharing;
// once written and flushed it is opened again with read sharing only, checked through that
// handle and started while the handle is held: nobody can write, replace, rename or delete it
// between the check and the start, and the installer can still read it.
#include "app/src/update/installer.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <atomic>
#include <vector>

#include "app/src/update/crypto.h"
#include "base/diag.h"
#include "base/file.h"
#include "base/random.h"
#include "platform/host_words.h"
#include "platform/win32/error_text.h"
#include "platform/win32/known_folders.h"

namespace update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNameCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kFolderNameTries = 100;
constexpr DWORD kReadBuffer = 65536;
constexpr std::string_view kIntegrityFailure = "downloaded update failed integrity verification";

base::Error system_error(std::string_view what, const fs::path& path, DWORD error) {
  return base::Error(fmt::format("{} {}: {}", what, path.string(), win32::error_text(error)));
}

struct CloseHandle {
  void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, CloseHandle>;

UniqueHandle owned(HANDLE handle) { return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle); }

// A C runtime descriptor that owns its handle, closed when it goes.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::_close(fd);
  }
};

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

// Opens the file for reading with read sharing only, refusing a link or other reparse point.
base::Result<void> open_held(const fs::path& path, Descriptor& out) {
  UniqueHandle handle = owned(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return base::fail(system_error("cannot open", path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info))
    return base::fail(system_error("cannot inspect", path, ::GetLastError()));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return base::fail(std::string(kIntegrityFailure));
  out.fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_RDONLY | _O_BINARY);
  if (out.fd < 0) return base::fail(system_error("cannot open", path, ERROR_TOO_MANY_OPEN_FILES));
  handle.release();
  return {};
}

// The release folder in use, for the console's end handler, which runs on a thread of its own.
wchar_t g_end_folder[MAX_PATH];
wchar_t g_end_installer[MAX_PATH];
std::atomic<bool> g_end_armed{false};

void arm_end_cleanup(const fs::path& folder) {
  const std::wstring installer = (folder / kInstallerName).wstring();
  g_end_armed = false;
  if (installer.size() >= MAX_PATH) return;
  const std::wstring folder_text = folder.wstring();
  std::copy(folder_text.c_str(), folder_text.c_str() + folder_text.size() + 1, g_end_folder);
  std::copy(installer.c_str(), installer.c_str() + installer.size() + 1, g_end_installer);
  g_end_armed = true;
}

BOOL WINAPI on_console_end(DWORD) {
  if (g_end_armed) {
    ::DeleteFileW(g_end_installer);
    ::RemoveDirectoryW(g_end_folder);
  }
  // The updater ends with exit code 0 on every path, this one included.
  ::ExitProcess(0);
}

}  // namespace

void remove_release_folder_on_signals() { ::SetConsoleCtrlHandler(&on_console_end, TRUE); }

base::Result<void> verify_installer_on_disk(const fs::path& path, uint64_t size, std::string_view sha256) {
  Descriptor file;
  TRY(open_held(path, file));
  return verify_installer(file.fd, path, size, sha256);
}

base::Result<void> verify_installer(int fd, const fs::path& path, uint64_t size, std::string_view sha256) {
  struct _stati64 info {};
  if (::_fstati64(fd, &info) != 0) return base::fail(system_error("cannot inspect", path, ::GetLastError()));
  if ((info.st_mode & _S_IFMT) != _S_IFREG || static_cast<uint64_t>(info.st_size) != size)
    return base::fail(std::string(kIntegrityFailure));
  if (::_lseeki64(fd, 0, SEEK_SET) != 0) return base::fail(system_error("cannot read", path, ::GetLastError()));
  Sha256 digest = TRY(Sha256::create());
  std::vector<uint8_t> buffer(kReadBuffer);
  uint64_t total = 0;
  while (true) {
    int n = ::_read(fd, buffer.data(), kReadBuffer);
    if (n < 0) return base::fail(system_error("cannot read", path, ::GetLastError()));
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
    // The folder takes the access list of the user's own local application data.
    if (::CreateDirectoryW(path.c_str(), nullptr)) {
      arm_end_cleanup(path);
      return ReleaseFolder(path);
    }
    DWORD error = ::GetLastError();
    if (error != ERROR_ALREADY_EXISTS) return base::fail(system_error("cannot create release folder", path, error));
  }
  return base::fail(fmt::format("cannot create release folder in {}: every name tried exists", parent.string()));
}

ReleaseFolder::ReleaseFolder(ReleaseFolder&& other) noexcept : path_(std::move(other.path_)), kept_(other.kept_) {
  other.kept_ = true;
}

void ReleaseFolder::keep() {
  kept_ = true;
  g_end_armed = false;
}

ReleaseFolder::~ReleaseFolder() {
  if (kept_ || path_.empty()) return;
  g_end_armed = false;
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

  fs::path installer = release.path() / kInstallerName;
  UniqueHandle file = owned(::CreateFileW(installer.c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return base::fail(system_error("cannot create", installer, ::GetLastError()));

  uint64_t total = 0;
  Sha256 digest = TRY(Sha256::create());
  TRY(client.get(offer.url, [&](std::span<const uint8_t> bytes) -> base::Result<BodyFlow> {
    total += bytes.size();
    if (total > manifest.size) return base::fail("package exceeds signed size");
    for (std::span<const uint8_t> rest = bytes; !rest.empty();) {
      DWORD written = 0;
      if (!::WriteFile(file.get(), rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) || written == 0)
        return base::fail(system_error("cannot write", installer, ::GetLastError()));
      rest = rest.subspan(written);
    }
    TRY(digest.update(bytes));
    return BodyFlow::Continue;
  }, deadline));
  if (total != manifest.size || TRY(digest.finish_hex()) != manifest.sha256)
    return base::fail(std::string(kIntegrityFailure));
  if (!::FlushFileBuffers(file.get())) return base::fail(system_error("cannot flush", installer, ::GetLastError()));
  if (!::CloseHandle(file.release())) return base::fail(system_error("cannot close", installer, ::GetLastError()));

  // Checked once more and started under one handle that lets nobody else write, rename or
  // delete the file.
  Descriptor verified;
  TRY(open_held(installer, verified));
  TRY(verify_installer(verified.fd, installer, manifest.size, manifest.sha256));
  if (start(installer) <= 32) return base::fail(std::string(host_words::kInstallerNotStarted));
  release.keep();
  return {};
}

}  // namespace update
