// The operating system's file calls under base/file.cpp, one implementation per system
// (os_file_posix.cpp, os_file_win.cpp). Descriptors are small integers (the C runtime's on
// Windows); every call answers like its POSIX counterpart: -1 with errno set on failure.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/file.h"

namespace base::os {

// Creates `path` for reading and writing, only when no file of that name exists (EEXIST),
// with `mode` less the umask; not inherited by started programs.
int create_new_file(const std::filesystem::path& path, FileMode mode);
// Opens for reading without waiting for a writer (a pipe) and without following into a
// device's wait.
int open_for_reading(const std::filesystem::path& path);
// Creates or empties `path` for writing.
int create_or_truncate(const std::filesystem::path& path);

struct FileInfo {
  bool regular = false;
  uint64_t size = 0;
};
int inspect(int fd, FileInfo& info);

IoSize read(int fd, void* data, size_t size);
IoSize write(int fd, const void* data, size_t size);
// Flushes the file to the disk; `data_only` may leave metadata that reading does not need.
int flush(int fd, bool data_only);
int close(int fd);
// Gives an open file the permission bits of `mode` (see FileMode).
int set_mode(int fd, FileMode mode);

// Replaces `to` with `from` in one step.
int rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// Puts `from` at `to` only when no file of that name exists (EEXIST). `moved` tells whether
// `from` is gone: some file systems only link the new name, and the old one is the caller's
// to remove.
int rename_keeping(const std::filesystem::path& from, const std::filesystem::path& to, bool& moved);
int remove(const std::filesystem::path& path);
// 0 when the effective user may make files in `folder` (its rights, and a file system mounted
// read-only, as a create would meet them).
int check_writable_folder(const std::filesystem::path& folder);
// Flushes the folder's entries to the disk where the system can (nothing to do on Windows,
// where a rename written through is durable).
int flush_folder(const std::filesystem::path& folder);

}  // namespace base::os
