/*
 * Table tests for the command-line helpers: strict IPv4 parsing for the bind address, the
 * exit-after duration, whole-argument switch lookup, conversion of argv to text with the
 * "--switch=value" form split, and detection of mistyped switches. Each parameterised suite prints
 * a case as its input text in quotes, so a failing row names the argument that broke it.
 */
#include "app/src/main/command_line.h"

#include <limits>

#include <gtest/gtest.h>

namespace shell {
namespace {

using namespace std::chrono_literals;

// One input and the address it must give; an empty want means the text is refused with the one
// fixed syntax message.
struct Ipv4Case {
  const char* text;
  std::optional<dnssd::Ipv4Address> want;
};

// gtest calls this to print a case in failure output, and the quotes keep leading or trailing
// spaces visible.
void PrintTo(const Ipv4Case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseIpv4 : public ::testing::TestWithParam<Ipv4Case> {};

// Every refused text must carry the same message, so a range fault and a leading zero read alike
// to the caller.
TEST_P(ParseIpv4, AcceptsOnlyStrictDottedDecimal) {
  const auto& c = GetParam();
  auto got = parse_ipv4(c.text);
  if (c.want) {
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, *c.want);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(), "invalid IPv4 address syntax");
  }
}

// The refused rows cover each way to loosen dotted decimal: leading zeros ("001", "00"), three or
// five parts, an empty part, a part above 255, a leading or trailing space, a sign, hexadecimal,
// non-ASCII digits, an empty string and a switch given where the address belongs.
INSTANTIATE_TEST_SUITE_P(
    Values, ParseIpv4,
    ::testing::Values(Ipv4Case{"192.168.1.20", dnssd::Ipv4Address{192, 168, 1, 20}},
                      Ipv4Case{"0.0.0.0", dnssd::Ipv4Address{0, 0, 0, 0}},
                      Ipv4Case{"255.255.255.255", dnssd::Ipv4Address{255, 255, 255, 255}},
                      Ipv4Case{"127.0.0.1", dnssd::Ipv4Address{127, 0, 0, 1}},
                      Ipv4Case{"10.0.0.10", dnssd::Ipv4Address{10, 0, 0, 10}},
                      Ipv4Case{"192.168.001.2", std::nullopt}, Ipv4Case{"192.168.1", std::nullopt},
                      Ipv4Case{"192.168.1.256", std::nullopt}, Ipv4Case{" 10.0.0.1", std::nullopt},
                      Ipv4Case{"10.0.0.1 ", std::nullopt}, Ipv4Case{"10.0.0.1.5", std::nullopt},
                      Ipv4Case{"10.0.0.", std::nullopt}, Ipv4Case{"10..0.1", std::nullopt},
                      Ipv4Case{"1000.0.0.1", std::nullopt}, Ipv4Case{"+1.0.0.1", std::nullopt},
                      Ipv4Case{"00.0.0.1", std::nullopt}, Ipv4Case{"--expanded", std::nullopt},
                      Ipv4Case{"", std::nullopt}, Ipv4Case{"0x7f.0.0.1", std::nullopt},
                      Ipv4Case{"١٢٧.0.0.1", std::nullopt}));

// want is none where the text is refused; otherwise it is the duration in whole seconds.
struct ExitAfterCase {
  const char* text;
  std::optional<std::chrono::steady_clock::duration> want;
};

void PrintTo(const ExitAfterCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseExitAfter : public ::testing::TestWithParam<ExitAfterCase> {};

// Unlike the IPv4 parser, this one accepts leading zeros ("007") and a single plus sign. It
// refuses a minus, a unit, a fraction, a space, a doubled sign or a sign alone.
TEST_P(ParseExitAfter, TakesAnUnsignedNumberOfSecondsOrNothing) {
  EXPECT_EQ(parse_exit_after(GetParam().text), GetParam().want) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Values, ParseExitAfter,
    ::testing::Values(ExitAfterCase{"0", 0s}, ExitAfterCase{"+5", 5s}, ExitAfterCase{"5", 5s},
                      ExitAfterCase{"007", 7s}, ExitAfterCase{"-5", std::nullopt}, ExitAfterCase{"5s", std::nullopt},
                      ExitAfterCase{"", std::nullopt}, ExitAfterCase{"+", std::nullopt},
                      ExitAfterCase{"++5", std::nullopt}, ExitAfterCase{" 5", std::nullopt},
                      ExitAfterCase{"5.0", std::nullopt},
                      // 2^64 - 1 is accepted and never comes; 2^64 overflows and is refused.
                      ExitAfterCase{"18446744073709551615", std::chrono::steady_clock::duration::max()},
                      ExitAfterCase{"18446744073709551616", std::nullopt}));

// Both lookups compare whole arguments, and switch_value returns the argument after the first
// match. So the second "--pairing-file" and its "b" are ignored.
TEST(Switches, AreWholeArgumentsAndValuesFollowTheFirstOccurrence) {
  const Arguments args{"--expanded", "--bind-ip=1.2.3.4", "--pairing-file", "a",
                       "--pairing-file", "b", "--EXPANDED", "--exit-after"};
  EXPECT_TRUE(has_switch(args, "--expanded"));
  EXPECT_TRUE(has_switch(args, "--bind-ip=1.2.3.4"));
  EXPECT_FALSE(has_switch(args, "--bind-ip"));  // a prefix is not the switch
  EXPECT_FALSE(has_switch(args, "--settings"));
  EXPECT_EQ(switch_value(args, "--pairing-file"), "a");
  EXPECT_EQ(switch_value(args, "--exit-after"), std::nullopt);  // the last argument has no value
  EXPECT_EQ(switch_value(args, "--settings"), std::nullopt);

  // switch_value takes the next argument whatever it looks like, so a following switch becomes the
  // value. Only parsing it as an address catches the slip.
  const Arguments bind{"--bind-ip", "--expanded"};
  EXPECT_EQ(switch_value(bind, "--bind-ip"), "--expanded");
  EXPECT_FALSE(parse_ipv4(*switch_value(bind, "--bind-ip")));
}

TEST(ArgumentsAsText, RefusesInvalidUtf8AndNamesTheArgument) {
  // The first entry stands for the program's path, so index 1 of the result is argv[2].
  const char* good[] = {"tovra", "--pairing-file", "/tmp/f\xC3\xA9"};
  auto args = arguments_as_text(3, good);
  ASSERT_TRUE(args);
  ASSERT_EQ(args->size(), 2u);  // the program's path is not kept
  EXPECT_EQ(args->at(1), "/tmp/f\xC3\xA9");

  const char* bad[] = {"tovra", "--expanded", "/tmp/\xFF", "\xED\xA0\x80"};
  auto refused = arguments_as_text(4, bad);
  ASSERT_FALSE(refused);
  // The number counts argv positions with the path as 0. The first refused argument is named even
  // though a later one is refused too.
  EXPECT_EQ(refused.error().chain(), "argument 2 cannot be converted to text");

  // An encoded unpaired surrogate is not text either.
  const char* surrogate[] = {"tovra", "\xED\xA0\x80"};
  EXPECT_FALSE(arguments_as_text(2, surrogate));
  // The path itself is never read.
  const char* path[] = {"/opt/\xFF/tovra"};
  EXPECT_TRUE(arguments_as_text(1, path));
}


// "--switch=value" is the switch and its value, "-h" is "--help"; neither where it is a value.
TEST(ArgumentsAsText, SplitsTheEqualsFormOfSwitchesThatTakeAValue) {
  // An argv with the path first, and the arguments expected after conversion.
  struct Case {
    std::vector<const char*> argv;
    Arguments expected;
  };
  const Case cases[] = {
      {{"tovra", "--bind-ip=127.0.0.1"}, {"--bind-ip", "127.0.0.1"}},
      {{"tovra", "--pairing-file=/tmp/a=b", "--exit-after=5"}, {"--pairing-file", "/tmp/a=b", "--exit-after", "5"}},
      {{"tovra", "--bind-ip="}, {"--bind-ip", ""}},
      {{"tovra", "-h"}, {"--help"}},
      // Values stay as they are, whatever they look like.
      {{"tovra", "--pairing-file", "--bind-ip=1.2.3.4", "--pairing-file", "-h"},
       {"--pairing-file", "--bind-ip=1.2.3.4", "--pairing-file", "-h"}},
      // Only switches that take a value are split.
      {{"tovra", "--expanded=yes", "--other=1"}, {"--expanded=yes", "--other=1"}},
  };
  for (const Case& c : cases) {
    // data() gives the const char* array that the converter reads as it would read main's argv;
    // argc comes from the vector's size.
    auto args = arguments_as_text(static_cast<int>(c.argv.size()), c.argv.data());
    ASSERT_TRUE(args);
    // The first real argument is streamed so that a failing row can be told apart.
    EXPECT_EQ(*args, c.expected) << c.argv[1];
  }
}

TEST(MistypedSwitch, NamesTheSwitchThatWasMeant) {
  struct Case {
    Arguments args;
    std::optional<std::string_view> meant;
  };
  // Each slip row puts the mistyped switch first. Its refusal must suggest the meant switch and
  // also quote that first argument.
  const Case cases[] = {
      {{"--bind_ip", "127.0.0.1"}, "--bind-ip"},
      {{"--bindip", "127.0.0.1"}, "--bind-ip"},
      {{"-bind-ip", "127.0.0.1"}, "--bind-ip"},
      {{"--BIND-IP", "127.0.0.1"}, "--bind-ip"},
      {{"--bnd-ip"}, "--bind-ip"},
      {{"--pairing_file", "x"}, "--pairing-file"},
      {{"--setings"}, "--settings"},
      {{"--expanded=yes"}, "--expanded"},
      {{"-version"}, "--version"},
      // Not slips: the switches themselves, values, unrelated or short words.
      {{"--bind-ip", "--bind_ip", "--expanded"}, std::nullopt},
      {{"--pairing-file", "-minimized"}, std::nullopt},
      {{"--fullscreen", "--colour", "-x", "--", "-"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // None means the arguments hold no slip; otherwise the value is the whole message for the
    // user.
    const std::optional<std::string> refusal = mistyped_switch(c.args);
    if (!c.meant) {
      EXPECT_EQ(refusal, std::nullopt) << c.args[0];
      continue;
    }
    ASSERT_TRUE(refusal) << c.args[0];
    EXPECT_NE(refusal->find("did you mean " + std::string(*c.meant) + "?"), std::string::npos) << *refusal;
    EXPECT_NE(refusal->find("\"" + c.args[0] + "\""), std::string::npos) << *refusal;
  }
}

}  // namespace
}  // namespace shell
