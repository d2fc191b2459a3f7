#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace base {

Result<void> fill_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("system random number generator: {}", std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<std::vector<uint8_t>> random_bytes(size_t count) {
  std::vector<uint8_t> out(count);
  TRY(fill_random(out));
  return out;
}

}  // namespace base
