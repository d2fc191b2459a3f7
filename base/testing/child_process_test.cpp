#include "base/testing/child_process.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/testing/temp_folder.h"

namespace base::testing {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, ReadsBothStreamsAndTheExitCode) {
  Outcome out = run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(out.status, 3);
  EXPECT_NE(out.output.find("out\n"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("err\n"), std::string::npos) << out.output;
}

TEST(ChildProcess, AProgramThatCannotStartIsNoChild) {
  EXPECT_EQ(ChildProcess::spawn({"/nonexistent/tovra-program"}), nullptr);
  EXPECT_EQ(run({"/nonexistent/tovra-program"}).status, -1);
}

TEST(ChildProcess, MatchesOnlyWholeLines) {
  auto child = ChildProcess::spawn({"sh", "-c", "printf 'ready port=1\\nready'; exec sleep 30"});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait_for_line_starting("ready ", 10s), "ready port=1");
  // The second "ready" has no line feed yet.
  EXPECT_FALSE(child->wait_for_line("ready", 300ms));
  EXPECT_TRUE(child->wait_for_line("ready port=1", 1s));
}

TEST(ChildProcess, FindsTheNumberAmongWarnings) {
  // As Xvfb names its display when another server holds the first ones.
  auto child = ChildProcess::spawn(
      {"sh", "-c", "echo 'server already running' >&2; echo '12a'; echo ''; echo 7; echo 8; exec sleep 30"});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait_for_number(10s), "7");
  auto silent = ChildProcess::spawn({"sh", "-c", "echo 'no display'; exec sleep 30"});
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->wait_for_number(300ms), std::nullopt);
}

TEST(ChildProcess, IsKilledWhenItOutlivesTheTimeOut) {
  auto child = ChildProcess::spawn({"sh", "-c", "echo started; exec sleep 30"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait_for_line("started", 10s));
  EXPECT_EQ(child->finish(200ms), -1);
}

TEST(ChildProcess, StopsOnASignalItHandles) {
  auto child = ChildProcess::spawn({"sh", "-c", "trap 'echo bye; exit 0' TERM; echo up; while :; do sleep 0.05; done"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait_for_line("up", 10s));
  EXPECT_EQ(child->stop(SIGTERM, 20s), 0);
  EXPECT_NE(child->output().find("bye"), std::string::npos) << child->output();
}

// A descriptor the test keeps open without close-on-exec (a death test's child holds its pipe
// so) is not the program's: whoever waits for the pipe's end does not wait for the program.
TEST(ChildProcess, InheritsNoDescriptorButItsStreams) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  auto child = ChildProcess::spawn({"sh", "-c", "echo up; exec sleep 30"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait_for_line("up", 10s));
  ::close(ends[1]);
  pollfd end{ends[0], POLLIN, 0};
  ASSERT_EQ(::poll(&end, 1, 5000), 1);
  char byte = 0;
  EXPECT_EQ(::read(ends[0], &byte, 1), 0) << "the program holds the pipe open";
  ::close(ends[0]);
}

// A child dropped with its handle is told to end first (SIGTERM), so that a server removes
// its socket; SIGKILL comes only for one that does not end.
TEST(ChildProcess, ADroppedHandleEndsTheChildWithSigtermFirst) {
  TempFolder folder("tovra-child-process-test");
  const std::filesystem::path said = folder.path() / "ended";
  {
    auto child = ChildProcess::spawn(
        {"sh", "-c", "trap 'touch " + said.string() + "; exit 0' TERM; echo up; while :; do sleep 0.05; done"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait_for_line("up", 10s));
  }
  EXPECT_TRUE(std::filesystem::exists(said));
}

TEST(TempFolder, IsRemovedWithItsContent) {
  std::filesystem::path kept;
  {
    TempFolder folder("tovra-temp-folder-test");
    kept = folder.path();
    ASSERT_TRUE(std::filesystem::is_directory(kept));
    std::ofstream(kept / "file") << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace base::testing
