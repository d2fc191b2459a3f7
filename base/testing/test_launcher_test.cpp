// The launcher that CTest starts every test through: the folders and the namespace it gives a
// test, and what it does about what the test leaves behind or a test that runs too long. Each
// case runs the launcher on a small shell script in the part of a test.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_folder.h"

namespace base::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Outcome launch(const std::string& script, std::optional<std::string> timeout = std::nullopt) {
  std::vector<std::string> command{"env"};
  if (timeout) command.push_back("TOVRA_TEST_TIMEOUT=" + *timeout);
  for (const std::string& part : {std::string(TEST_LAUNCHER_PATH), std::string("sh"), std::string("-c"), script}) {
    command.push_back(part);
  }
  return run(command, 60s);
}

bool process_gone(pid_t pid) {
  std::error_code error;
  return !fs::exists("/proc/" + std::to_string(pid), error);
}

TEST(TestLauncher, GivesTheTestFoldersAndANamespaceOfItsOwnAndRemovesThem) {
  base::ScopedEnvVar outer("TOVRA_SHARED_NAMESPACE", "outer");
  const Outcome outcome = launch(
      "touch \"$TMPDIR/file\" \"$TEST_TMPDIR/captured\" \"$XDG_RUNTIME_DIR/instance.lock\" \"$HOME/.settings\" && "
      "echo \"$TMPDIR $TEST_TMPDIR $XDG_RUNTIME_DIR $HOME $TOVRA_SHARED_NAMESPACE ${LOCALAPPDATA-none} "
      "${XDG_DATA_HOME-none}\"");
  ASSERT_EQ(outcome.status, 0) << outcome.output;
  std::istringstream words(outcome.output);
  std::string tmp, test_tmp, runtime, home, space, local_app_data, data_home;
  words >> tmp >> test_tmp >> runtime >> home >> space >> local_app_data >> data_home;
  EXPECT_EQ(test_tmp, tmp);
  const fs::path root = fs::path(tmp).parent_path();
  EXPECT_EQ(root.parent_path(), fs::temp_directory_path());
  EXPECT_EQ(fs::path(runtime).parent_path(), root);
  EXPECT_EQ(fs::path(home).parent_path(), root);
  EXPECT_TRUE(space.starts_with("outer-")) << space;
  // The user's data folder is not the test's.
  EXPECT_EQ(local_app_data, "none");
  EXPECT_EQ(data_home, "none");
  EXPECT_FALSE(fs::exists(root)) << root;
}

TEST(TestLauncher, EndsNamesAndFailsWhatTheTestLeftRunning) {
  // One child of the test, and one that left its parents to become nobody's.
  const Outcome outcome = launch("sleep 301 & echo $!; sh -c 'setsid sleep 302 & echo $!'; exit 0");
  EXPECT_EQ(outcome.status, 1) << outcome.output;
  std::istringstream words(outcome.output);
  pid_t child = 0, orphan = 0;
  words >> child >> orphan;
  EXPECT_NE(outcome.output.find("test launcher: the test left these behind (now removed):\n"), std::string::npos)
      << outcome.output;
  EXPECT_NE(outcome.output.find(": sleep 301\n"), std::string::npos) << outcome.output;
  EXPECT_NE(outcome.output.find(": sleep 302\n"), std::string::npos) << outcome.output;
  EXPECT_TRUE(process_gone(child));
  EXPECT_TRUE(process_gone(orphan));
  // What ends by itself once the test has ended is not left behind.
  EXPECT_EQ(launch("sleep 0.3 & exit 0").status, 0);
}

TEST(TestLauncher, EndsATestThatRunsTooLongWithSigtermFirst) {
  TempFolder folder("tovra-launcher-test");
  const fs::path socket = folder.path() / "socket";
  // A server that removes its socket when it is told to end, as Xvfb does.
  const Outcome outcome = launch(
      "touch '" + socket.string() + "'; sh -c 'trap \"rm -f " + socket.string() +
          "; exit 0\" TERM; while :; do sleep 0.05; done' & wait",
      "1");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.output.find("test launcher: the test did not end within 1 s; these are ended:\n"),
            std::string::npos)
      << outcome.output;
  EXPECT_FALSE(fs::exists(socket));
}

TEST(TestLauncher, RemovesAndFailsSharedMemoryLeftInTheTestsNamespace) {
  const Outcome outcome = launch(
      "touch /dev/shm/tovra.$(id -u).$TOVRA_SHARED_NAMESPACE.Global.Tovra.Frame.v1 "
      "/dev/shm/tovra.$(id -u).$TOVRA_SHARED_NAMESPACE-nested.Global.Tovra.Frame.v1; echo $TOVRA_SHARED_NAMESPACE");
  EXPECT_EQ(outcome.status, 1) << outcome.output;
  const std::string space = outcome.output.substr(0, outcome.output.find('\n'));
  const std::string prefix = "/dev/shm/tovra." + std::to_string(::geteuid()) + "." + space;
  for (const std::string& name : {prefix + ".Global.Tovra.Frame.v1", prefix + "-nested.Global.Tovra.Frame.v1"}) {
    EXPECT_NE(outcome.output.find("  shared memory " + name + "\n"), std::string::npos) << outcome.output;
    EXPECT_FALSE(fs::exists(name)) << name;
  }
}

TEST(TestLauncher, EndsAsTheTestEnded) {
  EXPECT_EQ(launch("exit 3").status, 3);
  // A test ended by a signal ends the launcher by the same signal, which the shell reports as
  // 128 + its number.
  const Outcome outcome = run({"sh", "-c", std::string(TEST_LAUNCHER_PATH) + " sh -c 'kill -USR1 $$'; echo $?"});
  EXPECT_TRUE(outcome.output.ends_with("\n" + std::to_string(128 + SIGUSR1) + "\n")) << outcome.output;
}

}  // namespace
}  // namespace base::testing
