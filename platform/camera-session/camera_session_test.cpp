#include "platform/camera-session/camera_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/file.h"
#include "base/testing/temp_folder.h"

namespace camera_session {
namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
constexpr const char* kLibrary = ".dll";
constexpr const char* kMissing = "missing.dll: ";  // then the system's words for a file not found
#else
constexpr const char* kLibrary = ".so";
constexpr const char* kMissing = "No such file or directory";
#endif

// A plug-in file cut off or replaced is refused before the loader maps it (a mapping past the
// file's end faults on first touch); the whole plug-in passes. The ELF check on Linux, the PE
// check on Windows.
TEST(PluginFile, OnlyAWholeLibraryPasses) {
  base::testing::TempFolder folder("tovra-plugin-file");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* error;  // none: passes
  };
  const Case cases[] = {
      {"whole", [](const fs::path& p) { fs::copy_file(PLUGIN_PATH, p); }, nullptr},
      {"cut at 100 KB",
       [](const fs::path& p) {
         fs::copy_file(PLUGIN_PATH, p);
         fs::resize_file(p, 100 * 1024);
       },
       "is damaged (it ends at byte 102400 of "},
      // Only the section table (on Windows: the symbol table's strings) at the end is gone:
      // what the loader maps is still whole.
      {"cut by one byte",
       [](const fs::path& p) {
         fs::copy_file(PLUGIN_PATH, p);
         fs::resize_file(p, fs::file_size(p) - 1);
       },
       "is damaged (it ends at byte "},
      {"too short", [](const fs::path& p) { ASSERT_TRUE(base::replace_file_atomically(p, "\x7f" "ELF")); },
       "is damaged (4 bytes, too short for a library)"},
      {"not a library",
       [](const fs::path& p) { ASSERT_TRUE(base::replace_file_atomically(p, std::string(256, 'x'))); },
       "is damaged (not a 64-bit shared library)"},
      {"missing", [](const fs::path&) {}, kMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path plugin = folder.path() / (std::string(c.what) + kLibrary);
    c.make(plugin);
    const base::Result<void> checked = check_plugin_file(plugin);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << checked.error().text();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().chain().find(c.error), std::string::npos) << checked.error().chain();
    // Loading refuses it with the same words, and never maps it.
    auto loaded = Plugin::load(plugin);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().chain(), checked.error().chain());
    EXPECT_FALSE(is_mapped(plugin));
  }
}

}  // namespace
}  // namespace camera_session
