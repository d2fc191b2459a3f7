// The network thread over loopback: a real link (started on 127.0.0.1 with a recording
// responder) and scripted phones that speak through the test phone's TLS client and media
// sender. Timers that matter run on a manual clock.
#include "net/src/lib/network_thread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "base/diag.h"
#include "base/env.h"
#include "base/hex.h"
#include "base/unique_fd.h"
#include "net/src/lib/link_test_support.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using testing::ClockKind;
using testing::LinkTest;
using testing::ScriptedPhone;
using testing::error_text;
using testing::Millis;

// ---------------------------------------------------------------------------------------------
// The first-message rules.

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Starts from a Hello that passes every rule (version 1, the test token, 1280x720 at 30 fps, a
// short name, H264) and applies `change`, so each case differs from an accepted Hello only in the
// fields its lambda edits.
control::Hello hello_with(auto change) {
  control::Hello hello{1, kToken, "Pixel", Codec::H264, 1280, 720, 30};
  change(hello);
  return hello;
}

// One first-message case. `refusal` is compared with the whole error chain, so a case fails if the
// refusal text gains any context.
struct FirstMessageCase {
  std::string name;
  Control message;
  std::optional<std::string> refusal;  // none: accepted
};
// gtest prints a parameter through this overload, so a failing case is shown by its name instead
// of by the bytes of its message variant.
void PrintTo(const FirstMessageCase& c, std::ostream* os) { *os << c.name; }

class FirstMessage : public ::testing::TestWithParam<FirstMessageCase> {};

// An accepted case must come back equal to the message sent. This includes the upper-case token,
// so the check compares tokens without regard to case and returns the Hello as it came.
TEST_P(FirstMessage, FollowsTheRulesInOrder) {
  const FirstMessageCase& c = GetParam();
  auto checked = check_first_message(c.message, kToken);
  if (c.refusal) {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().chain(), *c.refusal);
  } else {
    ASSERT_TRUE(checked) << checked.error().chain();
    EXPECT_EQ(*checked, std::get<control::Hello>(c.message));
  }
}

// The cast to unsigned char comes first because std::toupper on a negative char value is undefined
// behaviour.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The one text for every pairing failure: wrong token length, a non-hex character, another token,
// an empty token, and any version other than 1. The phone cannot tell them apart.
const std::string kPairing = "pairing rejected; scan the desktop QR";
const std::string kMode = "unsupported video mode";

