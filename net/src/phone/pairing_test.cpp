/*
 * Tests parse_pairing_url and pairing_url with two direct cases and two parameterized tables. One
 * table holds URLs that must be accepted, each with the expected PairingInfo. The other holds URLs
 * that must be refused, each with an exact error text. Both tables build URLs from url_with plus
 * the valid kToken and kPin, so each row changes only the member under test.
 */
#include "net/src/phone/pairing.h"

#include <gtest/gtest.h>

namespace phone_sim {
namespace {

// Both are 64 lower-case hex digits, the exact length is_hex_digits demands.
const std::string kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kPin = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

std::string url_with(const std::string& members) { return "tovra://pair?" + members; }

// A plain IPv4 host and a mid-range port must read back field for field.
TEST(PairingUrl, ReadsTheDesktopsUrl) {
  auto info = parse_pairing_url(url_with("v=1&host=192.168.1.20&port=49555&token=" + kToken + "&pin=" + kPin));
  ASSERT_TRUE(info) << info.error().chain();
  EXPECT_EQ(*info, (PairingInfo{"192.168.1.20", 49555, kToken, kPin}));
}

// The builder's output must equal the literal URL and must also parse back to the same fields.
TEST(PairingUrl, RoundTripsThroughTheBuilder) {
  PairingInfo info{"127.0.0.1", 40001, kToken, kPin};
  EXPECT_EQ(parse_pairing_url(pairing_url(info)), info);
  EXPECT_EQ(pairing_url(info), "tovra://pair?v=1&host=127.0.0.1&port=40001&token=" + kToken + "&pin=" + kPin);
}

struct AcceptedCase {
  const char* label;
  std::string url;
  PairingInfo expected;
};
// gtest prints a parameter through PrintTo; printing only the label keeps failure output short.
void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.label; }

class PairingUrlAccepts : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(PairingUrlAccepts, Case) {
  auto info = parse_pairing_url(GetParam().url);
  ASSERT_TRUE(info) << info.error().chain();
  EXPECT_EQ(*info, GetParam().expected);
}

// Upper-cases byte by byte. The cast to unsigned char keeps std::toupper defined for every byte
// value.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The final lambda names each instance after its row's label, so labels must be unique and usable
// as gtest test names. Ports 1 and 65535 are the bounds parse_port accepts.
INSTANTIATE_TEST_SUITE_P(
    Table, PairingUrlAccepts,
    ::testing::Values(
        // A pairing file usually ends in a line feed.
        AcceptedCase{"line_end", "  " + url_with("v=1&host=h&port=1&token=" + kToken + "&pin=" + kPin) + "\r\n",
                     {"h", 1, kToken, kPin}},
        AcceptedCase{"members_in_any_order", url_with("pin=" + kPin + "&token=" + kToken + "&port=65535&host=h&v=1"),
                     {"h", 65535, kToken, kPin}},
        AcceptedCase{"unknown_member_ignored", url_with("v=1&extra=x&host=h&port=2&token=" + kToken + "&pin=" + kPin),
                     {"h", 2, kToken, kPin}},
        // The token is passed on as written; the pin is compared in lower case.
        AcceptedCase{"upper_case_hex", url_with("v=1&host=h&port=2&token=" + upper(kToken) + "&pin=" + upper(kPin)),
                     {"h", 2, upper(kToken), kPin}},
        AcceptedCase{"percent_encoded_host", url_with("v=1&host=%31%32%37.0.0.1&port=2&token=" + kToken + "&pin=" + kPin),
                     {"127.0.0.1", 2, kToken, kPin}},
        AcceptedCase{"bracketed_ipv6", url_with("v=1&host=[::1]&port=2&token=" + kToken + "&pin=" + kPin),
                     {"::1", 2, kToken, kPin}}),
    [](const auto& info) { return std::string(info.param.label); });

// The error field is compared with text() exactly, so rewording any message in pairing.cpp breaks
// these rows.
struct RefusedCase {
  const char* label;
  std::string url;
  std::string error;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }

class PairingUrlRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(PairingUrlRefuses, Case) {
  auto info = parse_pairing_url(GetParam().url);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text(), GetParam().error);
}

// A valid token and pin, appended after host and port in most refused rows.
const std::string kGood = "&token=" + kToken + "&pin=" + kPin;

// "no_pin" has a valid token but no pin; the missing-member check runs before the token is
// validated. "truncated_escape" fails because the query is split on '&' before decoding, leaving
// "h%4" with a single hex digit. "host_with_blank" fails only after decoding turns the escape into
// a space. "port_negative" fails because from_chars into an unsigned refuses a sign.
INSTANTIATE_TEST_SUITE_P(
    Table, PairingUrlRefuses,
    ::testing::Values(
        RefusedCase{"empty", "", "not a Tovra pairing URL"},
        RefusedCase{"other_scheme", "https://pair?v=1&host=h&port=1" + kGood, "not a Tovra pairing URL"},
        RefusedCase{"other_target", "tovra://link?v=1&host=h&port=1" + kGood, "not a Tovra pairing URL"},
        RefusedCase{"version_2", url_with("v=2&host=h&port=1" + kGood), "unsupported pairing version \"2\""},
        RefusedCase{"no_version", url_with("host=h&port=1" + kGood), "pairing URL is missing \"v\""},
        RefusedCase{"no_host", url_with("v=1&port=1" + kGood), "pairing URL is missing \"host\""},
        RefusedCase{"no_pin", url_with("v=1&host=h&port=1&token=" + kToken), "pairing URL is missing \"pin\""},
        RefusedCase{"host_twice", url_with("v=1&host=a&host=b&port=1" + kGood), "pairing URL has \"host\" twice"},
        RefusedCase{"member_without_value", url_with("v=1&host&port=1" + kGood),
                    "pairing URL member \"host\" has no value"},
        RefusedCase{"empty_host", url_with("v=1&host=&port=1" + kGood), "empty host"},
        RefusedCase{"host_with_blank", url_with("v=1&host=a%20b&port=1" + kGood), "invalid host"},
        RefusedCase{"port_zero", url_with("v=1&host=h&port=0" + kGood), "invalid port \"0\""},
        RefusedCase{"port_too_big", url_with("v=1&host=h&port=65536" + kGood), "invalid port \"65536\""},
        RefusedCase{"port_negative", url_with("v=1&host=h&port=-1" + kGood), "invalid port \"-1\""},
        RefusedCase{"port_with_text", url_with("v=1&host=h&port=12ab" + kGood), "invalid port \"12ab\""},
        RefusedCase{"truncated_escape", url_with("v=1&host=h%4&port=1" + kGood), "pairing URL has a bad percent escape"},
        RefusedCase{"bad_escape", url_with("v=1&host=h%zz&port=1" + kGood), "pairing URL has a bad percent escape"},
        RefusedCase{"short_token", url_with("v=1&host=h&port=1&token=" + kToken.substr(1) + "&pin=" + kPin),
                    "invalid token: expected 64 hexadecimal digits"},
        RefusedCase{"token_with_g", url_with("v=1&host=h&port=1&token=g" + kToken.substr(1) + "&pin=" + kPin),
                    "invalid token: expected 64 hexadecimal digits"},
        RefusedCase{"long_pin", url_with("v=1&host=h&port=1&token=" + kToken + "&pin=" + kPin + "00"),
                    "invalid pin: expected 64 hexadecimal digits"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace phone_sim
