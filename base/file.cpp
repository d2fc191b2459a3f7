#include "base/file.h"

#include "base/random.h"
#include "base/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

namespace base {

namespace {

Error errno_error(std::string_view what, const std::filesystem::path& path, int code) {
  return Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(code)));
}

// The step of a replace that failed, and its error without the step's name.
enum class ReplaceStep { Create, NamesUsedUp, SetMode, Write, Flush, Close, Place };
struct ReplaceFailure {
  ReplaceStep step;
  Error error;
};

ReplaceFailure failed_at(ReplaceStep step, int code) { return {step, Error(std::strerror(code))}; }

// Removes the temporary file unless it was put in place.
struct Temporary {
  ReplaceCalls& calls;
  std::filesystem::path path;
  int fd = -1;
  bool placed = false;
  ~Temporary() {
    if (fd >= 0) calls.close(fd);
    if (!placed) calls.remove(path);
  }
};

// Renames `from` to `to` without ever replacing a file there: 0 once renamed, 1 when only a
// hard link was made (`from` still names the file too), -1 with errno set. The rename flag
// does it in one step; file systems without it get a hard link, which fails the same way on
// an existing name.
int rename_keeping(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  return ::link(from.c_str(), to.c_str()) == 0 ? 1 : -1;
}

// Puts the finished temporary file at `path` without ever replacing a file there: 0, or -1
// with errno set. A hard link leaves the temporary name to remove.
int move_into_place_keeping(Temporary& temp, const std::filesystem::path& path) {
  const int moved = rename_keeping(temp.path, path);
  if (moved == 0) temp.placed = true;
  return moved < 0 ? -1 : 0;
}

tl::expected<void, ReplaceFailure> replace_through(const std::filesystem::path& path, std::span<const uint8_t> data,
                                                   ReplaceCalls& calls, unsigned name_attempts,
                                                   std::optional<mode_t> mode, Existing existing) {
  const std::filesystem::path folder = path.parent_path();
  int fd = -1;
  std::filesystem::path temporary;
  for (unsigned attempt = 0; attempt < name_attempts && fd < 0; ++attempt) {
    auto name = calls.temporary_name();
    if (!name) return tl::unexpected(ReplaceFailure{ReplaceStep::Create, std::move(name.error())});
    temporary = folder / *name;
    fd = calls.create_new(temporary);
    if (fd < 0 && errno != EEXIST) return tl::unexpected(failed_at(ReplaceStep::Create, errno));
  }
  if (fd < 0) {
    return tl::unexpected(ReplaceFailure{
        ReplaceStep::NamesUsedUp, Error(fmt::format("too many temporary files exist in {}", folder.string()))});
  }
  Temporary temp{calls, temporary, fd};

  if (mode && ::fchmod(temp.fd, *mode) != 0) return tl::unexpected(failed_at(ReplaceStep::SetMode, errno));
  auto written = write_whole(
      data, [&](std::span<const uint8_t> rest) { return calls.write(temp.fd, rest.data(), rest.size()); });
  if (!written) return tl::unexpected(ReplaceFailure{ReplaceStep::Write, std::move(written.error())});
  // The rename must not reach the disk before the data it points at, or a crash in between
  // leaves an empty or partial file under the real name.
  if (calls.flush(temp.fd) != 0) return tl::unexpected(failed_at(ReplaceStep::Flush, errno));
  if (calls.close(std::exchange(temp.fd, -1)) != 0) return tl::unexpected(failed_at(ReplaceStep::Close, errno));
  if (existing == Existing::Keep) {
    if (move_into_place_keeping(temp, path) != 0) return tl::unexpected(failed_at(ReplaceStep::Place, errno));
  } else {
    if (calls.rename(temp.path, path) != 0) return tl::unexpected(failed_at(ReplaceStep::Place, errno));
    temp.placed = true;
  }
  // The new name is durable only once the folder is flushed; the file is in place either
  // way, so a failure here is not the replace's.
  calls.flush_folder(folder.empty() ? std::filesystem::path(".") : folder);
  return {};
}

// The system's calls with temporary names as mkstemp draws them: ".{file}.tmp-" and six
// letters or digits, created for the owner alone until the mode is set.
class MkstempNames final : public SystemReplaceCalls {
 public:
  explicit MkstempNames(const std::filesystem::path& path)
      : SystemReplaceCalls(0600, Flush::All), prefix_("." + path.filename().string() + ".tmp-") {}
  Result<std::string> temporary_name() override { return prefix_ + TRY(random_alphanumeric(6)); }

 private:
  std::string prefix_;
};

// As many names as mkstemp tries before it gives up.
constexpr unsigned kSystemNameAttempts = 62 * 62 * 62;

// What a failed step's message starts with; a refused rename is "create" when the file was to
// be kept and "replace" otherwise.
std::string_view step_name(ReplaceStep step, Existing existing) {
  if (step == ReplaceStep::Place) return existing == Existing::Keep ? "create" : "replace";
  constexpr std::array<std::string_view, 6> kNames{"create temporary file for", "create temporary file for",
                                                   "set mode of", "write", "flush", "close"};
  return kNames[static_cast<size_t>(step)];
}

}  // namespace

