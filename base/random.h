// Secure random bytes from the operating system.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

[[nodiscard]] Result<void> fill_random(std::span<uint8_t> out);
[[nodiscard]] Result<std::vector<uint8_t>> random_bytes(size_t count);

// `count` characters drawn uniformly from A-Z, a-z and 0-9, as names of temporary files take.
[[nodiscard]] Result<std::string> random_alphanumeric(size_t count);

}  // namespace base
