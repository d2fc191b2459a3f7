// Line framing and the secure stream over a real TLS 1.3 connection on loopback.
#include "net/src/secure/control_line_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "net/src/secure/control.h"
#include "net/src/secure/tls_test_support.h"
#include "net/src/secure/utf8.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using testing::SteppingClock;
using testing::TlsPair;

// Each test gets a fresh TLS connection over loopback and reads its server end through one
// ControlLineReader; only the server configuration is shared, built once for the whole suite.
class ControlLineRead : public ::testing::Test {
 protected:
  // The configuration lives on the heap behind a static pointer, so it is created before the first
  // test and released after the last; connect asserts it is non-null before using it.
  static void SetUpTestSuite() { config_ = new std::shared_ptr<SSL_CTX>(testing::loopback_server_config()); }
  static void TearDownTestSuite() {
    delete config_;
    config_ = nullptr;
  }

  // A connection whose server side measures time with `clock`.
  void connect(const base::Clock& clock) {
    ASSERT_TRUE(*config_);
    pair_ = TlsPair::connect(**config_, clock);
    ASSERT_TRUE(pair_);
    // The reader can only be built once the pair exists, hence std::optional and emplace; it keeps
    // whatever bytes follow a returned line for the next call.
    reader_.emplace(pair_->server);
  }

  // Turns the out-parameter form of read_control_line into a Result that holds the line, passing
  // any error through unchanged, so tests can compare with .value() directly.
  base::Result<std::string> read_line() {
    std::string line;
    auto result = read_control_line(*reader_, line);
    if (!result) return tl::unexpected(std::move(result).error());
    return line;
  }

  static std::shared_ptr<SSL_CTX>* config_;
  std::unique_ptr<TlsPair> pair_;
  std::optional<ControlLineReader> reader_;
};

std::shared_ptr<SSL_CTX>* ControlLineRead::config_ = nullptr;

// Both lines arrive in one write, so the first read leaves the whole second line, LF included, in
// the reader's buffer, and buffered() counts exactly those bytes.
TEST_F(ControlLineRead, TwoLinesInOneRecordComeFromTheBuffer) {
  SteppingClock clock(100ms);
  connect(clock);
  const std::string second = "{\"type\":\"ping\",\"id\":1,\"phone_us\":2}\n";
  pair_->client_write("{\"type\":\"flip\"}\n" + second);
  EXPECT_EQ(read_line().value(), "{\"type\":\"flip\"}\n");
  EXPECT_EQ(reader_->buffered(), second.size());
  // With the socket shut, only the buffer can still give the second line.
  ASSERT_TRUE(pair_->server->shutdown(ShutdownDirection::Both));
  EXPECT_EQ(read_line().value(), second);
  // With the buffer now empty this read has to go to the shut socket, and that failure carries the
  // outer text "control channel read".
  auto third = read_line();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "control channel read");
}

// The 4096-byte limit counts the CR: 4094 letters plus CR and LF make 4096 bytes and pass, coming
// back with the CR kept, while 4095 letters plus CR and LF make 4097 and are refused.
TEST_F(ControlLineRead, KeepsCarriageReturnAndCountsIt) {
  SteppingClock clock(100ms);
  connect(clock);
  std::string crlf_line = std::string(4094, 'a') + "\r\n";
  pair_->client_write(crlf_line);
  EXPECT_EQ(read_line().value(), crlf_line);
  pair_->client_write(std::string(4095, 'b') + "\r\n");
  auto too_long = read_line();
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().chain(), "control line too long");
}

// The limit without a CR: 4095 bytes plus LF is exactly 4096 and is read, and 4096 bytes plus LF
// is 4097 and fails with the same error as the CR case.
TEST_F(ControlLineRead, TakesLinesOfUpTo4096Bytes) {
  SteppingClock clock(100ms);
  connect(clock);
  std::string longest = std::string(4095, 'x') + "\n";
  pair_->client_write(longest);
  EXPECT_EQ(read_line().value(), longest);
  pair_->client_write(std::string(4096, 'y') + "\n");
  auto too_long = read_line();
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().chain(), "control line too long");
}

