#include "app/src/pipeline/camera_setup.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/testing/temp_folder.h"

namespace pipeline {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// The tool and the plug-in of the program's own companion folders, each the first found; a
// program whose folders lack either has none.
TEST(CameraSetupCommand, NamesTheToolAndPluginFoundBesideTheProgram) {
  base::testing::TempFolder root("tovra-setup");
  const fs::path prefix = root.path() / "my prefix";
  touch(prefix / "libexec/tovra/camera-host");
  fs::permissions(prefix / "libexec/tovra/camera-host", fs::perms::owner_all);
  touch(prefix / "lib/tovra/tovra_source.so");
  const fs::path bare = root.path() / "bare";
  touch(bare / "bin/tovra");

  // A path with a blank is quoted as one word.
  EXPECT_EQ(setup_command_in({prefix / "bin", prefix / "libexec/tovra", prefix / "lib/tovra"}),
            "'" + (prefix / "libexec/tovra/camera-host").string() + "' --install-class '" +
                (prefix / "lib/tovra/tovra_source.so").string() + "'");
  EXPECT_EQ(setup_command_in({bare / "bin", bare / "libexec/tovra", bare / "lib/tovra"}), std::nullopt);
  EXPECT_EQ(setup_command_in({prefix / "libexec/tovra"}), std::nullopt) << "no plug-in there";
  // A registration tool that may not be run is not offered.
  fs::permissions(prefix / "libexec/tovra/camera-host", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(setup_command_in({prefix / "libexec/tovra", prefix / "lib/tovra"}), std::nullopt);
}

TEST(CameraSetupCommand, TextsStartWithTheirOwnAndAddTheCommand) {
  EXPECT_EQ(install_camera_text(std::nullopt), "one quick setup left. install the camera component.");
  EXPECT_EQ(install_camera_text("C"), "one quick setup left. install the camera component. run: C");
  EXPECT_EQ(install_camera_hint(std::nullopt), "");
  EXPECT_EQ(install_camera_hint("C"), " To register the camera component, run: C");
}

}  // namespace
}  // namespace pipeline