// Besides single rules, two cases prove the order of the checks: token before mode
// (WrongTokenBeforeMode) and mode before name length (ModeBeforeName). Accepted modes here are
// 1280x720@30, 1920x1080@60 and 3840x2160@60. The refused ones are 1080p at 25 fps, portrait
// 1080x1920, 2560x1440 and 24 fps.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirstMessage,
    ::testing::Values(
        FirstMessageCase{"PairRequest", control::PairRequest{1, "Pixel"},
                         "scan the desktop QR to establish certificate trust"},
        FirstMessageCase{"Ping", control::Ping{1, 2}, "expected hello"},
        FirstMessageCase{"Welcome", control::Welcome{1, 2, kToken, std::nullopt}, "expected hello"},
        FirstMessageCase{"Good", hello_with([](auto&) {}), std::nullopt},
        FirstMessageCase{"UpperCaseToken", hello_with([](auto& h) { h.token = upper(kToken); }), std::nullopt},
        FirstMessageCase{"TokenOf63", hello_with([](auto& h) { h.token.pop_back(); }), kPairing},
        FirstMessageCase{"TokenOf62", hello_with([](auto& h) { h.token.resize(62); }), kPairing},
        FirstMessageCase{"TokenWithG", hello_with([](auto& h) { h.token[10] = 'g'; }), kPairing},
        FirstMessageCase{"OtherToken", hello_with([](auto& h) { h.token[63] = '0'; }), kPairing},
        FirstMessageCase{"EmptyToken", hello_with([](auto& h) { h.token.clear(); }), kPairing},
        FirstMessageCase{"Version2", hello_with([](auto& h) { h.version = 2; }), kPairing},
        FirstMessageCase{"Version0", hello_with([](auto& h) { h.version = 0; }), kPairing},
        FirstMessageCase{"WrongTokenBeforeMode",
                         hello_with([](auto& h) {
                           // kToken starts with '0', so this changes the token while width 640
                           // also breaks the mode. The pairing refusal shows that the token is
                           // checked first.
                           h.token[0] = 'f';
                           h.width = 640;
                         }),
                         kPairing},
        FirstMessageCase{"Mode4k60", hello_with([](auto& h) { h.width = 3840, h.height = 2160, h.fps = 60; }),
                         std::nullopt},
        FirstMessageCase{"Mode1080p60", hello_with([](auto& h) { h.width = 1920, h.height = 1080, h.fps = 60; }),
                         std::nullopt},
        FirstMessageCase{"Mode1080p25", hello_with([](auto& h) { h.width = 1920, h.height = 1080, h.fps = 25; }),
                         kMode},
        FirstMessageCase{"Portrait1080", hello_with([](auto& h) { h.width = 1080, h.height = 1920; }), kMode},
        FirstMessageCase{"Mode1440", hello_with([](auto& h) { h.width = 2560, h.height = 1440; }), kMode},
        FirstMessageCase{"ModeBeforeName",
                         hello_with([](auto& h) {
                           // Both fps 24 and an 81-character name are wrong here. The refusal is
                           // kMode, so the mode is checked before the name.
                           h.fps = 24;
                           h.name = std::string(81, 'n');
                         }),
                         kMode},
        FirstMessageCase{"Name80", hello_with([](auto& h) { h.name = std::string(80, 'n'); }), std::nullopt},
        FirstMessageCase{"Name81", hello_with([](auto& h) { h.name = std::string(81, 'n'); }),
                         "phone name too long"},
        FirstMessageCase{"Name40TwoByteCharacters",
                         hello_with([](auto& h) {
                           // Forty two-byte characters make 80 bytes, which is still accepted.
                           h.name.clear();
                           for (int i = 0; i < 40; ++i) h.name += "\xc3\xa9";
                         }),
                         std::nullopt},
        FirstMessageCase{"Hevc", hello_with([](auto& h) { h.codec = Codec::Hevc; }), std::nullopt}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The line printed for a phone's Log.

struct LogCase {
  // The case name, used for the test name and by PrintTo.
  std::string name;
  // The Log as the phone sends it: level, then message.
  control::Log log;
  // The exact line expected from phone_log_line.
  std::string line;
};
void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class PhoneLogLine : public ::testing::TestWithParam<LogCase> {};

// phone_log_line is a pure function, so these cases need no link.
TEST_P(PhoneLogLine, NamesTheLevelAndBlanksControlCharacters) {
  EXPECT_EQ(phone_log_line(GetParam().log), GetParam().line);
}

// Joins `times` copies of `piece`; for example repeat("ab", 3) is "ababab". The result is empty
// when `times` is 0 or less.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Only the exact level "error" prints as error; "ERROR" and "warn" both print as info. Tab, line
// feed, carriage return, DEL and the two-byte control characters each become one blank. The last
// two-byte character in DeleteAndC1 is not a control character and is kept. The cut counts
// characters: 600 two-byte characters keep 500 of them, which is 1000 bytes. A message of exactly
// 500 is left whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, PhoneLogLine,
    ::testing::Values(LogCase{"Error", {"error", "lens cap"}, "phone error: lens cap"},
                      LogCase{"UpperCaseErrorIsInfo", {"ERROR", "x"}, "phone info: x"},
                      LogCase{"OtherLevelIsInfo", {"warn", "x"}, "phone info: x"},
                      LogCase{"TabAndLineFeed", {"info", "a\tb\nc\r"}, "phone info: a b c "},
                      LogCase{"DeleteAndC1", {"info", "a\x7f" "b\xc2\x85" "c\xc2\x9f" "d\xc2\xa0"}, "phone info: a b c d\xc2\xa0"},
                      LogCase{"Cut600To500", {"info", std::string(600, 'x')}, "phone info: " + std::string(500, 'x')},
                      LogCase{"CutCountsCharacters", {"info", repeat("\xc3\xa9", 600)}, "phone info: " + repeat("\xc3\xa9", 500)},
                      LogCase{"Exactly500", {"info", std::string(500, 'y')}, "phone info: " + std::string(500, 'y')},
                      LogCase{"Empty", {"info", ""}, "phone info: "}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Connections over loopback.

template <typename T>
bool is(const std::optional<LinkEvent>& event) {
  // False both when no event came within the wait (empty optional) and when an event of another
  // kind came.
  return event && std::holds_alternative<T>(*event);
}

template <typename T>
bool holds(const std::vector<Control>& messages) {
  // Scans every message the scripted phone has collected so far, in arrival order.
  for (const Control& m : messages) {
    if (std::holds_alternative<T>(m)) return true;
  }
  return false;
}

template <typename T>
size_t count(const std::vector<Control>& messages) {
  // Counts rather than tests for presence, so a test can compare request totals before and after a
  // wait.
  size_t n = 0;
  for (const Control& m : messages) n += std::holds_alternative<T>(m) ? 1 : 0;
  return n;
}

// What a refused connection produces: the Error event with the rule's text, then Disconnected,
// and no line at all for the phone.
struct RefusalCase {
  // The case name, used for the test name and by PrintTo.
  std::string name;
  std::string line;  // written as the first line; "{token}" stands for the link's token
  // The exact text the Error event must carry.
  std::string error;
  // Named only for a paired phone turned away for its mode.
  std::optional<link_event::RefusedMode> refused_mode{};
};
// Prints only the case name, keeping the long raw lines out of test output.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusal : public LinkTest, public ::testing::WithParamInterface<RefusalCase> {};

// Each refusal case runs on a fresh link: one phone connects over TLS, writes its raw line, and
// the test expects exactly an Error event followed by Disconnected. Then it waits up to 10 seconds
// for the desktop to close the connection.
TEST_P(Refusal, SendsErrorThenDisconnectedAndClosesSilently) {
  start();
  auto phone = ScriptedPhone::connect(*link_);
  ASSERT_TRUE(phone) << phone.error().chain();
  std::string line = GetParam().line;
  // 7 is the length of "{token}"; only the first placeholder in a line is replaced.
  if (auto at = line.find("{token}"); at != std::string::npos) line.replace(at, 7, link_->token);
  ASSERT_TRUE((*phone)->control().write_raw(line));

  auto error = next_event();
  ASSERT_TRUE(error_text(error)) << "expected an Error event";
  EXPECT_EQ(*error_text(error), GetParam().error);
  // refused_mode is compared in every case, so it must stay empty for every refusal except a
  // paired phone's bad mode.
  EXPECT_EQ(std::get<link_event::Error>(*error).refused_mode, GetParam().refused_mode);
  EXPECT_TRUE(is<link_event::Disconnected>(next_event()));
  auto closed = (*phone)->control().wait_for_close(10s);
  ASSERT_TRUE(closed) << closed.error().chain();
  EXPECT_TRUE(*closed);
}

// The rest of an otherwise acceptable Hello (name, codec, 1280x720 at 30 fps), so WrongToken and
// Version2 are refused only for the field they change. WrongToken uses the fixed kToken, which
// must differ from the link's token for the case to hold.
const std::string kHelloTail = R"(,"name":"P","codec":"h264","width":1280,"height":720,"fps":30})";

// ModeOfAnUnpairedPhone pairs a bad mode with a wrong token and gets the pairing text with no
// refused_mode. LineTooLong sends 4097 bytes with no line end, which is enough to be refused
// before any newline arrives. InvalidUtf8 is reported under the reader's own "control channel
// read" text.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    ::testing::Values(
        RefusalCase{"PairRequest", "{\"type\":\"pair_request\",\"version\":1,\"name\":\"P\"}\n",
                    "scan the desktop QR to establish certificate trust"},
        RefusalCase{"Ping", "{\"type\":\"ping\",\"id\":1,\"phone_us\":2}\n", "expected hello"},
        RefusalCase{"WrongToken", "{\"type\":\"hello\",\"version\":1,\"token\":\"" + kToken + "\"" + kHelloTail + "\n",
                    kPairing},
        RefusalCase{"Version2", "{\"type\":\"hello\",\"version\":2,\"token\":\"{token}\"" + kHelloTail + "\n", kPairing},
        RefusalCase{"Mode",
                    "{\"type\":\"hello\",\"version\":1,\"token\":\"{token}\",\"name\":\"P\",\"codec\":\"h264\","
                    "\"width\":1920,\"height\":1080,\"fps\":25}\n",
                    kMode, link_event::RefusedMode{1920, 1080, 25}},
        RefusalCase{"PortraitMode",
                    "{\"type\":\"hello\",\"version\":1,\"token\":\"{token}\",\"name\":\"P\",\"codec\":\"h264\","
                    "\"width\":720,\"height\":1280,\"fps\":30}\n",
                    kMode, link_event::RefusedMode{720, 1280, 30}},
        RefusalCase{"ModeOfAnUnpairedPhone",
                    "{\"type\":\"hello\",\"version\":1,\"token\":\"" + kToken +
                        "\",\"name\":\"P\",\"codec\":\"h264\",\"width\":640,\"height\":480,\"fps\":30}\n",
                    kPairing},
        RefusalCase{"LongName",
                    "{\"type\":\"hello\",\"version\":1,\"token\":\"{token}\",\"name\":\"" + std::string(81, 'n') +
                        "\",\"codec\":\"h264\",\"width\":1280,\"height\":720,\"fps\":30}\n",
                    "phone name too long"},
        RefusalCase{"LineTooLong", std::string(4097, 'x'), "control line too long"},
        RefusalCase{"InvalidUtf8", "{\"type\":\"\xff\"}\n", "control channel read"}),
    [](const auto& info) { return info.param.name; });

