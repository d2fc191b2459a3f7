// The phone-sim program as the end-to-end checks run it: a separate process given a pairing
// file, streaming to a stand-in desktop and writing its counters.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "base/file.h"
#include "tools/phone-sim/test_support.h"

extern char** environ;

namespace phone_sim {
namespace {

using namespace std::chrono_literals;
using testing::FakeDesktop;
using testing::TempFolder;

// Starts the program with its standard error going to `log`.
pid_t start_program(std::vector<std::string> args, const std::string& log) {
  args.insert(args.begin(), PHONE_SIM_PATH);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, PHONE_SIM_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(PhoneSimProgram, StreamsFromAPairingFileAndWritesItsCounters) {
  auto started = FakeDesktop::start();
  ASSERT_TRUE(started) << started.error().chain();
  FakeDesktop& desktop = **started;
  TempFolder folder;
  std::string pairing_file = (folder.path() / "pairing.txt").string();
  std::string stats_file = (folder.path() / "stats.json").string();
  std::string log = (folder.path() / "stderr.txt").string();
  std::ofstream(pairing_file) << pairing_url(desktop.pairing()) << "\n";

  pid_t pid = start_program({"--pairing-file", pairing_file, "--width", "320", "--height", "240", "--frames", "10",
                             "--threads", "1", "--stats-json", stats_file, "--log", "hello from the test"},
                            log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(desktop.accept(20s));
  auto hello = desktop.read_first_message();
  ASSERT_TRUE(hello) << hello.error().chain();
  ASSERT_TRUE(desktop.welcome());
  EXPECT_EQ(desktop.next_message(20s), net::Control(net::control::Log{"info", "hello from the test"}));
  EXPECT_EQ(desktop.receive_frames(10, 20s).size(), 10u);
  EXPECT_EQ(wait_exit(pid), 0);

  auto stats = base::read_text_file(stats_file);
  ASSERT_TRUE(stats) << stats.error().chain();
  auto json = nlohmann::json::parse(*stats);
  EXPECT_EQ(json["frames_sent"], 10);
  EXPECT_EQ(json["keyframes_sent"], 1);
  auto lines = base::read_text_file(log);
  ASSERT_TRUE(lines);
  EXPECT_NE(lines->find("phone-sim: frames=10 keyframes=1"), std::string::npos) << *lines;
}

TEST(PhoneSimProgram, ExitsWithOneWhenPairingFails) {
  auto started = FakeDesktop::start();
  ASSERT_TRUE(started) << started.error().chain();
  FakeDesktop& desktop = **started;
  TempFolder folder;
  std::string log = (folder.path() / "stderr.txt").string();
  PairingInfo wrong = desktop.pairing();
  wrong.pin = std::string(64, '0');
  pid_t pid = start_program({"--pairing-url", pairing_url(wrong)}, log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(desktop.accept(20s));
  EXPECT_EQ(wait_exit(pid), 1);
  auto lines = base::read_text_file(log);
  ASSERT_TRUE(lines);
  EXPECT_NE(lines->find("phone-sim: desktop certificate does not match the pairing pin"), std::string::npos)
      << *lines;
}

TEST(PhoneSimProgram, ExitsWithTwoForABadCommandLine) {
  TempFolder folder;
  std::string log = (folder.path() / "stderr.txt").string();
  pid_t pid = start_program({"--pairing-url", "http://example"}, log);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid), 2);
  auto lines = base::read_text_file(log);
  ASSERT_TRUE(lines);
  EXPECT_NE(lines->find("phone-sim: --pairing-url: not a Tovra pairing URL"), std::string::npos) << *lines;
  EXPECT_NE(lines->find("usage: phone-sim"), std::string::npos);
}

}  // namespace
}  // namespace phone_sim
