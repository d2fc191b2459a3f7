/*
 * Makes a named single-instance guard from an exclusive, non-blocking flock on a lock file in the
 * folder temp_path() gives. The process that wins the lock writes its pid into the file and keeps
 * the descriptor in held_, so the lock lasts while any copy of the mutex lives. A process that
 * loses gets a mutex without held_, whose owner_ is read from the file.
 */
#include "platform/win32/instance_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/env.h"
#include "base/unique_fd.h"
#include "platform/win32/temp_path.h"

namespace win32 {
namespace {

std::string file_name(std::string_view name) {
  std::string out = "tovra.";
  if (std::optional<std::string> space = base::env_var("TOVRA_SHARED_NAMESPACE")) out += *space + ".";
  out += name;
  for (char& c : out) {
    // Slashes and control characters become dots, including those from the namespace variable, so
    // the result stays one file name: "a/b" gives "tovra.a.b.lock".
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '.';
  }
  return out + ".lock";
}

std::optional<uint32_t> read_owner(int fd) {
  char text[32] = {};
  // At most 31 bytes are read, so the zeroed last byte stays; from_chars stops at the first
  // non-digit, so "1234\n" gives 1234.
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return std::nullopt;
  long value = 0;
  const auto [end, ec] = std::from_chars(text, text + got, value);
  if (ec != std::errc() || value <= 0) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace

base::Result<InstanceMutex> InstanceMutex::create(std::string_view name) {
  const std::filesystem::path folder = TRY(temp_path());
  const std::filesystem::path path = folder / file_name(name);
  // O_NOFOLLOW refuses a symbolic link in the file's place; 0600 keeps a new file to its user.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::fail(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  InstanceMutex mutex;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means another open file holds the lock, which is still a success here.
    if (errno != EWOULDBLOCK) return base::fail(fmt::format("lock {}: {}", path.string(), std::strerror(errno)));
    mutex.owner_ = read_owner(fd.get());
    return mutex;
  }
  const std::string pid = std::to_string(::getpid());
  // Truncating first leaves no digits of a longer earlier pid behind the new one.
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only the owner's number stays unknown to others.
  }
  mutex.owner_ = static_cast<uint32_t>(::getpid());
  // The lock goes with the descriptor.
  mutex.held_ = std::shared_ptr<void>(new int(fd.release()), [](void* held) {
    int* descriptor = static_cast<int*>(held);
    ::close(*descriptor);
    delete descriptor;
  });
  return mutex;
}

}  // namespace win32
