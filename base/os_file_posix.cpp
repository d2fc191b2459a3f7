#include "base/os_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/unique_fd.h"

namespace base {

void close_descriptor(int fd) { ::close(fd); }

namespace os {

int create_new_file(const std::filesystem::path& path, FileMode mode) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
}

int open_for_reading(const std::filesystem::path& path) {
  // Non-blocking, so that opening a pipe with no writer does not wait for one.
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

int create_or_truncate(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

int inspect(int fd, FileInfo& info) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  info.regular = S_ISREG(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  return 0;
}

IoSize read(int fd, void* data, size_t size) { return ::read(fd, data, size); }

IoSize write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }

int flush(int fd, bool data_only) { return data_only ? ::fdatasync(fd) : ::fsync(fd); }

int close(int fd) { return ::close(fd); }

int set_mode(int fd, FileMode mode) { return ::fchmod(fd, static_cast<mode_t>(mode)); }

int rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str());
}

int rename_keeping(const std::filesystem::path& from, const std::filesystem::path& to, bool& moved) {
  // The rename flag does it in one step; file systems without it get a hard link, which fails
  // the same way on an existing name and leaves the temporary name to remove.
  moved = false;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    moved = true;
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return -1;
  return ::link(from.c_str(), to.c_str());
}

int remove(const std::filesystem::path& path) { return ::unlink(path.c_str()); }

int check_writable_folder(const std::filesystem::path& folder) {
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS);
}

int flush_folder(const std::filesystem::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return -1;
  return ::fsync(dir.get());
}

}  // namespace os
}  // namespace base
