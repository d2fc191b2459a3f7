/*
 * Builds UpdateDesktop seams bound to the FakeDesktop: the box seam records each box and returns a
 * scripted answer, the start seam records the file and its modes, and the clock returns `now`.
 */
#include "app/src/update/testing/fake_desktop.h"

#include <sys/stat.h>

#include "base/file.h"

namespace update::testing {

namespace {

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  // lstat reports a link's own mode; 0 when the path is missing.
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

}  // namespace

UpdateDesktop FakeDesktop::desktop() {
  return UpdateDesktop{
      [this](std::string_view text, std::string_view caption, unsigned type) {
        boxes.push_back({std::string(text), std::string(caption), type});
        // Only box types whose low four bits are 4 get `answer`; every other box returns 1.
        return (type & 0xF) == 0x4 ? answer : 1;
      },
      [this](const std::filesystem::path& started) {
        if (before_launch) before_launch();
        auto bytes = base::read_file(started);
        std::error_code error;
        const std::filesystem::path installer =
            started.string().starts_with("/proc/self/fd/") ? std::filesystem::read_symlink(started, error) : started;
        launches.push_back({installer, bytes ? *bytes : std::vector<uint8_t>{}, mode_of(installer),
                            mode_of(installer.parent_path())});
        return launch_result;
      },
      [this] { return base::Result<uint64_t>(now); },
  };
}

}  // namespace update::testing
