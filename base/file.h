// Files written so that a reader sees the old content or the new, never a part.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// What to do when the target already exists.
enum class Existing {
  Replace,
  // Put the new file in place only when no file of that name exists, also one that appeared
  // while the temporary file was written; otherwise fail with the system's "File exists".
  Keep,
};

// Replaces `path` with `data`: a temporary file in the same folder is written, flushed to
// disk and renamed over the target, then the folder is flushed. On failure no temporary file
// is left and the old file is untouched. The new file gets `mode` (0600 keeps it to its owner).
[[nodiscard]] Result<void> replace_file_atomically(const std::filesystem::path& path, std::span<const uint8_t> data,
                                                   mode_t mode = 0644, Existing existing = Existing::Replace);
[[nodiscard]] Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view data,
                                                   mode_t mode = 0644, Existing existing = Existing::Replace);

// The calls of an atomic replace, for a caller that names and flushes its temporary files in
// its own way and whose tests log the calls or make one fail. Each answers like its POSIX
// counterpart: -1 with errno set on failure.
class ReplaceCalls {
 public:
  virtual ~ReplaceCalls() = default;
  // Creates `path` for reading and writing only when no file of that name exists (EEXIST
  // otherwise); the descriptor.
  virtual int create_new(const std::filesystem::path& path) = 0;
  virtual ssize_t write(int fd, const void* data, size_t size) = 0;
  // Flushes the file's data to the disk.
  virtual int flush(int fd) = 0;
  virtual int close(int fd) = 0;
  // Replaces `to` with `from` in one step.
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual int remove(const std::filesystem::path& path) = 0;
  // Flushes the folder's entries, so a rename in it survives a crash.
  virtual int flush_folder(const std::filesystem::path& folder) = 0;
  // A name for the temporary file in the target's folder, drawn afresh on every call.
  virtual Result<std::string> temporary_name() = 0;
};

// The system's calls; a caller names its temporary files. New files get `create_mode` less the
// umask; `Flush::DataOnly` flushes the data and what reading it back needs (other metadata,
// such as times, may lag), `Flush::All` everything.
class SystemReplaceCalls : public ReplaceCalls {
 public:
  enum class Flush { All, DataOnly };
  SystemReplaceCalls(mode_t create_mode, Flush flush) : create_mode_(create_mode), flush_(flush) {}

  int create_new(const std::filesystem::path& path) override;
  ssize_t write(int fd, const void* data, size_t size) override;
  int flush(int fd) override;
  int close(int fd) override;
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  int remove(const std::filesystem::path& path) override;
  int flush_folder(const std::filesystem::path& folder) override;

 private:
  mode_t create_mode_;
  Flush flush_;
};

// Replaces `path` with `data` as above, through `calls`: a name is drawn again while the drawn
// one exists, at most `name_attempts` times. A failure carries the failing call's system text
// alone (a write's as write_whole gives it), the name's own error, or "too many temporary
// files exist in {folder}".
[[nodiscard]] Result<void> replace_file_atomically(const std::filesystem::path& path, std::span<const uint8_t> data,
                                                   ReplaceCalls& calls, unsigned name_attempts);

// Writes every byte of `data` through `write`, a call shaped like write(2) that is given the
// bytes still to go, repeating interrupted and short writes. A write that takes no bytes fails
// with "failed to write whole buffer", a failed one with the system's text.
[[nodiscard]] Result<void> write_whole(std::span<const uint8_t> data,
                                       const std::function<ssize_t(std::span<const uint8_t>)>& write);

// Largest file the reads below take; far above any settings or key file, and small enough
// that a read never exhausts memory.
inline constexpr uint64_t kReadFileLimit = 64ull << 20;

// The content of a regular file of at most kReadFileLimit bytes (a link to one counts). A
// pipe, device or folder fails at once without being read or waited on, as does a larger file.
[[nodiscard]] Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path);
[[nodiscard]] Result<std::string> read_text_file(const std::filesystem::path& path);

// Creates the folder and its missing parents.
[[nodiscard]] Result<void> create_folders(const std::filesystem::path& path);

// Whether new files can be made in `folder`, which is created with its parents when missing.
// Fails with the system's text alone ("Read-only file system", "Permission denied").
[[nodiscard]] Result<void> writable_folder(const std::filesystem::path& folder);

// Gives `from` the name `to` unless something of that name exists: true once moved, false
// when the name is taken (`from` stays as it was), an error with the system's text otherwise.
[[nodiscard]] Result<bool> rename_unless_taken(const std::filesystem::path& from, const std::filesystem::path& to);

// `path` with its symbolic links followed (at most 40 of them, as the system does), also to a
// target that does not exist yet; `path` itself when it is no link or cannot be read as one.
std::filesystem::path follow_links(const std::filesystem::path& path);

// A file written front to back, for writers that produce their output piece by piece (an
// encoder). Errors name the step and the path: "create {path}: {reason}", "write ...",
// "close ...". Dropping it closes the file and keeps what was written.
class OutputFile {
 public:
  // Creates `path`, or empties the file of that name.
  [[nodiscard]] static Result<OutputFile> create(const std::filesystem::path& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Writes all of `data`.
  [[nodiscard]] Result<void> write(std::span<const uint8_t> data);
  // Closes the file; its failure (a late write error) means the content may be incomplete.
  [[nodiscard]] Result<void> close();
  // Closes and removes the file, so no partly written file is left under its name. Only a
  // regular file is removed; a device or pipe given as the path is left alone.
  void discard();

 private:
  OutputFile(int fd, std::filesystem::path path, bool regular);

  int fd_ = -1;
  std::filesystem::path path_;
  bool regular_ = false;
};

}  // namespace base
