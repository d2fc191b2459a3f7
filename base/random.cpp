#include "base/random.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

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

Result<std::string> random_alphanumeric(size_t count) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < count) {
    std::array<uint8_t, 16> bytes{};
    TRY(fill_random(bytes));
    for (uint8_t b : bytes) {
      // 248 = 4 x 62: larger bytes would favour the first letters.
      if (b >= 248 || out.size() == count) continue;
      out.push_back(kAlphabet[b % 62]);
    }
  }
  return out;
}

}  // namespace base