// A refused line that is not a message ends the connection with the reader's description.
TEST_F(LinkTest, RefusesALineThatIsNotAMessage) {
  // The line ends before its object closes, so it cannot be parsed. Only a non-empty text is
  // required, because the wording comes from the parser.
  start();
  auto phone = ScriptedPhone::connect(*link_);
  ASSERT_TRUE(phone) << phone.error().chain();
  ASSERT_TRUE((*phone)->control().write_raw("{\"type\":\"hello\"\n"));
  auto error = next_event();
  ASSERT_TRUE(error_text(error));
  EXPECT_FALSE(error_text(error)->empty());
  EXPECT_TRUE(is<link_event::Disconnected>(next_event()));
}

// A phone that closes before its first line gets "control channel closed" rather than a read
// failure, and then Disconnected.
TEST_F(LinkTest, APhoneThatClosesBeforeAnyLineEndsWithClosed) {
  start();
  auto phone = ScriptedPhone::connect(*link_);
  ASSERT_TRUE(phone) << phone.error().chain();
  (*phone)->control().close();
  EXPECT_EQ(error_text(next_event()), "control channel closed");
  EXPECT_TRUE(is<link_event::Disconnected>(next_event()));
}

// The server accepts only newer TLS, so the client's connect fails. The desktop still reports the
// failed handshake as an Error with the library's text, then Disconnected.
TEST_F(LinkTest, RefusesATls12Client) {
  start();
  auto phone = ScriptedPhone::connect(*link_, phone_sim::TlsVersions::Tls12Only);
  EXPECT_FALSE(phone);
  auto error = next_event();
  ASSERT_TRUE(error_text(error)) << "expected an Error event";
  EXPECT_FALSE(error_text(error)->empty());
  EXPECT_TRUE(is<link_event::Disconnected>(next_event()));
}

// The case name, used for the test name and by PrintTo.
struct WelcomeNameCase {
  std::string name;
  // The COMPUTERNAME value set for the test.
  std::optional<std::string> computer_name;  // the COMPUTERNAME value
  // The name the Welcome is expected to carry, or none.
  std::optional<std::string> welcome_name;
};
// Prints only the case name.
void PrintTo(const WelcomeNameCase& c, std::ostream* os) { *os << c.name; }

class WelcomeName : public LinkTest, public ::testing::WithParamInterface<WelcomeNameCase> {};

TEST_P(WelcomeName, AnswersHelloWithWelcomeThenReportsConnected) {
  // The variable is set for the whole test, before start, so the thread reads it during the
  // session.
  base::ScopedEnvVar computer("COMPUTERNAME", GetParam().computer_name);
  start();
  auto phone = ScriptedPhone::connect(*link_);
  ASSERT_TRUE(phone) << phone.error().chain();
  // The name holds a two-byte character and the mode is 4K at 60 fps in HEVC. Connected must pass
  // all of these through unchanged.
  control::Hello hello{1, link_->token, "Pixel \xc3\xa9", Codec::Hevc, 3840, 2160, 60};
  auto welcome = (*phone)->pair(hello);
  ASSERT_TRUE(welcome) << welcome.error().chain();

  EXPECT_EQ(welcome->udp_port, link_->udp_port);
  // The session key is sent as 64 lowercase hex digits; the regex rejects upper case and any other
  // length.
  EXPECT_TRUE(std::regex_match(welcome->key, std::regex("[0-9a-f]{64}"))) << welcome->key;
  EXPECT_EQ(welcome->name, GetParam().welcome_name);
  // No name: the member is left out, not written as null.
  const std::string& line = (*phone)->welcome_line();
  // When present, the name is the Welcome line's last member, written as a string just before the
  // closing brace and line end.
  if (GetParam().welcome_name) {
    EXPECT_NE(line.find(",\"name\":\"" + *GetParam().welcome_name + "\"}\n"), std::string::npos) << line;
  } else {
    EXPECT_EQ(line.find("name"), std::string::npos) << line;
  }

  auto connected = next_event();
  ASSERT_TRUE(is<link_event::Connected>(connected));
  const auto& c = std::get<link_event::Connected>(*connected);
  EXPECT_EQ(c.name, "Pixel \xc3\xa9");
  EXPECT_EQ(c.width, 3840u);
  EXPECT_EQ(c.height, 2160u);
  EXPECT_EQ(c.fps, 60u);
  EXPECT_EQ(c.codec, Codec::Hevc);
}

