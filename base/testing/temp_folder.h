// Test support: a fresh folder under the system's temporary folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace base::testing {

// Made at construction (the test aborts when it cannot be), removed with its content at the end.
class TempFolder {
 public:
  explicit TempFolder(std::string_view stem = "tovra-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace base::testing
