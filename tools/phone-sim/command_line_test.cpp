/*
 * Tests parse_command_line. Each of the three accepted pairing forms must yield the same kPairing.
 * One call that sets every option checks that each value is stored, with its unit conversion. A
 * table of refused command lines checks the exact error chain each one produces. kToken and kPin
 * are 64 hex digits, so they pass the pairing checks.
 */
#include "tools/phone-sim/command_line.h"

#include <gtest/gtest.h>

#include <fstream>

#include "net/src/phone/testing/fake_desktop.h"

namespace phone_sim {
namespace {

const std::string kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kPin = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
const std::string kUrl = "tovra://pair?v=1&host=127.0.0.1&port=40000&token=" + kToken + "&pin=" + kPin;
const PairingInfo kPairing{"127.0.0.1", 40000, kToken, kPin};

TEST(CommandLine, TakesThePairingUrl) {
  auto line = parse_command_line({"--pairing-url", kUrl});
  ASSERT_TRUE(line) << line.error().chain();
  EXPECT_EQ(line->options.pairing, kPairing);
  // Defaults: a mode the desktop accepts.
  EXPECT_EQ(line->options.codec, net::Codec::H264);
  // These defaults apply when only a pairing is given.
  EXPECT_EQ(line->options.width, 1280u);
  EXPECT_EQ(line->options.height, 720u);
  EXPECT_EQ(line->options.fps, 30u);
}

TEST(CommandLine, TakesThePairingFile) {
  testing::TempFolder folder;
  std::string path = (folder.path() / "pairing.txt").string();
  // The temporary stream is closed at the end of the statement, so the file is complete before it
  // is parsed. The trailing newline must still be accepted.
  std::ofstream(path) << kUrl << "\n";
  auto line = parse_command_line({"--pairing-file", path});
  ASSERT_TRUE(line) << line.error().chain();
  EXPECT_EQ(line->options.pairing, kPairing);
}

TEST(CommandLine, TakesThePairingInParts) {
  auto line = parse_command_line({"--host", "127.0.0.1", "--port", "40000", "--token", kToken, "--pin", kPin});
  ASSERT_TRUE(line) << line.error().chain();
  EXPECT_EQ(line->options.pairing, kPairing);
}

// Edge values check range ends and conversions: first-frame-id 4294967295 is the inclusive
// uint32_t maximum, bitrate 4000 must become 4'000'000, seconds 2.5 must become 2500 ms, and
// ping-interval 0 is allowed.
TEST(CommandLine, ReadsEveryOption) {
  auto line = parse_command_line({"--pairing-url", kUrl, "--name", "Pixel", "--codec", "hevc", "--width", "1920",
                                  "--height", "1080", "--fps", "60", "--bitrate", "4000", "--keyframe-interval",
                                  "30", "--threads", "1", "--first-frame-id", "4294967295", "--frames", "100",
                                  "--seconds", "2.5", "--ping-interval", "0", "--drop-every", "7", "--reorder",
                                  "--pause-at", "10", "--pause-for", "250", "--log", "hello", "--log-error", "bad",
                                  "--tls12", "--stats-json", "/tmp/s.json"});
  ASSERT_TRUE(line) << line.error().chain();
  const PhoneSimOptions& o = line->options;
  EXPECT_EQ(o.name, "Pixel");
  EXPECT_EQ(o.codec, net::Codec::Hevc);
  EXPECT_EQ(o.width, 1920u);
  EXPECT_EQ(o.height, 1080u);
  EXPECT_EQ(o.fps, 60u);
  EXPECT_EQ(o.bitrate, 4'000'000u);
  EXPECT_EQ(o.keyframe_interval, 30u);
  EXPECT_EQ(o.encoder_threads, 1);
  EXPECT_EQ(o.first_frame_id, 4294967295u);
  EXPECT_EQ(o.max_frames, 100u);
  EXPECT_EQ(o.max_duration, Millis{2500});
  EXPECT_EQ(o.ping_interval, Millis{0});
  EXPECT_EQ(o.drop_every, 7u);
  EXPECT_TRUE(o.reorder);
  EXPECT_EQ(o.pause_at_frame, 10u);
  EXPECT_EQ(o.pause_for, Millis{250});
  ASSERT_EQ(o.logs.size(), 2u);
  EXPECT_EQ(o.logs[0], (net::control::Log{"info", "hello"}));
  EXPECT_EQ(o.logs[1], (net::control::Log{"error", "bad"}));
  EXPECT_EQ(o.tls, TlsVersions::Tls12Only);
  EXPECT_EQ(line->stats_json, "/tmp/s.json");
}

struct BadLine {
  const char* label;
  std::vector<std::string> args;
  std::string error;
};
// When a case fails, gtest prints the label instead of dumping the struct's bytes.
void PrintTo(const BadLine& c, std::ostream* os) { *os << c.label; }

class CommandLineRefuses : public ::testing::TestWithParam<BadLine> {};

// The whole chain is compared, so the option prefixes added by TRY_CONTEXT are checked as well.
TEST_P(CommandLineRefuses, Case) {
  auto line = parse_command_line(GetParam().args);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().chain(), GetParam().error);
}

// The labels also name the test instances through the lambda at the end. bad_codec shows that
// codec names are case-sensitive. bad_pin_part shows that errors from the parts path carry no
// option prefix. missing_file expects the system's own text after the path.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineRefuses,
    ::testing::Values(
        BadLine{"nothing", {}, "give the pairing with --pairing-url, --pairing-file or --host/--port/--token/--pin"},
        BadLine{"two_sources", {"--pairing-url", kUrl, "--host", "h"}, "give the pairing only one way"},
        BadLine{"parts_missing", {"--host", "h", "--port", "1"}, "--host, --port, --token and --pin go together"},
        BadLine{"bad_url", {"--pairing-url", "tovra://pair?v=1"}, "--pairing-url: pairing URL is missing \"host\""},
        BadLine{"missing_file",
                {"--pairing-file", "/nonexistent/pairing.txt"},
                "--pairing-file /nonexistent/pairing.txt: open /nonexistent/pairing.txt: No such file or directory"},
        BadLine{"bad_pin_part",
                {"--host", "h", "--port", "1", "--token", kToken, "--pin", "abc"},
                "invalid pin: expected 64 hexadecimal digits"},
        BadLine{"port_out_of_range",
                {"--host", "h", "--port", "70000", "--token", kToken, "--pin", kPin},
                "--port needs a number from 1 to 65535, not \"70000\""},
        BadLine{"value_missing", {"--pairing-url", kUrl, "--fps"}, "--fps needs a value"},
        BadLine{"not_a_number", {"--pairing-url", kUrl, "--width", "wide"}, "--width needs a number from 2 to 8192, not \"wide\""},
        BadLine{"bad_codec", {"--pairing-url", kUrl, "--codec", "H264"}, "--codec takes h264 or hevc, not \"H264\""},
        BadLine{"unknown", {"--pairing-url", kUrl, "--fast"}, "unknown option \"--fast\""}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace phone_sim