// "Desk\xff" is not valid UTF-8, so the Welcome carries no name at all.
INSTANTIATE_TEST_SUITE_P(Cases, WelcomeName,
                         ::testing::Values(WelcomeNameCase{"Named", "Desk-7", "Desk-7"},
                                           WelcomeNameCase{"NotUnicode", "Desk\xff", std::nullopt}),
                         [](const auto& info) { return info.param.name; });

// A second phone connects after the first has closed and Disconnected has been seen. Each Welcome
// carries a fresh session number and a fresh media key.
TEST_F(LinkTest, EachConnectionGetsItsOwnSession) {
  start();
  auto first = paired_phone();
  ASSERT_TRUE(first);
  auto first_welcome = parse_control(first->welcome_line());
  first->control().close();
  EXPECT_TRUE(is<link_event::Disconnected>(next_event()));

  auto second = paired_phone();
  ASSERT_TRUE(second);
  auto second_welcome = parse_control(second->welcome_line());
  ASSERT_TRUE(first_welcome && second_welcome);
  const auto& a = std::get<control::Welcome>(*first_welcome);
  const auto& b = std::get<control::Welcome>(*second_welcome);
  EXPECT_NE(a.session, b.session);
  EXPECT_NE(a.key, b.key);
}

TEST_F(LinkTest, CommandsBeforeHelloAreDiscardedAndLaterOnesDelivered) {
  // Flip and Pause are queued before any phone pairs. Only the Configure sent after pairing
  // reaches the phone, so commands waiting without a session are dropped rather than delivered
  // late.
  start(ClockKind::Manual);
  ASSERT_TRUE(link_->commands.try_send(control::Flip{}));
  ASSERT_TRUE(link_->commands.try_send(control::Pause{true}));
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  ASSERT_TRUE(link_->commands.try_send(control::Configure{1920, 1080, 60}));
  auto configure = phone->next<control::Configure>();
  ASSERT_TRUE(configure);
  EXPECT_EQ(*configure, (control::Configure{1920, 1080, 60}));
  EXPECT_FALSE(holds<control::Flip>(phone->seen));
  EXPECT_FALSE(holds<control::Pause>(phone->seen));
}

// Pong echoes both the id and the phone's time value unchanged.
TEST_F(LinkTest, AnswersPingWithPong) {
  start(ClockKind::Manual);
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->control().send(control::Ping{7, 123}));
  EXPECT_EQ(phone->next<control::Pong>(), (control::Pong{7, 123}));
}

// Each Pause becomes a Paused event with the same flag, in the order the phone sent them.
TEST_F(LinkTest, PassesPauseOnAsPaused) {
  start(ClockKind::Manual);
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->control().send(control::Pause{true}));
  ASSERT_TRUE(phone->control().send(control::Pause{false}));
  auto first = next_event();
  auto second = next_event();
  ASSERT_TRUE(is<link_event::Paused>(first));
  ASSERT_TRUE(is<link_event::Paused>(second));
  EXPECT_TRUE(std::get<link_event::Paused>(*first).paused);
  EXPECT_FALSE(std::get<link_event::Paused>(*second).paused);
}

// Messages the phone may not send after Hello are ignored and the session goes on.
TEST_F(LinkTest, IgnoresMessagesOnlyTheDesktopSends) {
  // A second Hello, a RequestKeyframe and an Error are messages only the desktop sends. The Ping
  // after them is still answered, which proves the session went on. The empty 100 ms window shows
  // none of them produced an event.
  start(ClockKind::Manual);
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->control().send(ScriptedPhone::good_hello(*link_)));
  ASSERT_TRUE(phone->control().send(control::RequestKeyframe{}));
  ASSERT_TRUE(phone->control().send(control::Error{"nope"}));
  ASSERT_TRUE(phone->control().send(control::Ping{1, 1}));
  EXPECT_TRUE(phone->next<control::Pong>());
  EXPECT_TRUE(events_for(100ms).empty());
}

