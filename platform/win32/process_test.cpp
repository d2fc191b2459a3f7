// Detached starts of real programs (stub scripts in a temporary folder), and the name mapping
// with starts recorded by the scripted backend.
#include "platform/win32/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "base/env.h"
#include "base/testing/temp_folder.h"
#include "platform/win32/testing/scripted_window_system.h"

namespace win32 {
namespace {

using namespace std::chrono_literals;

// Writes what it was started with, then waits on the folder's fifo until the test lets it end.
constexpr const char* kStub = R"SH(#!/bin/sh
dir="$(dirname "$0")"
out="$dir/out.$(basename "$0")"
{
  echo "argc=$#"
  echo "arg1=$1"
  echo "env=$TOVRA_PROBE"
  echo "ppid=$PPID"
  echo "pid=$$"
  echo "fds=$(ls /proc/$$/fd | tr '\n' ' ')"
} > "$out.tmp"
mv "$out.tmp" "$out"
read line < "$dir/fifo"
)SH";

// Each test gets its own temporary folder holding a fifo; a stub blocks on it after writing its
// record, so a test can inspect a program that is still running and then let it end with release.
class DetachedStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stub's read opens the fifo for reading, which blocks until a writer opens it.
    ASSERT_EQ(mkfifo((folder.path() / "fifo").c_str(), 0600), 0);
  }

  // The default owner_all makes the stub executable; fewer permissions give a file that exec
  // refuses.
  std::filesystem::path stub(const std::string& name, std::filesystem::perms perms = std::filesystem::perms::owner_all) {
    const std::filesystem::path p = folder.path() / name;
    std::ofstream(p) << kStub;
    std::filesystem::permissions(p, perms);
    return p;
  }

  // The stub's record, once it has written it.
  std::map<std::string, std::string> record_of(const std::string& name) {
    // Polls every 10 ms for up to 20 s; the stub writes a .tmp file and renames it, so once the
    // name exists the record is complete.
    const std::filesystem::path p = folder.path() / ("out." + name);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(p) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::map<std::string, std::string> fields;
    std::ifstream in(p);
    std::string line;
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
  }

  // Zero patience means one attempt, so a stub that never reached the fifo does not hold up the
  // teardown.
  void TearDown() override { release(0s); }

  // Lets the stub waiting on the fifo end; it may not have opened it yet.
  void release(std::chrono::milliseconds patience = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      // A non-blocking write open of a fifo fails while no reader has it open, instead of
      // blocking; the loop retries until the stub is reading.
      const int fd = open((folder.path() / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        ssize_t n = write(fd, "go\n", 3);
        EXPECT_EQ(n, 3);
        close(fd);
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Signal 0 only checks that the process exists; a zombie still counts, so alive turning false
  // means the process was reaped.
  static bool alive(pid_t pid) { return kill(pid, 0) == 0; }

  base::testing::TempFolder folder{"tovra-start"};
};

TEST_F(DetachedStart, UpdaterBesideTheProgramRunsWithoutArgumentsUnwaitedAndUnzombied) {
  const std::filesystem::path updater = stub("tovra-update");
  // A descriptor this process holds open without close-on-exec must not reach the program.
  const int marker = fcntl(open("/dev/null", O_RDONLY), F_DUPFD, 47);
  ASSERT_GE(marker, 47);
  base::ScopedEnvVar probe("TOVRA_PROBE", "inherited");

  // The mapping strips ".exe", so the stub "tovra-update" in the same folder runs.
  ASSERT_TRUE(start_detached(updater.parent_path() / "tovra-update.exe", std::nullopt));
  // Returned while the program still waits on the fifo: the start does not wait for it.
  std::map<std::string, std::string> r = record_of("tovra-update");
  EXPECT_EQ(r["argc"], "0");
  EXPECT_EQ(r["env"], "inherited");
  // The double fork leaves the stub's parent as whatever adopted it, not this process.
  EXPECT_NE(r["ppid"], std::to_string(getpid())) << "adopted by the system, not our child";
  // The fds list is space-separated with a trailing space; padding both sides keeps, say, 47 from
  // matching inside 147.
  EXPECT_EQ((" " + r["fds"]).find(" " + std::to_string(marker) + " "), std::string::npos) << r["fds"];
  const pid_t pid = std::stoi(r["pid"]);
  EXPECT_TRUE(alive(pid));
  release();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (alive(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(pid)) << "ended and reaped by the system";
  errno = 0;
  // With WNOHANG, -1 and ECHILD mean this process has no children at all, so the intermediate fork
  // was already reaped by the start.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no child of ours is left behind";
  EXPECT_EQ(errno, ECHILD);
  close(marker);
}

TEST_F(DetachedStart, WhatTheProgramSetForItsOwnLibrariesIsNotHandedOn) {
  const std::filesystem::path updater = stub("tovra-update");
  base::ScopedEnvVar cleanup("TOVRA_PROBE", std::nullopt);
  // Set for this process's own use only, so the started program's environment must lack it.
  base::set_private_env_var("TOVRA_PROBE", "private");
  ASSERT_TRUE(start_detached(updater.parent_path() / "tovra-update.exe", std::nullopt));
  std::map<std::string, std::string> r = record_of("tovra-update");
  EXPECT_EQ(r["env"], "");
  release();
}

TEST_F(DetachedStart, ExplorerAndNotepadStartXdgOpenWithTheOneArgumentAsItIs) {
  stub("xdg-open");
  // The folder goes first on the search path, so its stub is the xdg-open that is found.
  base::ScopedEnvVar path("PATH", folder.path().string() + ":" + base::env_var("PATH").value_or("/usr/bin:/bin"));
  // Spaces, a semicolon, a command substitution, quotes and a glob: all must arrive as one
  // unchanged argument.
  const std::string argument = "/tmp/a b;$(touch pwned) 'q\" *";
  ASSERT_TRUE(start_detached("notepad.exe", argument));
  std::map<std::string, std::string> r = record_of("xdg-open");
  EXPECT_EQ(r["argc"], "1");
  EXPECT_EQ(r["arg1"], argument);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "pwned")) << "no shell reads the argument";
  release();
}

TEST_F(DetachedStart, FailedStartsGiveTheSystemsText) {
  auto missing = start_detached(folder.path() / "tovra-update.exe", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory");

  // Readable but not executable, the stub makes exec fail with EACCES; that case is only checked
  // when not running as root.
  stub("tovra-update", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  if (geteuid() != 0) {
    auto refused = start_detached(folder.path() / "tovra-update.exe", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Permission denied");
  }

  // The folder holds no xdg-open, so with it as the whole search path the opener is not found.
  base::ScopedEnvVar path("PATH", folder.path().string());
  auto no_opener = start_detached("explorer.exe", "/tmp");
  ASSERT_FALSE(no_opener);
  EXPECT_EQ(no_opener.error().text(), "No such file or directory");
}

struct MappingCase {
  std::string program;
  std::optional<std::string> argument;
  ProgramStart expected;
};

TEST(ProgramMapping, WindowsNamesBecomeTheLinuxPrograms) {
  // A name without ".exe" is kept as it is, and an empty argument is still passed as one argument.
  const MappingCase cases[] = {
      {"explorer.exe", "ms-settings:privacy-webcam", {"xdg-open", {"ms-settings:privacy-webcam"}}},
      {"notepad.exe", "/data/Tovra/notices/LICENSE.txt", {"xdg-open", {"/data/Tovra/notices/LICENSE.txt"}}},
      {"/opt/tovra/tovra-update.exe", std::nullopt, {"/opt/tovra/tovra-update", {}}},
      // Only the bare names are the system's programs; one in a folder is that file.
      {"/opt/tovra/explorer.exe", std::nullopt, {"/opt/tovra/explorer", {}}},
      {"/usr/bin/env", "", {"/usr/bin/env", {""}}},
  };
  for (const MappingCase& c : cases) {
    EXPECT_EQ(map_program(c.program, c.argument), c.expected) << c.program;
  }
}

TEST(ProgramMapping, ScriptedBackendRecordsStartsAndScriptedFailures) {
  // While ws exists, starts go to it and are recorded instead of run.
  testing::ScriptedWindowSystem ws;
  ASSERT_TRUE(start_detached("explorer.exe", "/home/u/Pictures/Tovra"));
  // Failures are keyed by the mapped executable, after ".exe" is stripped.
  ws.start_failures.emplace("/opt/tovra/tovra-update",
                            base::Error::from_platform(0x80070002, "No such file or directory"));
  auto failed = start_detached("/opt/tovra/tovra-update.exe", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "No such file or directory");
  // Only the successful start is recorded; the scripted failure does not appear.
  EXPECT_EQ(ws.starts, (std::vector<ProgramStart>{{"xdg-open", {"/home/u/Pictures/Tovra"}}}));
}

}  // namespace
}  // namespace win32
