// Semantic versions (Semantic Versioning 2.0.0) and their order.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace update {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  // Dot-separated identifiers after "-" and "+", as written.
  std::vector<std::string> pre_release;
  std::vector<std::string> build;
};

// The full SemVer 2.0.0 grammar: no leading "v", no leading zeros in numbers, no empty
// identifiers; numbers must fit in 64 bits.
[[nodiscard]] base::Result<SemVer> parse_semver(std::string_view text);

// SemVer precedence (a version without pre-release ranks above the same version with one),
// then build metadata as a last tie-breaker, where empty metadata ranks below any other and
// two non-empty ones compare identifier by identifier like pre-release identifiers.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace update