// Polls every 5 ms on the real steady clock. Tests that run the link on the manual clock can
// therefore still wait for log lines.
bool wait_for_line(const base::DiagnosticCapture& capture, const std::string& part, Millis timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (capture.contains(part)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST_F(LinkTest, PrintsThePhonesLogSanitised) {
  // The capture is created before start, so it sees every line the network thread prints.
  base::DiagnosticCapture capture;
  start(ClockKind::Manual);
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->control().send(control::Log{"ERROR", "focus\tlost\nagain"}));
  ASSERT_TRUE(phone->control().send(control::Log{"error", std::string(600, 'z')}));
  EXPECT_TRUE(wait_for_line(capture, "phone info: focus lost again"));
  EXPECT_TRUE(wait_for_line(capture, "phone error: " + std::string(500, 'z')));
  // Proves the 600-character message was cut rather than printed whole.
  EXPECT_FALSE(capture.contains(std::string(501, 'z')));
}

// ---------------------------------------------------------------------------------------------
// Media, the key-frame gate and its requests, on the manual clock.

class MediaTest : public LinkTest {
 protected:
  // Sets TOVRA_TRACE before any test starts the link in pair(). The media tests read the thread's
  // trace counters from capture_.
  void SetUp() override {
    LinkTest::SetUp();
    trace_.emplace("TOVRA_TRACE", "");
  }
  // The variable is reset only after the base TearDown, so it stays set for as long as the link
  // runs.
  void TearDown() override {
    LinkTest::TearDown();
    trace_.reset();
  }

  // Pairs a phone and takes the session's first key-frame request.
  void pair() {
    start(ClockKind::Manual);
    phone_ = paired_phone();
    ASSERT_TRUE(phone_);
    ASSERT_TRUE(phone_->next<control::RequestKeyframe>()) << "the first cycle asks for a key frame";
  }

  // Moves the clock on and waits until the network thread has begun a cycle on the new time,
  // so that no datagram sent afterwards is stamped with the old one.
  void advance_and_settle(base::Duration by) {
    advance(by);
    ASSERT_TRUE(phone_->control().send(control::Ping{++pings_, 0}));
    ASSERT_EQ(phone_->next<control::Pong>(), (control::Pong{pings_, 0}));
  }

  // The next Frame event's id, or none when another event or none came.
  std::optional<uint32_t> next_frame(Millis timeout = 10s) {
    auto event = next_event(timeout);
    if (!is<link_event::Frame>(event)) return std::nullopt;
    return std::get<link_event::Frame>(*event).frame.header.frame_id;
  }

  // Moves the clock a second on at a time until the trace line shows `counters`.
  bool trace_shows(const std::string& counters) {
    for (int i = 0; i < 200; ++i) {
      advance(1s);
      std::this_thread::sleep_for(25ms);
      if (capture_.contains(counters)) return true;
    }
    return false;
  }

  // A fixture member, so it exists before SetUp runs and captures from the very start.
  base::DiagnosticCapture capture_;
  std::optional<base::ScopedEnvVar> trace_;
  std::unique_ptr<ScriptedPhone> phone_;
  uint64_t pings_ = 0;
};

// Frame 0 is not a key frame and comes before any key frame, so the gate withholds it. Key frame 1
// of 5000 bytes opens the gate, and frame 2 follows. Frame 0 still counts as complete in the
// trace: three frames complete out of 11 packets.
TEST_F(MediaTest, GateWithholdsFramesUntilAKeyFrame) {
  pair();
  ASSERT_TRUE(phone_->send_frame(0, false));
  ASSERT_TRUE(phone_->send_frame(1, true, 5000));
  ASSERT_TRUE(phone_->send_frame(2, false));
  auto first = next_event();
  ASSERT_TRUE(is<link_event::Frame>(first));
  const EncodedFrame& key = std::get<link_event::Frame>(*first).frame;
  EXPECT_EQ(key.header.frame_id, 1u);
  EXPECT_TRUE(key.header.keyframe);
  EXPECT_EQ(key.data.size(), 5000u);
  // The test phone fills byte i with i*31+1 truncated to 8 bits. For i = 4999 that is 154970,
  // which leaves 90. A match shows the last packet landed at the right offset.
  EXPECT_EQ(key.data[4999], static_cast<uint8_t>(4999 * 31 + 1));
  EXPECT_EQ(next_frame(), 2u);
  EXPECT_TRUE(trace_shows("video packets=11 auth=11 valid=11 complete=3 dropped=0"));
}

// After a drop the gate closes until a key frame; the requests meanwhile are paced strictly
// more than 250 ms apart, however many frames are withheld.
TEST_F(MediaTest, DropClosesTheGateAndRequestsArePaced) {
  // Frames 1 and 2 pass through with the gate open. This sets up the drop that follows.
  pair();
  ASSERT_TRUE(phone_->send_frame(1, true));
  EXPECT_EQ(next_frame(), 1u);
  ASSERT_TRUE(phone_->send_frame(2, false));
  EXPECT_EQ(next_frame(), 2u);

  // Frame 3 is sent with its packet 1 left out, so it never completes. Frame 4 completing after it
  // counts as one drop and closes the gate. The pairing request was made at the current manual
  // time, so no new request may follow yet.
  ASSERT_TRUE(phone_->send_frame(3, false, 3000, {1}));  // never completes
  ASSERT_TRUE(phone_->send_frame(4, false));             // completes after a gap: one drop
  EXPECT_TRUE(events_for(200ms).empty());
  EXPECT_FALSE(holds<control::RequestKeyframe>(phone_->collect(200ms))) << "the last request was just now";

  // Exactly 250 ms after the last request, a withheld frame brings no request. One more
  // millisecond makes it due.
  advance_and_settle(250ms);
  ASSERT_TRUE(phone_->send_frame(5, false));
  EXPECT_FALSE(holds<control::RequestKeyframe>(phone_->collect(200ms))) << "250 ms is not more than 250 ms";
  advance(1ms);
  EXPECT_TRUE(phone_->next<control::RequestKeyframe>(5s));

  // Pacing is measured from the last request, not from the last frame. 100 ms plus 151 ms makes
  // 251 ms since that request, which is why the second request comes only after the second
  // advance.
  advance_and_settle(100ms);
  ASSERT_TRUE(phone_->send_frame(6, false));
  EXPECT_FALSE(holds<control::RequestKeyframe>(phone_->collect(200ms)));
  advance(151ms);
  EXPECT_TRUE(phone_->next<control::RequestKeyframe>(5s));
  EXPECT_TRUE(events_for(100ms).empty()) << "frames 4, 5 and 6 are withheld";

  // Key frame 7 reopens the gate, and the non-key frame 8 then passes.
  ASSERT_TRUE(phone_->send_frame(7, true));
  EXPECT_EQ(next_frame(), 7u);
  ASSERT_TRUE(phone_->send_frame(8, false));
  EXPECT_EQ(next_frame(), 8u);

  // With the gate open again nothing more is requested; Stats carry the drop.
  advance(1s);
  auto stats = phone_->next<control::Stats>(5s);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->receive_drops, 1u);
  size_t requests = count<control::RequestKeyframe>(phone_->seen);
  advance(300ms);
  phone_->collect(200ms);
  EXPECT_EQ(count<control::RequestKeyframe>(phone_->seen), requests);
}

