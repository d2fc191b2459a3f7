/*
 * Checks temp_path on a POSIX system against a folder set up like a shared /tmp. The fixture
 * points TMPDIR at a scratch folder open to everyone with the sticky bit, holds XDG_RUNTIME_DIR so
 * it offers nothing, and expects "tovra-{uid}" there. Each test then covers making that folder,
 * refusing one made unsafe beforehand, or taking a private runtime folder.
 */
#include "platform/win32/temp_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/testing/temp_folder.h"

namespace win32 {
namespace {

namespace fs = std::filesystem;

class TempPathTest : public ::testing::Test {
 protected:
  TempPathTest()
      : shared_("tovra-shared-tmp"),
        tmpdir_("TMPDIR", shared_.path().string()),
        runtime_("XDG_RUNTIME_DIR", std::nullopt),
        mine_(shared_.path() / ("tovra-" + std::to_string(::getuid()))) {
    fs::permissions(shared_.path(), fs::perms::all | fs::perms::sticky_bit);
  }

  base::testing::TempFolder shared_;
  base::ScopedEnvVar tmpdir_;
  base::ScopedEnvVar runtime_;
  fs::path mine_;
};

TEST_F(TempPathTest, MakesAFolderOnlyThisUserCanEnter) {
  base::Result<fs::path> folder = temp_path();
  ASSERT_TRUE(folder) << folder.error().chain();
  EXPECT_EQ(*folder, mine_);
  // Masking with perms::all leaves the mode bits, which must be exactly 0700.
  EXPECT_EQ(fs::status(mine_).permissions() & fs::perms::all, fs::perms::owner_all);
  // Found again the next time.
  EXPECT_EQ(temp_path(), folder);
}

TEST_F(TempPathTest, RefusesANameSomeoneElseMadeFirst) {
  // Open to everyone, or a link to another folder: not this user's own.
  fs::create_directory(mine_);
  // Mode 0777 fails the check that group and others have no bits.
  fs::permissions(mine_, fs::perms::all);
  EXPECT_FALSE(temp_path());
  fs::remove(mine_);
  // The link points at a real folder, but lstat sees the link itself, so it is not a directory.
  fs::create_directory_symlink(shared_.path(), mine_);
  EXPECT_FALSE(temp_path());
}

TEST_F(TempPathTest, TakesThePrivateRuntimeFolder) {
  base::testing::TempFolder runtime("tovra-runtime");
  fs::permissions(runtime.path(), fs::perms::owner_all);
  // This variable overrides the fixture's for the rest of the test.
  base::ScopedEnvVar var("XDG_RUNTIME_DIR", runtime.path().string());
  EXPECT_EQ(temp_path(), runtime.path());
  // One that others can enter is passed over.
  fs::permissions(runtime.path(), fs::perms::all);
  EXPECT_EQ(temp_path(), mine_);
}

}  // namespace
}  // namespace win32
