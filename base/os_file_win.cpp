/*
 * Gives the POSIX-style file calls of os_file.h on Windows, partly through the C runtime's _w
 * functions and partly through Win32 calls. Win32 failures are turned into errno values by
 * errno_of, so every call fails with -1 and errno set. Files made with CreateFileW are wrapped
 * into C runtime descriptors, after which read, write, close and _get_osfhandle treat them like
 * any other descriptor. A mode with no group or other bits is carried out as an access list that
 * names only the calling user.
 */
#include "base/os_file.h"

#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include "base/unique_fd.h"

namespace base {

void close_descriptor(int fd) { ::_close(fd); }

namespace os {
namespace {

// The errno that the C runtime gives a failure of this kind.
int errno_of(DWORD code) {
  // Codes not listed here map to EIO. For example, ERROR_SHARING_VIOLATION (a file held open by
  // another process) reads as EACCES.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_CURRENT_DIRECTORY:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    default:
      return EIO;
  }
}

// Must be called before any other Win32 call, which would overwrite GetLastError.
int fail_with_last_error() {
  errno = errno_of(::GetLastError());
  return -1;
}

// For example, 0600 gives 0 and is private; 0644 leaves 044 and is not.
bool private_mode(FileMode mode) { return (mode & 077) == 0; }

// An access list that grants the calling user everything and nobody else anything.
struct OwnerOnlyAcl {
  std::vector<uint8_t> storage;
  ACL* acl() { return reinterpret_cast<ACL*>(storage.data()); }
};

// The first GetTokenInformation call only learns the size the user record needs. A size of zero,
// or a failed second call, gives false.
bool owner_only_acl(OwnerOnlyAcl& out) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> user(size);
  const bool got = size != 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
  ::CloseHandle(token);
  if (!got) return false;
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  // Room for the list header and one allowed entry followed by the user's SID.
  const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
  out.storage.assign(acl_size, 0);
  if (!::InitializeAcl(out.acl(), acl_size, ACL_REVISION)) return false;
  return ::AddAccessAllowedAce(out.acl(), ACL_REVISION, FILE_ALL_ACCESS, sid) != 0;
}

// When no descriptor can be made, nothing else owns the handle, so it is closed here and the
// failure is reported as EMFILE.
int descriptor_of(HANDLE handle, int flags) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) {
    ::CloseHandle(handle);
    errno = EMFILE;
  }
  return fd;
}

}  // namespace

int create_new_file(const std::filesystem::path& path, FileMode mode) {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.bInheritHandle = FALSE;
  // A private file is private from its first byte on, not only after set_mode.
  SECURITY_DESCRIPTOR descriptor{};
  OwnerOnlyAcl acl;
  // SE_DACL_PROTECTED keeps the folder's inherited entries out, so the owner-only list is the
  // whole of the file's access.
  if (private_mode(mode)) {
    if (!owner_only_acl(acl) || !::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor, TRUE, acl.acl(), FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return fail_with_last_error();
    }
    attributes.lpSecurityDescriptor = &descriptor;
  }
  // WRITE_DAC: set_mode may change the access list through this handle.
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail_with_last_error();
  // From here on the descriptor owns the handle, and _close releases both.
  return descriptor_of(handle, _O_RDWR | _O_BINARY);
}

int open_for_reading(const std::filesystem::path& path) {
  // _O_NOINHERIT plays the part of O_CLOEXEC.
  return ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int create_or_truncate(const std::filesystem::path& path) {
  return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

int inspect(int fd, FileInfo& info) {
  struct _stati64 st {};
  if (::_fstati64(fd, &st) != 0) return -1;
  info.regular = (st.st_mode & _S_IFMT) == _S_IFREG;
  info.size = static_cast<uint64_t>(st.st_size);
  return 0;
}

IoSize read(int fd, void* data, size_t size) {
  // _read takes an unsigned count and returns an int, so requests are capped at INT_MAX. A larger
  // size comes back as a short count.
  return ::_read(fd, data, static_cast<unsigned>(std::min<size_t>(size, INT_MAX)));
}

IoSize write(int fd, const void* data, size_t size) {
  return ::_write(fd, data, static_cast<unsigned>(std::min<size_t>(size, INT_MAX)));
}

// `data_only` is ignored, and _commit flushes data and metadata alike.
int flush(int fd, bool) { return ::_commit(fd); }

int close(int fd) { return ::_close(fd); }

int set_mode(int fd, FileMode mode) {
  // _get_osfhandle returns INVALID_HANDLE_VALUE for a descriptor that is not open.
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  DWORD result = ERROR_SUCCESS;
  if (private_mode(mode)) {
    OwnerOnlyAcl acl;
    if (!owner_only_acl(acl)) return fail_with_last_error();
    // PROTECTED drops the entries inherited from the folder, leaving the owner's alone.
    result = ::SetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, acl.acl(), nullptr);
  } else {
    // An empty list that is not protected: the folder's inherited entries alone.
    ACL empty{};
    if (!::InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return fail_with_last_error();
    result = ::SetSecurityInfo(handle, SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               &empty, nullptr);
  }
  if (result != ERROR_SUCCESS) {
    // SetSecurityInfo returns its error code instead of setting the last error, so the code is
    // mapped directly.
    errno = errno_of(result);
    return -1;
  }
  return 0;
}

int rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail_with_last_error();
  }
  return 0;
}

int rename_keeping(const std::filesystem::path& from, const std::filesystem::path& to, bool& moved) {
  // Without MOVEFILE_REPLACE_EXISTING, an existing `to` fails the move (EEXIST). No link is ever
  // made, so `moved` is true exactly when the call succeeds.
  moved = ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
  return moved ? 0 : fail_with_last_error();
}

int remove(const std::filesystem::path& path) { return ::_wunlink(path.c_str()); }

int check_writable_folder(const std::filesystem::path& folder) {
  // Access lists decide on Windows, and only a create shows what they allow: a file is made
  // and removed again.
  wchar_t name[MAX_PATH] = {};
  // With a unique number of 0, GetTempFileNameW creates the file itself under a fresh "tov" name.
  // That create is the test; the file is then deleted.
  if (::GetTempFileNameW(folder.c_str(), L"tov", 0, name) == 0) return fail_with_last_error();
  ::DeleteFileW(name);
  return 0;
}

int flush_folder(const std::filesystem::path&) { return 0; }

}  // namespace os
}  // namespace base