int SystemReplaceCalls::create_new(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, create_mode_);
}

ssize_t SystemReplaceCalls::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }

int SystemReplaceCalls::flush(int fd) { return flush_ == Flush::DataOnly ? ::fdatasync(fd) : ::fsync(fd); }

int SystemReplaceCalls::close(int fd) { return ::close(fd); }

int SystemReplaceCalls::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str());
}

int SystemReplaceCalls::remove(const std::filesystem::path& path) { return ::unlink(path.c_str()); }

int SystemReplaceCalls::flush_folder(const std::filesystem::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return -1;
  return ::fsync(dir.get());
}

Result<void> write_whole(std::span<const uint8_t> data, const std::function<ssize_t(std::span<const uint8_t>)>& write) {
  while (!data.empty()) {
    const ssize_t n = write(data);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    // Nothing taken would otherwise repeat for ever.
    if (n == 0) return fail("failed to write whole buffer");
    data = data.subspan(std::min(static_cast<size_t>(n), data.size()));
  }
  return {};
}

Result<void> replace_file_atomically(const std::filesystem::path& path, std::span<const uint8_t> data, mode_t mode,
                                     Existing existing) {
  MkstempNames calls(path);
  auto replaced = replace_through(path, data, calls, kSystemNameAttempts, mode, existing);
  if (replaced) return {};
  const ReplaceFailure& failure = replaced.error();
  // Every name taken is what mkstemp reports as "File exists".
  const std::string reason =
      failure.step == ReplaceStep::NamesUsedUp ? std::string(std::strerror(EEXIST)) : failure.error.chain();
  return fail(fmt::format("{} {}: {}", step_name(failure.step, existing), path.string(), reason));
}

Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view data, mode_t mode,
                                     Existing existing) {
  return replace_file_atomically(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), mode, existing);
}

Result<void> replace_file_atomically(const std::filesystem::path& path, std::span<const uint8_t> data,
                                     ReplaceCalls& calls, unsigned name_attempts) {
  auto replaced = replace_through(path, data, calls, name_attempts, std::nullopt, Existing::Replace);
  if (!replaced) return fail(std::move(replaced.error().error));
  return {};
}

Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path) {
  // Non-blocking, so that opening a pipe with no writer does not wait for one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(errno_error("open", path, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(errno_error("inspect", path, errno));
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("read {}: not a regular file", path.string()));
  if (static_cast<uint64_t>(info.st_size) > kReadFileLimit)
    return fail(fmt::format("read {}: larger than {} bytes", path.string(), kReadFileLimit));
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(info.st_size));
  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("read", path, errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > kReadFileLimit)
      return fail(fmt::format("read {}: larger than {} bytes", path.string(), kReadFileLimit));
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = TRY(read_file(path));
  return std::string(bytes.begin(), bytes.end());
}

Result<void> create_folders(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(fmt::format("create folder {}: {}", path.string(), ec.message()));
  return {};
}

Result<void> writable_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  // The effective user's rights, and a file system mounted read-only, as a create would meet them.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return fail(std::strerror(errno));
  return {};
}

Result<bool> rename_unless_taken(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int moved = rename_keeping(from, to);
  if (moved < 0) {
    if (errno == EEXIST) return false;
    return fail(std::strerror(errno));
  }
  if (moved == 1 && ::unlink(from.c_str()) != 0) {
    const int code = errno;
    ::unlink(to.c_str());
    return fail(std::strerror(code));
  }
  return true;
}

std::filesystem::path follow_links(const std::filesystem::path& path) {
  constexpr int kMostLinks = 40;
  std::filesystem::path at = path;
  for (int followed = 0; followed < kMostLinks; ++followed) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(at, ec);
    if (ec) return at;
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
  return path;
}

OutputFile::OutputFile(int fd, std::filesystem::path path, bool regular)
    : fd_(fd), path_(std::move(path)), regular_(regular) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), regular_(other.regular_) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    regular_ = other.regular_;
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return fail(errno_error("create", path, errno));
  struct stat created {};
  const bool regular = ::fstat(fd.get(), &created) == 0 && S_ISREG(created.st_mode);
  return OutputFile(fd.release(), path, regular);
}

Result<void> OutputFile::write(std::span<const uint8_t> data) {
  if (fd_ < 0) return fail(errno_error("write", path_, EBADF));
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("write", path_, errno));
    }
    // Nothing written and no error: the file cannot take more, and asking again would loop.
    if (n == 0) return fail(errno_error("write", path_, ENOSPC));
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void> OutputFile::close() {
  if (fd_ < 0) return fail(errno_error("close", path_, EBADF));
  if (::close(std::exchange(fd_, -1)) != 0) return fail(errno_error("close", path_, errno));
  return {};
}

void OutputFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (regular_) ::unlink(path_.c_str());
  regular_ = false;
}

}  // namespace base
