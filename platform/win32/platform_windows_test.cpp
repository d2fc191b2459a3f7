// The Windows implementations of the small platform functions, against the system itself.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/env.h"
#include "platform/win32/computer_name.h"
#include "platform/win32/error_text.h"
#include "platform/win32/instance_mutex.h"
#include "platform/win32/known_folders.h"
#include "platform/win32/process.h"
#include "platform/win32/temp_path.h"

namespace win32 {
namespace {

namespace fs = std::filesystem;

TEST(ComputerName, TakesTheVariableElseTheSystemsName) {
  {
    // The braces end this override before `unset` below is made, so the two cases run one after
    // the other on the same variable.
    base::ScopedEnvVar named("COMPUTERNAME", "Studio-PC");
    EXPECT_EQ(computer_name_env(), "Studio-PC");
  }
  // With the variable removed, a name must still come back, and a non-empty one.
  base::ScopedEnvVar unset("COMPUTERNAME", std::nullopt);
  const auto name = computer_name_env();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
}

TEST(KnownFolders, TheShellsFoldersAndTheVariablesLocalAppData) {
  // Each shell folder must resolve to an absolute path; on failure the error's text is printed.
  for (KnownFolder folder : {KnownFolder::Pictures, KnownFolder::Videos}) {
    auto path = known_folder_path(folder);
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_TRUE(path->is_absolute()) << path->string();
  }
  {
    // A set LOCALAPPDATA comes back exactly as given, compared as a wide path.
    base::ScopedEnvVar local("LOCALAPPDATA", "C:\\Data\\Local");
    EXPECT_EQ(local_app_data(), fs::path(L"C:\\Data\\Local"));
  }
  base::ScopedEnvVar unset("LOCALAPPDATA", std::nullopt);
  // With the variable unset, an absolute fallback path must still come back.
  const auto fallback = local_app_data();
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(fallback->is_absolute());
}

TEST(TempPath, AnExistingFolder) {
  auto folder = temp_path();
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_TRUE(fs::is_directory(*folder)) << folder->string();
}

// The first holder owns the name until it lets go; a second creator learns it exists.
TEST(InstanceMutex, OneOwnerAtATime) {
  base::ScopedEnvVar space("TOVRA_SHARED_NAMESPACE", "instance-mutex-test");
  // Held in an optional so that the reset below can let go of the name mid-test; value() assumes
  // the create succeeded.
  std::optional<InstanceMutex> first = InstanceMutex::create("Tovra.Test").value();
  EXPECT_FALSE(first->already_exists());
  EXPECT_TRUE(first->owner());
  // A second create of the same name still succeeds, but reports that the name is taken.
  auto second = InstanceMutex::create("Tovra.Test");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->already_exists());
  first.reset();
  // `second` is still alive here, yet the third create finds no existing name: only releasing the
  // first holder counted.
  auto third = InstanceMutex::create("Tovra.Test");
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_FALSE(third->already_exists());
}

TEST(ErrorText, TheSystemsMessageWithoutItsLineBreak) {
  const std::string text = error_text(2);  // ERROR_FILE_NOT_FOUND
  EXPECT_FALSE(text.empty());
  // The last character must not be a line break.
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(error_text(0x7FFFFFF0), "");
}

// A program starts detached with its one argument; one that is not there fails with the
// system's text and code; this program's own file is an executable.
TEST(Process, StartsDetachedOrSaysWhyNot) {
  const auto self = module_file_name();
  ASSERT_TRUE(self) << self.error().text();
  EXPECT_EQ(self->extension(), ".exe");

  // The resolved program carries an absolute executable and the one argument as its only entry.
  const auto found = resolve_program("cmd.exe", "/c");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(fs::path(found->executable).is_absolute()) << found->executable;
  EXPECT_EQ(found->arguments, std::vector<std::string>{"/c"});
  EXPECT_TRUE(start_detached("cmd.exe", "/c")) << "an argument ends cmd at once";

  // A missing file beside this executable; 0x80070002 is the HRESULT that process.h names for a
  // missing file.
  auto missing = start_detached(self->parent_path() / "tovra-not-there.exe", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().platform_code(), 0x80070002u);
  // Resolving the same name fails too, without starting anything.
  EXPECT_FALSE(resolve_program("tovra-not-there.exe", std::nullopt));
}

}  // namespace
}  // namespace win32
