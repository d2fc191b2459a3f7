// The phone-sim program as the end-to-end checks run it: a separate process given a pairing
// file, streaming to a stand-in desktop and writing its counters.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "base/file.h"
#include "base/testing/child_process.h"
#include "net/src/phone/testing/fake_desktop.h"

namespace phone_sim {
namespace {

using namespace std::chrono_literals;
using base::testing::ChildProcess;
using testing::FakeDesktop;
using testing::TempFolder;

// Runs the phone-sim binary at PHONE_SIM_PATH as a child process with the given arguments, and
// returns null if it cannot be spawned.
std::unique_ptr<ChildProcess> start_program(std::vector<std::string> args) {
  // The program path goes first, so the caller passes only the flags.
  args.insert(args.begin(), PHONE_SIM_PATH);
  return ChildProcess::spawn(args);
}

// Checks the full exchange in its required order: connect, hello, welcome, the --log message, ten
// frames, exit code 0, and then the counters in both the JSON file and the printed summary.
TEST(PhoneSimProgram, StreamsFromAPairingFileAndWritesItsCounters) {
  auto started = FakeDesktop::start();
  ASSERT_TRUE(started) << started.error().chain();
  FakeDesktop& desktop = **started;
  TempFolder folder;
  std::string pairing_file = (folder.path() / "pairing.txt").string();
  std::string stats_file = (folder.path() / "stats.json").string();
  // The temporary stream is closed at the end of this statement, so the URL and its newline are on
  // disk before the program starts.
  std::ofstream(pairing_file) << pairing_url(desktop.pairing()) << "\n";

  auto program = start_program({"--pairing-file", pairing_file, "--width", "320", "--height", "240", "--frames",
                                "10", "--threads", "1", "--stats-json", stats_file, "--log", "hello from the test"});
  ASSERT_TRUE(program);
  ASSERT_TRUE(desktop.accept(20s));
  auto hello = desktop.read_first_message();
  ASSERT_TRUE(hello) << hello.error().chain();
  // The log line is expected only after the welcome and before any frame, as the next message.
  ASSERT_TRUE(desktop.welcome());
  EXPECT_EQ(desktop.next_message(20s), net::Control(net::control::Log{"info", "hello from the test"}));
  // Ten frames, matching --frames 10.
  EXPECT_EQ(desktop.receive_frames(10, 20s).size(), 10u);
  EXPECT_EQ(program->finish(60s), 0);

  auto stats = base::read_text_file(stats_file);
  ASSERT_TRUE(stats) << stats.error().chain();
  auto json = nlohmann::json::parse(*stats);
  EXPECT_EQ(json["frames_sent"], 10);
  // Of the ten frames, exactly one is expected to be a keyframe.
  EXPECT_EQ(json["keyframes_sent"], 1);
  // The summary on the program's output must report the same counts as the JSON file.
  EXPECT_NE(program->output().find("phone-sim: frames=10 keyframes=1"), std::string::npos) << program->output();
}

TEST(PhoneSimProgram, ExitsWithOneWhenPairingFails) {
  auto started = FakeDesktop::start();
  ASSERT_TRUE(started) << started.error().chain();
  FakeDesktop& desktop = **started;
  PairingInfo wrong = desktop.pairing();
  // Replaces the pin, so that the desktop's certificate no longer matches it.
  wrong.pin = std::string(64, '0');
  auto program = start_program({"--pairing-url", pairing_url(wrong)});
  ASSERT_TRUE(program);
  ASSERT_TRUE(desktop.accept(20s));
  // Exit code 1 marks a pairing failure, which is kept apart from code 2 for a bad command line.
  EXPECT_EQ(program->finish(60s), 1);
  EXPECT_NE(program->output().find("phone-sim: desktop certificate does not match the pairing pin"),
            std::string::npos)
      << program->output();
}

// No desktop is started, because the program must reject the URL before it connects to anything.
TEST(PhoneSimProgram, ExitsWithTwoForABadCommandLine) {
  auto program = start_program({"--pairing-url", "http://example"});
  ASSERT_TRUE(program);
  EXPECT_EQ(program->finish(60s), 2);
  EXPECT_NE(program->output().find("phone-sim: --pairing-url: not a Tovra pairing URL"), std::string::npos)
      << program->output();
  EXPECT_NE(program->output().find("usage: phone-sim"), std::string::npos);
}

}  // namespace
}  // namespace phone_sim
