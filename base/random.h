// Secure random bytes from the operating system.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace base {

[[nodiscard]] Result<void> fill_random(std::span<uint8_t> out);
[[nodiscard]] Result<std::vector<uint8_t>> random_bytes(size_t count);

}  // namespace base
