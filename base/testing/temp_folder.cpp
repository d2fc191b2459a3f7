#include "base/testing/temp_folder.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "base/random.h"

namespace base::testing {

TempFolder::TempFolder(std::string_view stem) {
  const std::filesystem::path parent = std::filesystem::temp_directory_path();
  // A fresh name as mkdtemp draws it: creating a folder fails on a name that exists.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto suffix = random_alphanumeric(6);
    if (!suffix) break;
    std::filesystem::path candidate = parent / (std::string(stem) + "-" + *suffix);
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) {
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, error);
      path_ = candidate;
      return;
    }
  }
  // Every test that holds one writes into it; there is nothing sensible to go on with.
  std::abort();
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace base::testing
