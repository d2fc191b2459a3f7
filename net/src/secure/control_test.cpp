/*
 * Checks the control message codec in both directions. control_line turns one Control alternative
 * into a single JSON line ending in LF, and parse_control turns a line back into a Control or into
 * an error whose text names the first fault. Writer cases fix the exact bytes and are also fed to
 * the reader, so writing and reading have to agree for every alternative. Reader cases cover the
 * object form in any member order, a positional array form, the codec's object spelling, numeric
 * ranges and a nesting limit.
 */
#include "net/src/secure/control.h"

#include <gtest/gtest.h>

#include <string>

namespace net {
namespace {

using namespace control;

// One case drives both writer tests, so each message's exact line is checked and then parsed back
// into the same value.
struct WriteCase {
  const char* name;
  Control message;
  std::string line;
};
// Lets gtest show the case name instead of trying to print the whole variant.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class ControlWriter : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ControlWriter, WritesTheExactLine) {
  const auto& c = GetParam();
  // Byte-for-byte equality: member order, the omission of absent members and the escaping are all
  // part of the expected output.
  EXPECT_EQ(control_line(c.message), c.line);
}

// Every line the writer makes reads back as the same message.
TEST_P(ControlWriter, LineReadsBackAsTheSameMessage) {
  const auto& c = GetParam();
  // The writer's own output is parsed here, so this checks writer and reader against each other
  // apart from the hand-written text.
  auto parsed = parse_control(control_line(c.message));
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, c.message);
}

// 2^64 − 1, the largest uint64_t; lines carrying it show 64-bit fields written as plain integers
// and read back without loss.
constexpr uint64_t kMaxU64 = 18446744073709551615u;