// A key frame that finds the event channel full is lost and closes the gate; the next key
// frame that finds room opens it again.
TEST_F(MediaTest, FullEventsDiscardAFrameAndCloseTheGate) {
  // The event channel holds eight events and the test reads none until the ninth frame is
  // complete. Key frame 9 therefore finds no room, is lost, and closes the gate.
  pair();
  for (uint32_t id = 1; id <= 9; ++id) ASSERT_TRUE(phone_->send_frame(id, true, 500));
  // Waits until all nine frames are counted, so the channel has been full before the test starts
  // reading.
  ASSERT_TRUE(trace_shows("complete=9"));
  for (uint32_t id = 1; id <= 8; ++id) EXPECT_EQ(next_frame(), id);

  // Frame 10 finds room but is not a key frame, so the closed gate holds it back until key frame
  // 11.
  ASSERT_TRUE(phone_->send_frame(10, false, 500));
  ASSERT_TRUE(trace_shows("complete=10"));
  EXPECT_TRUE(events_for(100ms).empty()) << "frame 10 follows the lost frame 9";
  ASSERT_TRUE(phone_->send_frame(11, true, 500));
  EXPECT_EQ(next_frame(), 11u);
  ASSERT_TRUE(phone_->send_frame(12, false, 500));
  EXPECT_EQ(next_frame(), 12u);
}

// Datagrams of another address are not even counted; another port of the phone's address is
// the phone.
TEST_F(MediaTest, IgnoresDatagramsFromAnotherAddress) {
  pair();
  in_addr other{};
  ASSERT_EQ(inet_pton(AF_INET, "127.0.0.2", &other), 1);
  auto stranger = phone_->sender_from(other);
  ASSERT_TRUE(stranger) << stranger.error().chain();
  ASSERT_TRUE(phone_->send_frame_with(**stranger, 1, true, 500));
  ASSERT_TRUE(phone_->send_frame(2, true, 500));
  EXPECT_EQ(next_frame(), 2u);
  EXPECT_TRUE(trace_shows("video packets=1 auth=1 valid=1 complete=1 dropped=0"));
}

