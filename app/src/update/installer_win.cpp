// The installer step's system calls on Windows. The file is created new with read, write and
// delete sharing; once written and flushed it is opened again with read sharing only, checked
// through that handle and started while the handle is held: nobody can write, replace, rename
// or delete it between the check and the start, and the installer can still read it.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <utility>

#include "app/src/update/installer.h"
#include "app/src/update/installer_os.h"
#include "platform/win32/error_text.h"

namespace update {

namespace fs = std::filesystem;

namespace {

base::Error system_error(std::string_view what, const fs::path& path, DWORD error) {
  return base::Error(fmt::format("{} {}: {}", what, path.string(), win32::error_text(error)));
}

struct CloseHandle {
  void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, CloseHandle>;

UniqueHandle owned(HANDLE handle) { return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle); }

HANDLE as_handle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// The release folder in use, for the console's end handler, which runs on a thread of its own.
wchar_t g_end_folder[MAX_PATH];
wchar_t g_end_installer[MAX_PATH];
std::atomic<bool> g_end_armed{false};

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

namespace installer_os {

base::Result<FolderMade> create_private_folder(const fs::path& path) {
  // The folder takes the access list of the user's own local application data.
  if (::CreateDirectoryW(path.c_str(), nullptr)) return FolderMade::Made;
  DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS) return FolderMade::NameTaken;
  return base::fail(system_error("cannot create release folder", path, error));
}

void arm_end_cleanup(const fs::path& folder) {
  const std::wstring installer = (folder / kInstallerName).wstring();
  g_end_armed = false;
  if (installer.size() >= MAX_PATH) return;
  const std::wstring folder_text = folder.wstring();
  std::copy(folder_text.c_str(), folder_text.c_str() + folder_text.size() + 1, g_end_folder);
  std::copy(installer.c_str(), installer.c_str() + installer.size() + 1, g_end_installer);
  g_end_armed = true;
}

void disarm_end_cleanup() { g_end_armed = false; }

base::Result<NewFile> NewFile::create(const fs::path& path) {
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return base::fail(system_error("cannot create", path, ::GetLastError()));
  return NewFile(path, reinterpret_cast<intptr_t>(handle));
}

NewFile::~NewFile() {
  if (handle_ != -1) ::CloseHandle(as_handle(handle_));
}

base::Result<void> NewFile::write(std::span<const uint8_t> bytes) {
  for (std::span<const uint8_t> rest = bytes; !rest.empty();) {
    DWORD written = 0;
    if (!::WriteFile(as_handle(handle_), rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) ||
        written == 0)
      return base::fail(system_error("cannot write", path_, ::GetLastError()));
    rest = rest.subspan(written);
  }
  return {};
}

base::Result<void> NewFile::flush_and_close() {
  if (!::FlushFileBuffers(as_handle(handle_))) return base::fail(system_error("cannot flush", path_, ::GetLastError()));
  if (!::CloseHandle(as_handle(std::exchange(handle_, -1))))
    return base::fail(system_error("cannot close", path_, ::GetLastError()));
  return {};
}

// Read sharing only, a link or other reparse point refused, whatever the hold is for.
base::Result<HeldFile> HeldFile::open(const fs::path& path, Hold) {
  UniqueHandle handle = owned(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return base::fail(system_error("cannot open", path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info))
    return base::fail(system_error("cannot inspect", path, ::GetLastError()));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return base::fail(std::string(kIntegrityFailure));
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_RDONLY | _O_BINARY);
  if (fd < 0) return base::fail(system_error("cannot open", path, ERROR_TOO_MANY_OPEN_FILES));
  handle.release();
  return HeldFile(fd);
}

HeldFile::~HeldFile() {
  if (fd_ >= 0) ::_close(fd_);
}

// The installer is started by its full path while the handle is held.
fs::path HeldFile::start_name(const fs::path& path) const { return path; }

base::Result<FileFacts> inspect(int fd, const fs::path& path) {
  struct _stati64 info {};
  if (::_fstati64(fd, &info) != 0) return base::fail(system_error("cannot inspect", path, ::GetLastError()));
  return FileFacts{(info.st_mode & _S_IFMT) == _S_IFREG, static_cast<uint64_t>(info.st_size)};
}

base::Result<size_t> read_piece(int fd, const fs::path& path, std::span<uint8_t> buffer, uint64_t offset) {
  // The pieces come in order: the first read starts from the file's start, the rest follow on.
  if (offset == 0 && ::_lseeki64(fd, 0, SEEK_SET) != 0)
    return base::fail(system_error("cannot read", path, ::GetLastError()));
  int n = ::_read(fd, buffer.data(), static_cast<unsigned>(buffer.size()));
  if (n < 0) return base::fail(system_error("cannot read", path, ::GetLastError()));
  return static_cast<size_t>(n);
}

}  // namespace installer_os

}  // namespace update