// Two 3000-byte writes with no LF hold 6000 bytes, so the read fails once the held bytes pass the
// limit instead of waiting for a line end.
TEST_F(ControlLineRead, RefusesLongTextWithoutLineFeed) {
  SteppingClock clock(100ms);
  connect(clock);
  pair_->client_write(std::string(3000, 'x'));
  pair_->client_write(std::string(3000, 'x'));
  auto too_long = read_line();
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().chain(), "control line too long");
}

// The first write stops after the lead byte of a two-byte character and the second starts with its
// continuation byte; the line still comes back whole, so UTF-8 is judged on the joined line and
// not on each record.
TEST_F(ControlLineRead, JoinsACharacterSplitAcrossRecords) {
  SteppingClock clock(100ms);
  connect(clock);
  pair_->client_write("{\"type\":\"log\",\"level\":\"caf\xc3");
  pair_->client_write("\xa9\",\"message\":\"\"}\n");
  EXPECT_EQ(read_line().value(), "{\"type\":\"log\",\"level\":\"caf\xc3\xa9\",\"message\":\"\"}\n");
}

// The first record ends inside a character; the rest arrives only after the stream has
// reported a time-out, and the bytes kept from before it complete the character.
TEST_F(ControlLineRead, JoinsACharacterSplitAcrossATimeOut) {
  SteppingClock clock(1s);
  connect(clock);
  pair_->client_write("caf\xc3");
  // The rest of the character is written only once the clock reaches 5 s, after the stream has
  // already timed out with the lead byte held.
  clock.at(5s, [this] { pair_->client_write("\xa9\n"); });
  EXPECT_EQ(read_line().value(), "caf\xc3\xa9\n");
  // The stream gave up its 3-second wait once before the rest came.
  EXPECT_GE(clock.elapsed(), 6s);
}

// Same split, but at a token boundary: one time-out while half a line is held does not end the
// read.
TEST_F(ControlLineRead, WaitsForTheSecondHalfFiveSecondsLater) {
  SteppingClock clock(1s);
  connect(clock);
  pair_->client_write("{\"type\":");
  clock.at(5s, [this] { pair_->client_write("\"flip\"}\n"); });
  EXPECT_EQ(read_line().value(), "{\"type\":\"flip\"}\n");
}

// With nothing sent the read ends by time-out, and the error has exactly two texts: the outer
// "control channel read" and the socket's own time-out message.
TEST_F(ControlLineRead, GivesUpOnSilenceAfterEightSeconds) {
  SteppingClock clock(1s);
  connect(clock);
  auto line = read_line();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().text(), "control channel read");
  ASSERT_EQ(line.error().texts().size(), 2u);
  // The socket's time-out in the system's words.
#ifdef _WIN32
  EXPECT_EQ(line.error().texts()[1], base::SocketError::of(base::SocketCondition::TimedOut).text());
#else
  // On POSIX systems this is the system's wording for EAGAIN.
  EXPECT_EQ(line.error().texts()[1], "Resource temporarily unavailable");
#endif
  // The time-outs come about every 3 seconds; the first at or after 8 seconds ends the read.
  EXPECT_GE(clock.elapsed(), 8s);
  EXPECT_LE(clock.elapsed(), 12s);
}

// A peer that sends one byte a second never lets a read time out: the silence rule alone
// would wait for its line however long it takes; a deadline ends the read.
class TrickleRead : public ControlLineRead {
 protected:
  // Schedules one single-byte write per clock second, from 1 s up to `bytes` s, the last one being
  // the LF; with 30 bytes the line is 29 'x' and a LF, complete at 30 s.
  void trickle(SteppingClock& clock, int bytes) {
    for (int i = 1; i <= bytes; ++i) {
      clock.at(i * 1s, [this, i, bytes] { pair_->client_write(i < bytes ? "x" : "\n"); });
    }
  }
};

