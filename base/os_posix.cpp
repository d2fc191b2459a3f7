/*
 * Implements base::os for POSIX systems with direct writes to descriptor 2 and the C library's
 * environment calls. It also fills random bytes with the kernel's getrandom.
 */
#include "base/os.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/random.h"

extern char** environ;

namespace base {

namespace os {

void write_standard_error(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    // Stops at the first failed or empty write, and the rest of the text is not written.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

std::vector<std::string> environment() {
  std::vector<std::string> out;
  // `environ` ends with a null entry.
  for (char** entry = environ; *entry != nullptr; ++entry) out.emplace_back(*entry);
  return out;
}

}  // namespace os

Result<void> fill_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may fill fewer bytes than asked for, so the loop continues from `done`. An
    // interrupted call is simply retried.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("system random number generator: {}", std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace base
