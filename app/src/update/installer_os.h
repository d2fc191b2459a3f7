// The few system calls under the installer step (installer.cpp), one set per system:
// installer_posix.cpp and installer_win.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace update::installer_os {

inline constexpr std::string_view kIntegrityFailure = "downloaded update failed integrity verification";

enum class FolderMade { Made, NameTaken };

// Creates the folder for the owner only; NameTaken when something of that name exists.
[[nodiscard]] base::Result<FolderMade> create_private_folder(const std::filesystem::path& path);

// Makes the ending signals (on Windows the console's end events) remove the folder and its
// installer file, or no longer.
void arm_end_cleanup(const std::filesystem::path& folder);
void disarm_end_cleanup();

// The installer file, created new and written by the updater alone. Closed when it goes.
class NewFile {
 public:
  [[nodiscard]] static base::Result<NewFile> create(const std::filesystem::path& path);
  NewFile(NewFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) { other.handle_ = -1; }
  NewFile& operator=(NewFile&&) = delete;
  ~NewFile();

  [[nodiscard]] base::Result<void> write(std::span<const uint8_t> bytes);
  [[nodiscard]] base::Result<void> flush_and_close();

 private:
  NewFile(std::filesystem::path path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  std::filesystem::path path_;
  intptr_t handle_;  // a descriptor or a HANDLE; -1 when none
};

// What the held file is opened for: a check alone, or a check and then the start.
enum class Hold { Check, Start };

// The file opened for reading, a link refused, as a C runtime descriptor. On Windows nobody
// else can write, replace or delete the file while it is held. Closed when it goes.
class HeldFile {
 public:
  [[nodiscard]] static base::Result<HeldFile> open(const std::filesystem::path& path, Hold hold);
  HeldFile(HeldFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  HeldFile& operator=(HeldFile&&) = delete;
  ~HeldFile();

  int fd() const { return fd_; }
  // The name to start the held file by, `path` being where it was opened.
  std::filesystem::path start_name(const std::filesystem::path& path) const;

 private:
  explicit HeldFile(int fd) : fd_(fd) {}
  int fd_;
};

struct FileFacts {
  bool regular = false;
  uint64_t size = 0;
};
// `path` names the file in errors, here and below.
[[nodiscard]] base::Result<FileFacts> inspect(int fd, const std::filesystem::path& path);
// Reads up to buffer.size() bytes at `offset`, the pieces being read in order from 0;
// 0 bytes at the end.
[[nodiscard]] base::Result<size_t> read_piece(int fd, const std::filesystem::path& path, std::span<uint8_t> buffer,
                                              uint64_t offset);

}  // namespace update::installer_os
