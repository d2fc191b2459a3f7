#include "base/testing/temp_folder.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace base::testing {

TempFolder::TempFolder(std::string_view stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  // Every test that holds one writes into it; there is nothing sensible to go on with.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace base::testing