TEST_F(MediaTest, IgnoresDatagramsOfABadSize) {
  pair();
  // A plain socket on loopback has the phone's address but another port, so its datagrams pass the
  // address filter and reach the size check.
  base::UniqueFd raw(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(raw);
  sockaddr_in desktop{};
  desktop.sin_family = AF_INET;
  desktop.sin_port = htons(link_->udp_port);
  desktop.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // 55 and 1201 lie just outside the sizes that are counted; 1500 and 0 are well outside. None of
  // these four appear in the packet count.
  for (size_t size : {size_t{55}, size_t{1201}, size_t{1500}, size_t{0}}) {
    std::vector<uint8_t> junk(size, 0x5A);
    ASSERT_EQ(::sendto(raw.get(), junk.data(), junk.size(), 0, reinterpret_cast<const sockaddr*>(&desktop),
                       sizeof desktop),
              static_cast<ssize_t>(size));
  }
  // 56 bytes has the right size and fails authentication.
  std::vector<uint8_t> empty(56, 0);
  // A 56-byte datagram is counted as a packet but fails authentication, so the trace shows
  // packets=2 with auth=1.
  ASSERT_EQ(::sendto(raw.get(), empty.data(), empty.size(), 0, reinterpret_cast<const sockaddr*>(&desktop),
                     sizeof desktop),
            56);
  ASSERT_TRUE(phone_->send_frame(1, true, 500));
  EXPECT_EQ(next_frame(), 1u);
  EXPECT_TRUE(trace_shows("video packets=2 auth=1 valid=1 complete=1 dropped=0"));
}

// Datagrams of another session or codec authenticate but are not valid.
TEST_F(MediaTest, IgnoresDatagramsOfAnotherSessionOrCodec) {
  // Both senders use the session's own key, so their packets authenticate. One carries the next
  // session number and the other the wrong codec, so neither is valid: packets=3, auth=3, valid=1.
  pair();
  auto welcome = parse_control(phone_->welcome_line());
  ASSERT_TRUE(welcome);
  const auto& w = std::get<control::Welcome>(*welcome);
  for (auto [session, codec] : {std::pair{w.session + 1, Codec::H264}, std::pair{w.session, Codec::Hevc}}) {
    phone_sim::MediaSession media = phone_sim::media_session_from(w, codec).value();
    media.session = session;
    auto sender = phone_sim::MediaSender::create(phone_->control().local_address(),
                                                 phone_->control().peer_address(), w.udp_port, media);
    ASSERT_TRUE(sender);
    ASSERT_TRUE(phone_->send_frame_with(**sender, 1, true, 500));
  }
  ASSERT_TRUE(phone_->send_frame(2, true, 500));
  EXPECT_EQ(next_frame(), 2u);
  EXPECT_TRUE(trace_shows("video packets=3 auth=3 valid=1 complete=1 dropped=0"));
}

TEST_F(MediaTest, TraceStopsBetweenSessionsAndStartsAgainFromZero) {
  // The first session's trace must reach complete=1 before the phone closes.
  pair();
  ASSERT_TRUE(phone_->send_frame(1, true, 500));
  EXPECT_EQ(next_frame(), 1u);
  ASSERT_TRUE(trace_shows("complete=1"));
  phone_->control().close();
  phone_.reset();
  EXPECT_TRUE(is<link_event::Disconnected>(next_event()));

  // Five manual seconds without a session add no line at all, trace or otherwise.
  const size_t lines = capture_.lines().size();
  advance(5s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(capture_.lines().size(), lines) << "no trace without a session";

  phone_ = paired_phone();
  ASSERT_TRUE(phone_);
  // The new session's counters start again from zero.
  ASSERT_TRUE(trace_shows("video packets=0 auth=0 valid=0 complete=0 dropped=0"));
}

// ---------------------------------------------------------------------------------------------
// Ways a session ends.

TEST_F(LinkTest, SilentPhoneIsGivenUpAfterTheLineReadsTimeOut) {
  // The silent phone's line reads time out on the manual clock. The loop advances a second at a
  // time, up to 100 times, until an event comes. The session ends with Disconnected alone, and the
  // read failure is only logged.
  base::DiagnosticCapture capture;
  start(ClockKind::Manual);
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  // A second at a time: the reader thread may start its first read only after the first step.
  std::optional<LinkEvent> event;
  for (int i = 0; i < 100 && !event; ++i) {
    advance(1s);
    event = next_event(20ms);
  }
  EXPECT_TRUE(is<link_event::Disconnected>(event)) << "no Error for a phone that went silent";
  EXPECT_TRUE(wait_for_line(capture, "control read ended: control channel read: "));
  EXPECT_TRUE(phone->closed_within(10s));
}

// Fills the event channel with eight Paused and hands the network thread a ninth Pause, so
// that it waits for room to pass that one on until the test takes an event.
void hold_up_the_network_thread(ScriptedPhone& phone, base::Receiver<LinkEvent>& events) {
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(phone.control().send(control::Pause{i % 2 == 0}));
  for (int i = 0; i < 500 && events.size() < 8; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(events.size(), 8u);
  ASSERT_TRUE(phone.control().send(control::Pause{true}));
  // Time for the network thread to take the ninth; the tests check that it did (nine Paused).
  std::this_thread::sleep_for(1s);
}

// Nine lines arrive while the network thread is held up (here by a full event channel): the
// ninth is discarded, the reader ends, and the session ends with Disconnected only.
TEST_F(LinkTest, NinthQueuedLineEndsTheSession) {
  // All nine Pings go out in one write. While the network thread is stuck, eight fit in
  // phone_messages and the ninth finds the channel full, so the reader ends without a read
  // failure. The events are nine Paused, the ninth delivered once the test reads, then
  // Disconnected. Pings 1 to 8 are answered.
  base::DiagnosticCapture capture;
  start(ClockKind::Manual);
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  ASSERT_NO_FATAL_FAILURE(hold_up_the_network_thread(*phone, link_->events));

  std::string nine;
  for (uint64_t id = 1; id <= 9; ++id) nine += control_line(control::Ping{id, id});
  ASSERT_TRUE(phone->control().write_raw(nine));
  std::this_thread::sleep_for(500ms);

  std::vector<LinkEvent> events = events_for(3s);
  ASSERT_EQ(events.size(), 10u);
  for (size_t i = 0; i < 9; ++i) EXPECT_TRUE(std::holds_alternative<link_event::Paused>(events[i]));
  EXPECT_TRUE(std::holds_alternative<link_event::Disconnected>(events[9]));

  std::vector<uint64_t> pongs;
  phone->collect(2s);
  for (const Control& m : phone->seen) {
    if (auto* pong = std::get_if<control::Pong>(&m)) pongs.push_back(pong->id);
  }
  EXPECT_EQ(pongs, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_FALSE(capture.contains("control read ended")) << "the reader ended without a read failure";
  EXPECT_FALSE(capture.contains("invalid control message"));
}

// A phone that hangs up without the TLS closing alert while the network thread is busy: the
// write that meets the ended stream (here the due Stats) ends the session as the phone's
// ending, with Disconnected only.
TEST_F(LinkTest, AWriteThatMeetsTheHungUpPhoneEndsWithDisconnectedOnly) {
  // abort drops the connection without the TLS closing alert. The reader logs its end, but the
  // network thread is still waiting to send the ninth Paused. The Stats made due by the one-second
  // advance then meet the ended stream, and the session ends with Disconnected alone.
  base::DiagnosticCapture capture;
  start(ClockKind::Manual);
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  ASSERT_NO_FATAL_FAILURE(hold_up_the_network_thread(*phone, link_->events));

  phone->collect(50ms);
  phone->control().abort();
  ASSERT_TRUE(wait_for_line(capture, "control read ended: "));
  advance(1s);

  std::vector<LinkEvent> events;
  while (events.size() < 10) {
    auto event = next_event();
    if (!event) break;
    events.push_back(std::move(*event));
  }
  ASSERT_EQ(events.size(), 10u);
  for (size_t i = 0; i < 9; ++i) EXPECT_TRUE(std::holds_alternative<link_event::Paused>(events[i]));
  EXPECT_TRUE(std::holds_alternative<link_event::Disconnected>(events[9])) << "no Error for a phone that hung up";
}

// The phone hangs up without the closing alert right after Welcome, while the session's first
// key-frame request is on its way.
TEST_F(LinkTest, APhoneThatHangsUpRightAfterWelcomeEndsWithDisconnectedOnly) {
  // The hang-up races the first key-frame request, so five attempts give more than one chance for
  // the timing to hit the write.
  start();
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto phone = ScriptedPhone::connect(*link_);
    ASSERT_TRUE(phone) << phone.error().chain();
    ASSERT_TRUE((*phone)->pair(ScriptedPhone::good_hello(*link_)));
    (*phone)->control().abort();
    EXPECT_TRUE(is<link_event::Connected>(next_event()));
    auto ended = next_event();
    EXPECT_TRUE(is<link_event::Disconnected>(ended)) << "attempt " << attempt << ": " << error_text(ended).value_or("");
    // Keeps the attempts apart when an Error came first.
    while (ended && !is<link_event::Disconnected>(ended)) ended = next_event();
  }
}

// An unknown message type ends the session with Disconnected only. The cause appears only in the
// log.
TEST_F(LinkTest, AnInvalidLineEndsTheSession) {
  base::DiagnosticCapture capture;
  start(ClockKind::Manual);
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->control().write_raw("{\"type\":\"nonsense\"}\n"));
  EXPECT_TRUE(is<link_event::Disconnected>(next_event()));
  EXPECT_TRUE(wait_for_line(capture, "invalid control message"));
}

// Writes to a phone that has gone fail without SIGPIPE; the session ends as the phone's
// ending and the next phone is served.
TEST_F(LinkTest, APhoneThatVanishesEndsItsSessionOnly) {
  // After the abort, 200 Configure commands make the thread write to the closed connection. The
  // process must survive those writes, the session must end with Disconnected, and a new phone
  // must still pair.
  start();
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  phone->control().abort();
  phone.reset();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(link_->commands.try_send(control::Configure{1280, 720, 30}));
  auto event = next_event();
  EXPECT_TRUE(is<link_event::Disconnected>(event)) << error_text(event).value_or("");
  EXPECT_TRUE(paired_phone());
}

// Stopping mid-session closes the phone's connection and releases both the TCP and UDP ports.
TEST_F(LinkTest, StopDuringASessionClosesTheConnectionAndFreesThePorts) {
  start(ClockKind::Manual);
  auto phone = paired_phone();
  ASSERT_TRUE(phone);
  const uint16_t tcp = link_->tcp_port, udp = link_->udp_port;
  ASSERT_TRUE(stop_and_wait());
  EXPECT_TRUE(phone->closed_within(10s));
  EXPECT_TRUE(testing::ports_free(tcp, udp));
}

TEST_F(LinkTest, DroppingTheLinkFreesThePorts) {
  // The ports are checked as taken first, so the later check that they are free means something.
  start();
  const uint16_t tcp = link_->tcp_port, udp = link_->udp_port;
  EXPECT_FALSE(testing::ports_free(tcp, udp));
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(stop_and_wait());
  // About 20 ms; generous for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_TRUE(testing::ports_free(tcp, udp));
}

// The listening socket of this process bound to `port`, found among the open descriptors.
int find_listener(uint16_t port) {
  for (int fd = 3; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t length = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0) continue;
    sockaddr_in local{};
    length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET &&
        ntohs(local.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

// A listener that fails ends the thread with one Error event; no phone can connect after.
TEST_F(LinkTest, ListenerFailureEndsTheThreadWithOneError) {
  // After shutdown, the thread's accept fails with the operating system's "Invalid argument" text.
  // The thread sends that one Error and ends. The events channel then reads as closed, and
  // commands can no longer be sent.
  start();
  const int listener = find_listener(link_->tcp_port);
  ASSERT_GE(listener, 0);
  // Shutting a listening socket down makes every later accept fail; the descriptor stays the
  // thread's to close.
  ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);
  auto error = next_event();
  ASSERT_TRUE(error_text(error));
  EXPECT_EQ(*error_text(error), "Invalid argument");
  EXPECT_EQ(link_->events.recv_for(10s).error(), base::RecvError::Closed);
  EXPECT_FALSE(link_->commands.try_send(control::Flip{}));
}

// A copy of the commands sender outlives the stop. Its send fails because the thread, the only
// receiver, has ended.
TEST_F(LinkTest, CommandsFailOnceTheThreadHasEnded) {
  start();
  base::Sender<Control> commands = link_->commands;
  ASSERT_TRUE(stop_and_wait());
  EXPECT_FALSE(commands.try_send(control::Flip{}));
}

// ---------------------------------------------------------------------------------------------
// The set-up deadline: a peer that feeds bytes slowly cannot hold the one accept loop.

// The bytes of a TLS 1.3 ClientHello, made by a client that never sees an answer.
std::string client_hello() {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  SSL_connect(ssl.get());
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  return std::string(data, static_cast<size_t>(size));
}

// A blocking connect to loopback. On failure it returns an empty descriptor, which the tests
// assert against.
base::UniqueFd tcp_connect(uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in desktop{};
  desktop.sin_family = AF_INET;
  desktop.sin_port = htons(port);
  desktop.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&desktop), sizeof desktop) != 0) return {};
  return fd;
}

