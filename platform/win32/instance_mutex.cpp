#include "platform/win32/instance_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/env.h"
#include "platform/win32/temp_path.h"

namespace win32 {
namespace {

std::string file_name(std::string_view name) {
  std::string out = "tovra.";
  if (std::optional<std::string> space = base::env_var("TOVRA_SHARED_NAMESPACE")) out += *space + ".";
  out += name;
  for (char& c : out) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '.';
  }
  return out + ".lock";
}

std::optional<pid_t> read_owner(int fd) {
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return std::nullopt;
  long value = 0;
  const auto [end, ec] = std::from_chars(text, text + got, value);
  if (ec != std::errc() || value <= 0) return std::nullopt;
  return static_cast<pid_t>(value);
}

}  // namespace

// The mutex as the lock file `path`; an error when the file cannot be made or locked there.
base::Result<InstanceMutex> InstanceMutex::open_at(const std::filesystem::path& path) {
  // An owner that ends removes the name and then unlocks; a file opened just before that is
  // locked in vain, which the name no longer naming it shows, so the open is made again.
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return base::fail(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
    InstanceMutex mutex;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return base::fail(fmt::format("lock {}: {}", path.string(), std::strerror(errno)));
      mutex.owner_ = read_owner(fd.get());
      return mutex;
    }
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd.get(), &opened) != 0 || ::lstat(path.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino) {
      continue;
    }
    const std::string pid = std::to_string(::getpid());
    if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      // The lock holds all the same; only the owner's number stays unknown to others.
    }
    mutex.owner_ = ::getpid();
    mutex.fd_ = std::move(fd);
    mutex.path_ = path;
    return mutex;
  }
  return base::fail(fmt::format("lock {}: the file keeps being replaced", path.string()));
}

void InstanceMutex::release() {
  if (!fd_) return;
  ::unlink(path_.c_str());
  fd_.reset();
}

InstanceMutex& InstanceMutex::operator=(InstanceMutex&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    owner_ = other.owner_;
  }
  return *this;
}

InstanceMutex::~InstanceMutex() { release(); }

base::Result<InstanceMutex> InstanceMutex::create(std::string_view name) {
  // Every process of the user walks the same folders in the same order and stops at the first
  // that holds the file, so they all meet there; a read-only runtime folder moves them on
  // together instead of leaving each without a lock.
  std::optional<base::Result<InstanceMutex>> taken;
  std::vector<std::string> passed_over;
  const bool found = offer_private_temp_folders(
      [&](const std::filesystem::path& folder) {
        auto mutex = open_at(folder / file_name(name));
        if (!mutex) {
          passed_over.push_back(mutex.error().chain());
          return false;
        }
        taken = std::move(mutex);
        return true;
      },
      passed_over);
  if (found) return std::move(*taken);
  std::string reasons;
  for (const std::string& reason : passed_over) reasons += (reasons.empty() ? "" : "; ") + reason;
  return base::fail(fmt::format("no private folder takes the lock file ({})", reasons));
}

}  // namespace win32
