#include "base/file.h"

#include "base/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace base {

namespace {

Error errno_error(std::string_view what, const std::filesystem::path& path, int code) {
  return Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(code)));
}

// Removes the temporary file unless it was renamed into place.
struct TempFile {
  UniqueFd fd;
  std::string path;
  bool keep = false;
  ~TempFile() {
    fd.reset();
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

// Puts the finished temporary file at `path` without ever replacing a file there. The rename
// flag does it in one step; file systems without it get a hard link, which fails the same way
// on an existing name and leaves the temporary name for its holder to remove.
Result<void> move_into_place_keeping(TempFile& temp, const std::filesystem::path& path) {
  if (::renameat2(AT_FDCWD, temp.path.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    temp.keep = true;
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) return fail(errno_error("create", path, errno));
  if (::link(temp.path.c_str(), path.c_str()) != 0) return fail(errno_error("create", path, errno));
  return {};
}

}  // namespace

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
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::string pattern = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();

  TempFile temp;
  temp.fd.reset(::mkstemp(pattern.data()));
  if (!temp.fd) return fail(errno_error("create temporary file for", path, errno));
  temp.path = pattern;

  if (::fchmod(temp.fd.get(), mode) != 0) return fail(errno_error("set mode of", path, errno));
  auto written = write_whole(data, [fd = temp.fd.get()](std::span<const uint8_t> rest) {
    return ::write(fd, rest.data(), rest.size());
  });
  if (!written) return fail(fmt::format("write {}: {}", path.string(), written.error().chain()));
  if (::fsync(temp.fd.get()) != 0) return fail(errno_error("flush", path, errno));
  if (::close(temp.fd.release()) != 0) return fail(errno_error("close", path, errno));
  if (existing == Existing::Keep) {
    TRY(move_into_place_keeping(temp, path));
  } else {
    if (::rename(temp.path.c_str(), path.c_str()) != 0) return fail(errno_error("replace", path, errno));
    temp.keep = true;
  }

  // The rename is durable only once the folder itself is flushed.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view data, mode_t mode,
                                     Existing existing) {
  return replace_file_atomically(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), mode, existing);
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