// Without a deadline the read sits through all 30 s, since no gap between bytes is long enough to
// count as silence.
TEST_F(TrickleRead, OutlastsTheSilenceRule) {
  SteppingClock clock(1s);
  connect(clock);
  trickle(clock, 30);
  EXPECT_EQ(read_line().value(), std::string(29, 'x') + "\n");
  EXPECT_GE(clock.elapsed(), 30s);
}

TEST_F(TrickleRead, EndsAtTheDeadline) {
  SteppingClock clock(1s);
  connect(clock);
  trickle(clock, 30);
  std::string line;
  // The deadline is absolute and taken from the same clock; the read stops between 10 s and 15 s
  // with the cause "timed out" while the trickle is still going.
  auto result = read_control_line(*reader_, line, clock.now() + 10s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "control channel read: timed out");
  EXPECT_GE(clock.elapsed(), 10s);
  EXPECT_LT(clock.elapsed(), 15s);
}

// A deadline only caps the wait: a line already sent returns at once and fills `line` as usual.
TEST_F(ControlLineRead, DeadlineLeavesAPromptLineAlone) {
  SteppingClock clock(100ms);
  connect(clock);
  pair_->client_write("{\"type\":\"flip\"}\n");
  std::string line;
  ASSERT_TRUE(read_control_line(*reader_, line, clock.now() + 10s));
  EXPECT_EQ(line, "{\"type\":\"flip\"}\n");
}

// A line holding an invalid byte fails as a whole, and `line` is left empty rather than holding
// the bytes before the fault.
TEST_F(ControlLineRead, RefusesInvalidUtf8AndDropsItsBytes) {
  SteppingClock clock(100ms);
  connect(clock);
  pair_->client_write("ab\xff\n");
  std::string line;
  auto result = read_control_line(*reader_, line);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "control channel read: stream did not contain valid UTF-8");
  EXPECT_EQ(line, "");
}

// After close_notify the complete first line is still returned; the unfinished tail is never
// handed back, and the next read reports an orderly close.
TEST_F(ControlLineRead, ReportsAProperCloseAsClosed) {
  SteppingClock clock(100ms);
  connect(clock);
  pair_->client_write("{\"type\":\"flip\"}\n{\"type\"");
  pair_->client_close_notify();
  EXPECT_EQ(read_line().value(), "{\"type\":\"flip\"}\n");
  auto partial = read_line();
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().chain(), "control channel closed");
}

// Without close_notify the same partial data ends in a read error instead, so an orderly close and
// a cut connection give different texts.
TEST_F(ControlLineRead, ReportsADroppedConnectionAsUnexpectedEnd) {
  SteppingClock clock(100ms);
  connect(clock);
  pair_->client_write("{\"type\"");
  pair_->client_drop();
  auto partial = read_line();
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().chain(), "control channel read: unexpected eof while reading");
}