// Writes one byte every `pause` until the peer closes or `stop` is set; on the test's thread.
class Trickler {
 public:
  Trickler(std::function<bool(char)> write, std::string bytes, Millis pause)
      : thread_([this, write = std::move(write), bytes = std::move(bytes), pause] {
          for (char c : bytes) {
            if (stop_.load() || !write(c)) return;
            std::this_thread::sleep_for(pause);
          }
        }) {}
  ~Trickler() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The setup timeout here is one second. A byte arrives every 100 ms, so the 3-second silence rule
// never fires; only the setup deadline can end the handshake. It ends with the operating system's
// time-out text, and the next phone can pair afterwards.
TEST_F(LinkTest, TricklingHandshakeEndsAtTheSetUpDeadline) {
  start(ClockKind::Steady, 1s);
  base::UniqueFd peer = tcp_connect(link_->tcp_port);
  ASSERT_TRUE(peer);
  const std::string hello = client_hello();
  ASSERT_GT(hello.size(), 100u);
  const auto begin = std::chrono::steady_clock::now();
  // Without the deadline this would take the whole ClientHello's length in tenths of seconds.
  Trickler trickle([fd = peer.get()](char c) { return ::send(fd, &c, 1, MSG_NOSIGNAL) == 1; }, hello, 100ms);
  EXPECT_EQ(error_text(next_event(8s)), "Connection timed out");
  EXPECT_TRUE(is<link_event::Disconnected>(next_event()));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);

  // The loop is free for the next phone.
  EXPECT_TRUE(paired_phone());
}

// Here the handshake completes and only the Hello line is trickled. The deadline ends the line
// read under way, so the error carries the reader's "control channel read" text rather than a
// time-out.
TEST_F(LinkTest, TricklingFirstLineEndsAtTheSetUpDeadline) {
  start(ClockKind::Steady, 1s);
  auto phone = ScriptedPhone::connect(*link_);
  ASSERT_TRUE(phone) << phone.error().chain();
  const auto begin = std::chrono::steady_clock::now();
  const std::string line = control_line(ScriptedPhone::good_hello(*link_));
  Trickler trickle([&control = (*phone)->control()](char c) { return control.write_raw(std::string(1, c)).has_value(); },
                   line, 100ms);
  EXPECT_EQ(error_text(next_event(8s)), "control channel read");
  EXPECT_TRUE(is<link_event::Disconnected>(next_event()));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);
}

// A peer that connects and sends nothing is given up by the handshake's 3-second silence rule,
// well within the 10 seconds waited.
TEST_F(LinkTest, SilentHandshakeTimesOut) {
  start();
  base::UniqueFd peer = tcp_connect(link_->tcp_port);
  ASSERT_TRUE(peer);
  EXPECT_EQ(error_text(next_event(10s)), "Connection timed out");
  EXPECT_TRUE(is<link_event::Disconnected>(next_event()));
}

}  // namespace
}  // namespace net