// Members follow "type" in the order of the message's fields; Welcome drops "name" when it is
// nullopt and writes it when set, and HelloH264 carries empty strings, a zero width, the largest
// uint32 height and version 255.
INSTANTIATE_TEST_SUITE_P(
    EveryVariant, ControlWriter,
    ::testing::Values(
        WriteCase{"PairRequest", PairRequest{1, "Pixel"}, "{\"type\":\"pair_request\",\"version\":1,\"name\":\"Pixel\"}\n"},
        WriteCase{"PairChallenge", PairChallenge{"123456"}, "{\"type\":\"pair_challenge\",\"code\":\"123456\"}\n"},
        WriteCase{"PairAccepted", PairAccepted{"10.0.0.2", 65535, "ab"},
                  "{\"type\":\"pair_accepted\",\"host\":\"10.0.0.2\",\"port\":65535,\"token\":\"ab\"}\n"},
        WriteCase{"Hello", Hello{1, "00ff", "Ana's phone", Codec::Hevc, 1920, 1080, 60},
                  "{\"type\":\"hello\",\"version\":1,\"token\":\"00ff\",\"name\":\"Ana's phone\",\"codec\":\"hevc\","
                  "\"width\":1920,\"height\":1080,\"fps\":60}\n"},
        WriteCase{"HelloH264", Hello{255, "", "", Codec::H264, 0, 4294967295u, 30},
                  "{\"type\":\"hello\",\"version\":255,\"token\":\"\",\"name\":\"\",\"codec\":\"h264\","
                  "\"width\":0,\"height\":4294967295,\"fps\":30}\n"},
        WriteCase{"WelcomeWithoutName", Welcome{kMaxU64, 50000, "ab12", std::nullopt},
                  "{\"type\":\"welcome\",\"session\":18446744073709551615,\"udp_port\":50000,\"key\":\"ab12\"}\n"},
        WriteCase{"WelcomeWithName", Welcome{0, 1, "k", "DESK-01"},
                  "{\"type\":\"welcome\",\"session\":0,\"udp_port\":1,\"key\":\"k\",\"name\":\"DESK-01\"}\n"},
        WriteCase{"Ping", Ping{7, 123}, "{\"type\":\"ping\",\"id\":7,\"phone_us\":123}\n"},
        WriteCase{"Pong", Pong{kMaxU64, 0}, "{\"type\":\"pong\",\"id\":18446744073709551615,\"phone_us\":0}\n"},
        WriteCase{"RequestKeyframe", RequestKeyframe{}, "{\"type\":\"request_keyframe\"}\n"},
        WriteCase{"PauseFalse", Pause{false}, "{\"type\":\"pause\",\"paused\":false}\n"},
        WriteCase{"PauseTrue", Pause{true}, "{\"type\":\"pause\",\"paused\":true}\n"},
        WriteCase{"Flip", Flip{}, "{\"type\":\"flip\"}\n"},
        WriteCase{"Configure", Configure{1280, 720, 30},
                  "{\"type\":\"configure\",\"width\":1280,\"height\":720,\"fps\":30}\n"},
        WriteCase{"Error", Error{"bad \"thing\""}, "{\"type\":\"error\",\"message\":\"bad \\\"thing\\\"\"}\n"},
        WriteCase{"Log", Log{"info", "a\nb"}, "{\"type\":\"log\",\"level\":\"info\",\"message\":\"a\\nb\"}\n"},
        WriteCase{"Stats", Stats{42}, "{\"type\":\"stats\",\"receive_drops\":42}\n"},
        // Only the quote, the backslash and the characters below U+0020 are escaped; the
        // solidus, U+007F and non-ASCII text are copied as they are.
        WriteCase{"EscapesControlCharacters", Log{"\b\t\n\f\r", std::string("\x01\x1f\x00", 3)},
                  "{\"type\":\"log\",\"level\":\"\\b\\t\\n\\f\\r\",\"message\":\"\\u0001\\u001f\\u0000\"}\n"},
        WriteCase{"CopiesSolidusDeleteAndUtf8", Log{"a/b\\c", "\x7f\xc3\xa9\xf0\x9f\x93\xb7"},
                  "{\"type\":\"log\",\"level\":\"a/b\\\\c\",\"message\":\"\x7f\xc3\xa9\xf0\x9f\x93\xb7\"}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Pins the type texts, the variant order and the codec numbers: Stats at index 13 makes it the
// fourteenth alternative, and H264 = 1, Hevc = 2 are the two codec bytes parse_media_header
// accepts, where 2 sets hevc.
TEST(ControlMessage, TypeTextsFollowTheTable) {
  EXPECT_EQ(control_type_text(Hello{}), "hello");
  EXPECT_EQ(control_type_text(RequestKeyframe{}), "request_keyframe");
  EXPECT_EQ(control_type_text(Stats{}), "stats");
  EXPECT_EQ(Control(Stats{}).index(), 13u);
  EXPECT_EQ(codec_display_name(Codec::Hevc), "Hevc");
  EXPECT_EQ(static_cast<int>(Codec::H264), 1);
  EXPECT_EQ(static_cast<int>(Codec::Hevc), 2);
}

// One accepted line and the message it must read as.
struct AcceptCase {
  const char* name;
  std::string line;
  Control expected;
};
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

class ControlReaderAccepts : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(ControlReaderAccepts, ReadsTheMessage) {
  const auto& c = GetParam();
  auto parsed = parse_control(c.line);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, c.expected);
}

// A complete, valid set of Hello members after "type"; hello_with swaps one of them to build
// refused lines that differ from a valid Hello by a single value.
const std::string kHelloFields =
    "\"version\":1,\"token\":\"t\",\"name\":\"n\",\"codec\":\"h264\",\"width\":1920,\"height\":1080,\"fps\":30";

// What the reader tolerates: "type" in any position, unknown members of any shape, CR and
// whitespace between tokens, a missing final LF, a null or absent Welcome name, a codec written as
// a one-member object, and the array form with the type first and the fields by position,
// Welcome's name optional at the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlReaderAccepts,
    ::testing::Values(
        AcceptCase{"TypeLast", "{\"id\":7,\"phone_us\":123,\"type\":\"ping\"}\n", Ping{7, 123}},
        AcceptCase{"ExtraMemberSkipped",
                   "{\"type\":\"hello\"," + kHelloFields + ",\"extra\":{\"deep\":[1,2.5,null,{\"x\":true}]}}\n",
                   Hello{1, "t", "n", Codec::H264, 1920, 1080, 30}},
        // Members that are not fields are skipped whatever they hold, repeated ones included.
        AcceptCase{"RepeatedUnknownMemberSkipped", "{\"type\":\"flip\",\"x\":1,\"x\":\"y\",\"paused\":3}\n", Flip{}},
        AcceptCase{"CarriageReturnBeforeLineFeed", "{\"type\":\"flip\"}\r\n", Flip{}},
        AcceptCase{"WhitespaceBetweenTokens", " \t{ \"type\" : \"pause\" ,\r\n\"paused\" : true }\n", Pause{true}},
        AcceptCase{"NoLineFeed", "{\"type\":\"request_keyframe\"}", RequestKeyframe{}},
        AcceptCase{"WelcomeNameNull", "{\"type\":\"welcome\",\"session\":5,\"udp_port\":9,\"key\":\"k\",\"name\":null}\n",
                   Welcome{5, 9, "k", std::nullopt}},
        AcceptCase{"WelcomeNameMissing", "{\"type\":\"welcome\",\"session\":5,\"udp_port\":9,\"key\":\"k\"}\n",
                   Welcome{5, 9, "k", std::nullopt}},
        AcceptCase{"LargestU64", "{\"type\":\"stats\",\"receive_drops\":18446744073709551615}\n", Stats{kMaxU64}},
        AcceptCase{"LargestU8AndU16", "{\"type\":\"pair_accepted\",\"host\":\"h\",\"port\":65535,\"token\":\"t\"}\n",
                   PairAccepted{"h", 65535, "t"}},
        AcceptCase{"EscapesDecoded", "{\"type\":\"log\",\"level\":\"\\u00e9\\/\",\"message\":\"\\ud83d\\udcf7\\n\"}\n",
                   Log{"\xc3\xa9/", "\xf0\x9f\x93\xb7\n"}},
        AcceptCase{"CodecObjectWithNull",
                   "{\"type\":\"hello\",\"version\":1,\"token\":\"t\",\"name\":\"n\",\"codec\":{\"hevc\":null},"
                   "\"width\":1,\"height\":2,\"fps\":3}\n",
                   Hello{1, "t", "n", Codec::Hevc, 1, 2, 3}},
        AcceptCase{"CodecObjectWithEmptyObject",
                   "{\"type\":\"hello\",\"version\":1,\"token\":\"t\",\"name\":\"n\",\"codec\":{\"h264\":{}},"
                   "\"width\":1,\"height\":2,\"fps\":3}\n",
                   Hello{1, "t", "n", Codec::H264, 1, 2, 3}},
        AcceptCase{"ArrayForm", "[\"ping\",1,2]\n", Ping{1, 2}},
        AcceptCase{"ArrayFormWithoutFields", "[\"flip\"]\n", Flip{}},
        AcceptCase{"ArrayFormHello", "[\"hello\",1,\"t\",\"n\",{\"hevc\":null},3840,2160,60]\n",
                   Hello{1, "t", "n", Codec::Hevc, 3840, 2160, 60}},
        AcceptCase{"ArrayFormWelcomeThree", "[\"welcome\",1,2,\"k\"]\n", Welcome{1, 2, "k", std::nullopt}},
        AcceptCase{"ArrayFormWelcomeNull", "[\"welcome\",1,2,\"k\",null]\n", Welcome{1, 2, "k", std::nullopt}},
        AcceptCase{"ArrayFormWelcomeName", "[\"welcome\",1,2,\"k\",\"PC\"]\n", Welcome{1, 2, "k", "PC"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused line and the exact error text expected for it.
struct RefuseCase {
  const char* name;
  std::string line;
  std::string error;
};
void PrintTo(const RefuseCase& c, std::ostream* os) { *os << c.name; }

class ControlReaderRefuses : public ::testing::TestWithParam<RefuseCase> {};

// Each case holds one fault; repeated fields, "type" and Welcome's name included, are refused,
// while the accepting cases show repeated unknown members are skipped.
TEST_P(ControlReaderRefuses, DescribesTheFirstFault) {
  const auto& c = GetParam();
  auto parsed = parse_control(c.line);
  ASSERT_FALSE(parsed) << "accepted " << c.line;
  EXPECT_EQ(parsed.error().text(), c.error);
  // Whatever the input, the error text holds no LF, so it stays on one line.
  EXPECT_EQ(parsed.error().text().find('\n'), std::string::npos);
}

// Replaces the value of one member of kHelloFields and wraps the result as a Hello line; the value
// runs from after `"field":` to the next `,"`, or to the end for the last member. For ("width",
// "-1") the `1920` between `"width":` and `,"height"` becomes `-1`. replaced_field must be one of
// the members of kHelloFields.
std::string hello_with(const std::string& replaced_field, const std::string& value) {
  std::string fields = kHelloFields;
  std::string key = "\"" + replaced_field + "\":";
  size_t at = fields.find(key);
  size_t end = fields.find(",\"", at + key.size());
  fields.replace(at + key.size(), (end == std::string::npos ? fields.size() : end) - at - key.size(), value);
  return "{\"type\":\"hello\"," + fields + "}\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlReaderRefuses,
    ::testing::Values(
        RefuseCase{"EmptyLine", "\n",
                   "parse error at line 2, column 1: syntax error while parsing value - unexpected end of input; "
                   "expected '[', '{', or a literal"},
        RefuseCase{"BrokenSyntaxWithPosition", "{\"type\":\"flip\",}\n",
                   "parse error at line 1, column 16: syntax error while parsing object key - unexpected '}'; "
                   "expected string literal"},
        RefuseCase{"TrailingValue", "{\"type\":\"flip\"} {}\n",
                   "parse error at line 1, column 17: syntax error while parsing value - unexpected '{'; "
                   "expected end of input"},
        RefuseCase{"NotAnObject", "\"flip\"\n", "invalid type: a string, expected a control message object"},
        RefuseCase{"TypeMissing", "{\"paused\":true}\n", "missing field `type`"},
        RefuseCase{"TypeRepeated", "{\"type\":\"flip\",\"type\":\"flip\"}\n", "duplicate field `type`"},
        RefuseCase{"TypeUnknown", "{\"type\":\"Flip\"}\n", "unknown variant `Flip`"},
        RefuseCase{"TypeNotAString", "{\"type\":7}\n", "invalid type: integer `7`, expected a string for `type`"},
        RefuseCase{"HelloWithoutFps",
                   "{\"type\":\"hello\",\"version\":1,\"token\":\"t\",\"name\":\"n\",\"codec\":\"h264\",\"width\":1,"
                   "\"height\":2}\n",
                   "missing field `fps`"},
        RefuseCase{"FieldRepeated", "{\"type\":\"ping\",\"id\":1,\"phone_us\":2,\"id\":1}\n", "duplicate field `id`"},
        RefuseCase{"WelcomeNameRepeated",
                   "{\"type\":\"welcome\",\"session\":5,\"udp_port\":9,\"key\":\"k\",\"name\":null,\"name\":\"a\"}\n",
                   "duplicate field `name`"},
        RefuseCase{"CodecUpperCase", hello_with("codec", "\"H264\""), "unknown codec `H264`, expected `h264` or `hevc`"},
        RefuseCase{"CodecObjectTwoMembers", hello_with("codec", "{\"h264\":null,\"hevc\":null}"),
                   "invalid value for `codec`: expected exactly one member `h264` or `hevc`"},
        RefuseCase{"CodecObjectWithValue", hello_with("codec", "{\"h264\":1}"),
                   "invalid type: integer `1`, expected null or an empty object for `h264`"},
        RefuseCase{"CodecObjectNotEmpty", hello_with("codec", "{\"hevc\":{\"a\":1}}"),
                   "invalid type: an object, expected null or an empty object for `hevc`"},
        RefuseCase{"CodecNull", hello_with("codec", "null"), "invalid type: null, expected `h264` or `hevc` for `codec`"},
        RefuseCase{"WidthWithFraction", hello_with("width", "1920.0"),
                   "invalid type: floating point `1920.0`, expected u32 for `width`"},
        RefuseCase{"WidthWithExponent", hello_with("width", "1e3"),
                   "invalid type: floating point `1e3`, expected u32 for `width`"},
        RefuseCase{"WidthNegative", hello_with("width", "-1"), "invalid type: integer `-1`, expected u32 for `width`"},
        RefuseCase{"WidthMinusZero", hello_with("width", "-0"), "invalid type: integer `-0`, expected u32 for `width`"},
        RefuseCase{"WidthAsString", hello_with("width", "\"1920\""), "invalid type: a string, expected u32 for `width`"},
        RefuseCase{"WidthTooWide", hello_with("width", "4294967296"),
                   "invalid value: integer `4294967296`, expected u32 for `width`"},
        RefuseCase{"VersionTooWide", hello_with("version", "256"),
                   "invalid value: integer `256`, expected u8 for `version`"},
        RefuseCase{"PortTooWide", "{\"type\":\"pair_accepted\",\"host\":\"h\",\"port\":65536,\"token\":\"t\"}\n",
                   "invalid value: integer `65536`, expected u16 for `port`"},
        RefuseCase{"U64TooWide", "{\"type\":\"stats\",\"receive_drops\":18446744073709551616}\n",
                   "invalid type: floating point `18446744073709551616`, expected u64 for `receive_drops`"},
        RefuseCase{"LeadingZero", "{\"type\":\"stats\",\"receive_drops\":01}\n",
                   "parse error at line 1, column 34: syntax error while parsing object - unexpected number literal; "
                   "expected '}'"},
        RefuseCase{"NameNull", hello_with("name", "null"), "invalid type: null, expected a string for `name`"},
        RefuseCase{"FlagAsNumber", "{\"type\":\"pause\",\"paused\":1}\n",
                   "invalid type: integer `1`, expected a boolean for `paused`"},
        RefuseCase{"FlagNull", "{\"type\":\"pause\",\"paused\":null}\n",
                   "invalid type: null, expected a boolean for `paused`"},
        RefuseCase{"InvalidEscape", "{\"type\":\"error\",\"message\":\"\\x\"}\n",
                   "parse error at line 1, column 29: syntax error while parsing value - invalid string: forbidden "
                   "character after backslash; last read: '\"\\x'"},
        RefuseCase{"UnpairedSurrogate", "{\"type\":\"error\",\"message\":\"\\ud800x\"}\n",
                   "parse error at line 1, column 34: syntax error while parsing value - invalid string: surrogate "
                   "U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '\"\\ud800x'"},
        RefuseCase{"RawControlCharacterInString", "{\"type\":\"error\",\"message\":\"a\tb\"}\n",
                   "parse error at line 1, column 29: syntax error while parsing value - invalid string: control "
                   "character U+0009 (HT) must be escaped to \\u0009 or \\t; last read: '\"a<U+0009>'"},
        RefuseCase{"InvalidUtf8InString", "{\"type\":\"error\",\"message\":\"\xff\"}\n",
                   "parse error at line 1, column 28: syntax error while parsing value - invalid string: ill-formed "
                   "UTF-8 byte; last read: '\"?'"},
        RefuseCase{"ArrayTooShort", "[\"ping\",1]\n", "invalid length 2, missing element for `phone_us`"},
        RefuseCase{"ArrayTooLong", "[\"ping\",1,2,3]\n", "invalid length 4, expected 3 elements"},
        RefuseCase{"ArrayWithoutFieldsTooLong", "[\"flip\",null]\n", "invalid length 2, expected 1 elements"},
        RefuseCase{"ArrayWelcomeTooLong", "[\"welcome\",1,2,\"k\",null,null]\n", "invalid length 6, expected 5 elements"},
        RefuseCase{"ArrayEmpty", "[]\n", "invalid length 0, expected the message type first"},
        RefuseCase{"ArrayBadValue", "[\"configure\",1,2,-3]\n", "invalid type: integer `-3`, expected u32 for `fps`"}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds a Flip line nesting `depth` levels in all; nested(3) gives {"type":"flip","x":[[]]}.
// depth must be at least 1 because of the depth − 1 counts.
std::string nested(size_t depth) {
  // The message object is the first level; the rest nest inside an extra member.
  std::string line = "{\"type\":\"flip\",\"x\":";
  line += std::string(depth - 1, '[');
  line += std::string(depth - 1, ']');
  line += "}\n";
  return line;
}

// 127 levels, the object plus 126 arrays, is the deepest line accepted.
TEST(ControlReader, AcceptsNestingOf127Levels) {
  auto parsed = parse_control(nested(127));
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, Control(Flip{}));
}

// One level more, the object plus 127 arrays, is refused with its own message rather than a syntax
// error.
TEST(ControlReader, RefusesNestingDeeperThan127Levels) {
  auto parsed = parse_control(nested(128));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text(), "nesting deeper than 127 levels");
  // Far deeper input is refused the same way, without exhausting the stack.
  parsed = parse_control("[" + std::string(100000, '[') + "\n");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text(), "nesting deeper than 127 levels");
}

}  // namespace
}  // namespace net
