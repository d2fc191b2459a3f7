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

// The build tree's program gets the build's exact command; an installed one the command of its
// own prefix, but only where the tool and the plug-in are really there; anything else none.
TEST(CameraSetupCommand, FollowsWhereTheProgramRuns) {
  base::testing::TempFolder root("tovra-setup");
  const fs::path build = root.path() / "build";
  touch(build / "app/tovra");
  const fs::path prefix = root.path() / "my prefix";
  touch(prefix / "bin/tovra");
  touch(prefix / "libexec/tovra/camera-host");
  touch(prefix / "lib/tovra/tovra_source.so");
  const fs::path bare = root.path() / "bare";
  touch(bare / "bin/tovra");
  const SetupLayout layout{build / "app/tovra", "BUILD COMMAND", "bin", "libexec/tovra/camera-host",
                           "lib/tovra/tovra_source.so"};

  EXPECT_EQ(setup_command_for(build / "app/tovra", layout), "BUILD COMMAND");
  // A path with a blank is quoted as one word.
  EXPECT_EQ(setup_command_for(prefix / "bin/tovra", layout),
            "'" + (prefix / "libexec/tovra/camera-host").string() + "' --install-class '" +
                (prefix / "lib/tovra/tovra_source.so").string() + "'");
  EXPECT_EQ(setup_command_for(bare / "bin/tovra", layout), std::nullopt);
  EXPECT_EQ(setup_command_for(root.path() / "elsewhere/tovra", layout), std::nullopt);
}

TEST(CameraSetupCommand, TextsStartWithTheirOwnAndAddTheCommand) {
  EXPECT_EQ(install_camera_text(std::nullopt), "one quick setup left. install the camera component.");
  EXPECT_EQ(install_camera_text("C"), "one quick setup left. install the camera component. run: C");
  EXPECT_EQ(install_camera_hint(std::nullopt), "");
  EXPECT_EQ(install_camera_hint("C"), "; to register the camera component, run: C");
}

}  // namespace
}  // namespace pipeline