// Uses the real steady clock; the thread blocks in read_line, and the shutdown from this thread 50
// ms later has to wake it with a read error.
TEST_F(ControlLineRead, ShutdownEndsAWaitingRead) {
  connect(base::steady_clock());
  base::Result<std::string> line = base::fail("not read");
  std::thread reader([&] { line = read_line(); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(pair_->server->shutdown(ShutdownDirection::Both));
  reader.join();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().text(), "control channel read");
}

TEST(SendControl, WritesTheLineOnTheStream) {
  auto config = testing::loopback_server_config();
  ASSERT_TRUE(config);
  auto pair = TlsPair::connect(*config);
  ASSERT_TRUE(pair);
  // The session is the largest uint64 and the name is absent, which shows in the expected text as
  // a full integer and no name member.
  ASSERT_TRUE(send_control(*pair->server, control::Welcome{18446744073709551615u, 5000, "ab", std::nullopt}));
  ASSERT_TRUE(send_control(*pair->server, control::Pause{false}));
  std::string expected =
      "{\"type\":\"welcome\",\"session\":18446744073709551615,\"udp_port\":5000,\"key\":\"ab\"}\n"
      "{\"type\":\"pause\",\"paused\":false}\n";
  // client_read takes exactly the byte count of both lines, so the two sends must arrive in order
  // with nothing between them.
  EXPECT_EQ(pair->client_read(expected.size()), expected);
}

// A reader waiting for a line holds the lock only for one short attempt at a time, so the
// writer gets through meanwhile.
TEST(SendControl, WritesWhileAReaderWaits) {
  auto config = testing::loopback_server_config();
  ASSERT_TRUE(config);
  auto pair = TlsPair::connect(*config);
  ASSERT_TRUE(pair);
  ControlLineReader reader(pair->server);
  std::string line;
  base::Result<void> read = base::fail("not read");
  // This thread stays in read_control_line while all 20 sends below run; they would stall if the
  // reader held the stream for its whole wait.
  std::thread reading([&] { read = read_control_line(reader, line); });

  std::string expected;
  // The expected bytes are what control_line makes for each message, so the check covers framing
  // and order rather than hand-written text.
  for (uint64_t id = 0; id < 20; ++id) {
    ASSERT_TRUE(send_control(*pair->server, control::Pong{id, id * 10}));
    expected += control_line(control::Pong{id, id * 10});
  }
  EXPECT_EQ(pair->client_read(expected.size()), expected);
  pair->client_write("{\"type\":\"flip\"}\n", TlsPair::Reader::AlreadyWaiting);
  reading.join();
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(line, "{\"type\":\"flip\"}\n");
}

// Writing to a phone that has gone fails with an error value instead of a SIGPIPE that
// would end the process.
TEST(SendControl, FailsAfterThePhoneHasGone) {
  auto config = testing::loopback_server_config();
  ASSERT_TRUE(config);
  auto pair = TlsPair::connect(*config);
  ASSERT_TRUE(pair);
  // The server may still accept a few writes before it notices the close, so the loop keeps
  // sending every 10 ms, up to 100 tries, and stops at the first failure.
  pair->client_close();
  base::Result<void> sent;
  for (int attempt = 0; attempt < 100 && sent; ++attempt) {
    sent = send_control(*pair->server, control::Stats{static_cast<uint64_t>(attempt)});
    if (sent) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(sent);
  // Only a non-empty error text is required, since the wording depends on how the system reports
  // the broken connection.
  EXPECT_FALSE(sent.error().text().empty());
}

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
};
// Shows the case name in gtest output instead of its raw bytes.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8Check : public ::testing::TestWithParam<Utf8Case> {};

// valid_utf8 must match the flag both ways: well-formed text, the empty string included, passes,
// and each malformed kind fails.
TEST_P(Utf8Check, AcceptsOnlyWellFormedText) { EXPECT_EQ(valid_utf8(GetParam().bytes), GetParam().valid); }

// LargestCodePoint and AboveRange, and TwoByte and Truncated, sit on either side of a limit;
// Overlong, OverlongThreeByte and Surrogate have a correct shape yet must still fail.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8Check,
                         ::testing::Values(Utf8Case{"Ascii", "abc\n", true}, Utf8Case{"Empty", "", true},
                                           Utf8Case{"TwoByte", "\xc3\xa9", true},
                                           Utf8Case{"FourByte", "\xf0\x9f\x93\xb7", true},
                                           Utf8Case{"LargestCodePoint", "\xf4\x8f\xbf\xbf", true},
                                           Utf8Case{"Truncated", "\xc3", false},
                                           Utf8Case{"LoneContinuation", "\xa9", false},
                                           Utf8Case{"Overlong", "\xc0\xaf", false},
                                           Utf8Case{"OverlongThreeByte", "\xe0\x80\xaf", false},
                                           Utf8Case{"Surrogate", "\xed\xa0\x80", false},
                                           Utf8Case{"AboveRange", "\xf4\x90\x80\x80", false},
                                           Utf8Case{"InvalidByte", "\xff", false},
                                           Utf8Case{"BadContinuation", "\xe2\x82\x41", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace net
