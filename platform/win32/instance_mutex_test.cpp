#include "platform/win32/instance_mutex.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/testing/temp_folder.h"

namespace win32 {
namespace {

namespace fs = std::filesystem;

// Runs `body` on a thread of its own whose mount namespace has each of `folders` read-only, as
// a read-only runtime folder is (the superuser writes past file modes). The reason when no
// such namespace can be made here.
std::optional<std::string> with_read_only(const std::vector<fs::path>& folders, const std::function<void()>& body) {
  std::optional<std::string> skipped;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skipped = std::string("no private mount namespace: ") + std::strerror(errno);
      return;
    }
    for (const fs::path& folder : folders) {
      if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        skipped = "cannot mount " + folder.string() + " read-only: " + std::strerror(errno);
        return;
      }
    }
    body();
  }).join();
  return skipped;
}

class InstanceMutexTest : public ::testing::Test {
 protected:
  InstanceMutexTest() {
    fs::permissions(runtime_.path(), fs::perms::owner_all);
    fs::permissions(tmp_.path(), fs::perms::all | fs::perms::sticky_bit);
  }

  base::testing::TempFolder runtime_{"tovra-runtime"};
  base::testing::TempFolder tmp_{"tovra-tmp"};
  base::ScopedEnvVar runtime_var_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  base::ScopedEnvVar tmp_var_{"TMPDIR", tmp_.path().string()};
  base::ScopedEnvVar space_{"TOVRA_SHARED_NAMESPACE", "mutex-" + std::to_string(::getpid())};
};

// The owner takes the file and leaves nothing behind when it goes; a file left by an owner
// that was killed is taken over.
TEST_F(InstanceMutexTest, TheFirstOwnsItALaterOneLearnsWhoAndNothingIsLeft) {
  const fs::path file = runtime_.path() / ("tovra.mutex-" + std::to_string(::getpid()) + ".Tovra.Test.lock");
  {
    auto first = InstanceMutex::create("Tovra.Test");
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_FALSE(first->already_exists());
    // A second open file of the name is what another process would meet.
    auto second = InstanceMutex::create("Tovra.Test");
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_TRUE(second->already_exists());
    EXPECT_EQ(second->owner(), ::getpid());
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_FALSE(fs::exists(file));

  {
    std::ofstream(file) << "999999";
    auto taken = InstanceMutex::create("Tovra.Test");
    ASSERT_TRUE(taken) << taken.error().chain();
    EXPECT_FALSE(taken->already_exists());
  }
  EXPECT_FALSE(fs::exists(file));
}

// A runtime folder that cannot take the file moves every start on to the same next private
// folder, so the guard holds; with no folder left the mutex cannot be made at all, which the
// start reports instead of running unguarded.
TEST_F(InstanceMutexTest, AReadOnlyRuntimeFolderMovesTheLockOn) {
  const fs::path fallback = tmp_.path() / ("tovra-" + std::to_string(::getuid()));
  std::optional<base::Result<InstanceMutex>> first, second;
  const auto skipped = with_read_only({runtime_.path()}, [&] {
    first = InstanceMutex::create("Tovra.Test");
    second = InstanceMutex::create("Tovra.Test");
  });
  if (skipped) GTEST_SKIP() << *skipped;
  ASSERT_TRUE(*first) << first->error().chain();
  EXPECT_FALSE((*first)->already_exists());
  ASSERT_TRUE(*second) << second->error().chain();
  EXPECT_TRUE((*second)->already_exists());
  EXPECT_EQ((*second)->owner(), ::getpid());
  EXPECT_TRUE(fs::exists(fallback / ("tovra.mutex-" + std::to_string(::getpid()) + ".Tovra.Test.lock")));
  EXPECT_TRUE(fs::is_empty(runtime_.path()));

  std::optional<base::Result<InstanceMutex>> none;
  const auto all_skipped = with_read_only({runtime_.path(), tmp_.path(), "/tmp", "/dev/shm"}, [&] {
    none = InstanceMutex::create("Tovra.Test");
  });
  if (all_skipped) GTEST_SKIP() << *all_skipped;
  ASSERT_FALSE(*none);
  EXPECT_TRUE(none->error().text().starts_with("no private folder takes the lock file (open " +
                                                (runtime_.path() / "tovra.").string()))
      << none->error().text();
}

}  // namespace
}  // namespace win32
