/*
 * Tests the reading, writing, clamping and start-up loading of the preferences record. A
 * parameterized table feeds raw bytes to parse_preferences, each case giving how the missing-key
 * record changes or that the bytes are refused; another feeds files placed in a temporary data
 * folder to load_preferences; a third writes the user's own serialized settings after an edit a
 * person or tool might make and checks that the load keeps both the settings and the file. Writer
 * tests pin the exact bytes and round-trip floats bit for bit, and further tests cover the legacy
 * text file, the clamps, the launch marker, unreadable and linked files, read-only or absent data
 * folders, and preferences_path's fallbacks.
 */
#include "app/src/settings/preferences.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "base/diag.h"
#include "base/env.h"
#include "base/file.h"
#include "base/testing/temp_folder.h"
#include "platform/win32/known_folders.h"

namespace settings {
namespace {

using namespace std::string_literals;

// What the reader makes of a file that names no field at all.
Preferences missing_keys() {
  // Every reader case starts here: the fresh record with version 0, because a file without
  // "version" reads as 0.
  Preferences p;
  p.version = 0;
  return p;
}

// depth opening brackets and then depth closing ones: nested_arrays(2) gives "[[]]"; at 100000
// levels it checks that depth neither refuses the file nor ends the test.
std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct ReadCase {
  const char* name;
  std::string bytes;
  // None: the reader refuses the file.
  std::function<void(Preferences&)> expect;
  // True only through refused(), which also leaves expect empty.
  bool refused = false;
};
// gtest prints a parameter through this, so a failure names its case.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// The expectation for bytes that read as the missing-key record unchanged.
std::function<void(Preferences&)> as_is() {
  return [](Preferences&) {};
}

ReadCase refused(const char* name, std::string bytes) { return {name, std::move(bytes), nullptr, true}; }

class PreferencesReader : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PreferencesReader, ReadsOrRefusesAsTheFormatSays) {
  const ReadCase& c = GetParam();
  const auto parsed = parse_preferences(c.bytes);
  if (c.refused) {
    EXPECT_FALSE(parsed.has_value());
    return;
  }
  ASSERT_TRUE(parsed.has_value());
  // Expectations are edits of missing_keys(), so each case names only the fields its bytes set.
  Preferences expected = missing_keys();
  c.expect(expected);
  EXPECT_EQ(*parsed, expected);
}

// Each case name is also its gtest name, through the lambda at the end of the table.
INSTANTIATE_TEST_SUITE_P(
    Table, PreferencesReader,
    ::testing::Values(
        ReadCase{"empty_object", "{}", as_is()},
        ReadCase{"whitespace_around", " \n\t{}\r\n ", as_is()},
        ReadCase{"fresh_record",
                 "{\"version\":2,\"placement\":{\"layout\":\"Bubble\",\"size\":0.24,\"x\":0.0,\"y\":1.0,\"ratio\":0},"
                 "\"overlay\":true,\"microphone\":false,\"playback\":false,\"motion\":true,\"launched_once\":false}",
                 [](Preferences& p) { p = Preferences{}; }},
        ReadCase{"keys_in_any_order", "{\"motion\":false,\"version\":7,\"microphone\":true}",
                 [](Preferences& p) {
                   p.motion = false;
                   // A version above the current one is taken as written; the reader does not
                   // refuse newer files.
                   p.version = 7;
                   p.microphone = true;
                 }},
        ReadCase{"short_array", "[3]", [](Preferences& p) { p.version = 3; }},
        ReadCase{"empty_array", "[]", as_is()},
        ReadCase{"array_of_seven", "[4,[\"Top\",0.3,0.5,0.25,2],false,true,true,false,true]",
                 [](Preferences& p) {
                   // The array form takes fields by position in the order the file writes them:
                   // version, placement (itself positional as layout, size, x, y, ratio), then
                   // overlay, microphone, playback, motion and the launch marker.
                   p.version = 4;
                   p.placement = {Layout::Top, 0.3f, 0.5f, 0.25f, 2};
                   p.overlay = false;
                   p.microphone = true;
                   p.playback = true;
                   p.motion = false;
                   p.launched_once = true;
                 }},
        // Values past the seven are skipped like unknown keys.
        ReadCase{"array_of_eight", "[4,[],false,true,true,false,true,1]",
                 [](Preferences& p) {
                   // The placement is an empty array, so it keeps the missing-key values, and the
                   // trailing 1 is dropped.
                   p.version = 4;
                   p.overlay = false;
                   p.microphone = true;
                   p.playback = true;
                   p.motion = false;
                   p.launched_once = true;
                 }},
        ReadCase{"short_placement_array", "{\"placement\":[\"Right\",0.3]}",
                 [](Preferences& p) {
                   // Only the first two positions exist, so x, y and ratio keep their missing-key
                   // values.
                   p.placement.layout = Layout::Right;
                   p.placement.size = 0.3f;
                 }},
        ReadCase{"long_placement_array", "{\"placement\":[\"Right\",0.3,0,0.5,1,1]}",
                 [](Preferences& p) { p.placement = {Layout::Right, 0.3f, 0.0f, 0.5f, 1}; }},
        // Of a key written twice the last counts; a second placement starts afresh.
        ReadCase{"duplicate_top_key", "{\"version\":1,\"version\":3}", [](Preferences& p) { p.version = 3; }},
        ReadCase{"duplicate_placement_key", "{\"placement\":{\"x\":0.1,\"x\":0.2}}",
                 [](Preferences& p) { p.placement.x = 0.2f; }},
        ReadCase{"duplicate_placement", "{\"placement\":{\"x\":0.1,\"size\":0.3},\"placement\":{\"y\":0.5}}",
                 [](Preferences& p) { p.placement.y = 0.5f; }},
        ReadCase{"duplicate_unknown_key", "{\"colour\":1,\"colour\":2}", as_is()},
        ReadCase{"unknown_keys_at_both_levels",
                 "{\"theme\":{\"a\":[1,{\"b\":null}]},\"placement\":{\"z\":[true],\"x\":0.5},\"extra\":\"x\"}",
                 [](Preferences& p) { p.placement.x = 0.5f; }},
        ReadCase{"deep_nesting_under_unknown_key", "{\"deep\":" + nested_arrays(100000) + ",\"motion\":false}",
                 [](Preferences& p) { p.motion = false; }},
        // Deep nesting where a field is wanted is a value that field cannot take.
        ReadCase{"deep_nesting_as_placement", "{\"placement\":" + nested_arrays(100000) + ",\"motion\":false}",
                 [](Preferences& p) { p.motion = false; }},
        ReadCase{"deep_nesting_at_the_top", nested_arrays(100000), [](Preferences& p) { p.version = 2; }},
        ReadCase{"layout_object", "{\"placement\":{\"layout\":{\"Left\":null}}}",
                 [](Preferences& p) { p.placement.layout = Layout::Left; }},
        ReadCase{"every_layout_name", "{\"placement\":{\"layout\":\"Bottom\"}}",
                 [](Preferences& p) { p.placement.layout = Layout::Bottom; }},
        // A value a field cannot take costs that field alone: it takes the fresh record's value.
        ReadCase{"layout_lower_case", "{\"placement\":{\"layout\":\"left\",\"x\":0.5}}",
                 [](Preferences& p) { p.placement.x = 0.5f; }},
        ReadCase{"layout_unknown_name", "{\"placement\":{\"layout\":\"Middle\"},\"motion\":false}",
                 [](Preferences& p) { p.motion = false; }},
        ReadCase{"layout_object_two_keys", "{\"placement\":{\"layout\":{\"Left\":null,\"Top\":null},\"ratio\":1}}",
                 [](Preferences& p) { p.placement.ratio = 1; }},
        ReadCase{"layout_object_empty", "{\"placement\":{\"ratio\":1,\"layout\":{}}}",
                 [](Preferences& p) { p.placement.ratio = 1; }},
        ReadCase{"layout_object_with_value", "{\"placement\":{\"layout\":{\"Left\":[1]},\"ratio\":1}}",
                 [](Preferences& p) { p.placement.ratio = 1; }},
        ReadCase{"layout_number", "{\"placement\":{\"layout\":1,\"ratio\":1}}",
                 [](Preferences& p) { p.placement.ratio = 1; }},
        // A version that cannot be read counts as the current one, so nothing is migrated.
        ReadCase{"version_fraction", "{\"version\":1.5}", [](Preferences& p) { p.version = 2; }},
        ReadCase{"version_negative", "{\"version\":-1}", [](Preferences& p) { p.version = 2; }},
        ReadCase{"version_two_to_the_32", "{\"version\":4294967296}", [](Preferences& p) { p.version = 2; }},
        ReadCase{"version_text", "{\"version\":\"1\",\"overlay\":false}",
                 [](Preferences& p) {
                   // A string is a value the version cannot take, so it becomes the current 2,
                   // while overlay is still read.
                   p.version = 2;
                   p.overlay = false;
                 }},
        // Whole numbers written as floats read as integers.
        ReadCase{"version_integral_float", "{\"version\":1.0,\"placement\":{\"ratio\":2.0}}",
                 [](Preferences& p) {
                   // 1.0 and 2.0 are whole, so they read as the integers 1 and 2.
                   p.version = 1;
                   p.placement.ratio = 2;
                 }},
        ReadCase{"version_largest", "{\"version\":4294967295}", [](Preferences& p) { p.version = 4294967295u; }},
        ReadCase{"version_minus_zero", "{\"version\":-0}", as_is()},
        ReadCase{"version_exponent", "{\"version\":3e0}", [](Preferences& p) { p.version = 3; }},
        // Past the largest index, as a ratio of 9 is: the clamps make it the last one.
        ReadCase{"ratio_two_to_the_64", "{\"placement\":{\"ratio\":18446744073709551616}}",
                 [](Preferences& p) { p.placement.ratio = std::numeric_limits<uint64_t>::max(); }},
        ReadCase{"ratio_fraction_or_negative", "{\"placement\":{\"ratio\":1.5},\"motion\":false}",
                 [](Preferences& p) { p.motion = false; }},
        ReadCase{"ratio_largest", "{\"placement\":{\"ratio\":18446744073709551615}}",
                 [](Preferences& p) { p.placement.ratio = std::numeric_limits<uint64_t>::max(); }},
        ReadCase{"size_text", "{\"placement\":{\"size\":\"big\",\"x\":0.5}}",
                 [](Preferences& p) { p.placement.x = 0.5f; }},
        ReadCase{"size_integer", "{\"placement\":{\"size\":1,\"x\":-3}}",
                 [](Preferences& p) {
                   // The reader takes an integer for a float field and does not clamp: size 1 and
                   // x -3 stay until clamp_placement.
                   p.placement.size = 1.0f;
                   p.placement.x = -3.0f;
                 }},
        ReadCase{"size_beyond_float", "{\"placement\":{\"size\":1e300}}",
                 [](Preferences& p) { p.placement.size = std::numeric_limits<float>::infinity(); }},
        // Beyond the double range: out of range like any other number, never a broken file.
        ReadCase{"beyond_double_everywhere",
                 "{\"extra\":1e400,\"list\":[-1e400,1" + std::string(400, '0') + ",\"1e400\"],\"motion\":false," +
                     "\"placement\":{\"size\":1e400,\"x\":-1" + std::string(400, '0') + ",\"y\":-0.5E+999999999999999999999}}",
                 [](Preferences& p) {
                   // Each number past the double range becomes an infinity of its own sign instead
                   // of a refused file; the 1 followed by 400 zeros under "x" is one of them.
                   p.motion = false;
                   p.placement.size = std::numeric_limits<float>::infinity();
                   p.placement.x = -std::numeric_limits<float>::infinity();
                   p.placement.y = -std::numeric_limits<float>::infinity();
                 }},
        ReadCase{"below_double_is_zero", "{\"placement\":{\"x\":1e-400,\"y\":-0.0001e-99999999999999999999}}",
                 [](Preferences& p) {
                   // Underflow keeps the sign: the negative tiny y reads as -0.0, not 0.0.
                   p.placement.x = 0.0f;
                   p.placement.y = -0.0f;
                 }},
        ReadCase{"version_beyond_double", "{\"version\":1" + std::string(400, '0') + "}",
                 [](Preferences& p) { p.version = 2; }},
        ReadCase{"ratio_beyond_double", "{\"placement\":{\"ratio\":1e400}}",
                 [](Preferences& p) { p.placement.ratio = std::numeric_limits<uint64_t>::max(); }},
        refused("malformed_number_beyond_double", "{\"extra\":01e400}"),
        // Read as floats, not through a double: the largest float as written, and a value a
        // double would round a second time, one step up.
        ReadCase{"size_largest_float", "{\"placement\":{\"size\":3.4028235e38,\"x\":-3.4028235e38}}",
                 [](Preferences& p) {
                   // Written as the largest float and read as exactly that, not rounded up to
                   // infinity.
                   p.placement.size = std::numeric_limits<float>::max();
                   p.placement.x = -std::numeric_limits<float>::max();
                 }},
        ReadCase{"x_rounded_once", "{\"placement\":{\"x\":7.038531e-26}}",
                 [](Preferences& p) { p.placement.x = std::bit_cast<float>(0x15ae43fdu); }},
        ReadCase{"size_just_beyond_float", "{\"placement\":{\"size\":3.4028236e38,\"y\":-1e39}}",
                 [](Preferences& p) {
                   // Just past the largest float, so both signs become infinities.
                   p.placement.size = std::numeric_limits<float>::infinity();
                   p.placement.y = -std::numeric_limits<float>::infinity();
                 }},
        ReadCase{"below_float_is_zero", "{\"placement\":{\"x\":1e-50,\"y\":-1e-50}}",
                 [](Preferences& p) {
                   // Too small for a float, and again the sign survives as -0.0.
                   p.placement.x = 0.0f;
                   p.placement.y = -0.0f;
                 }},

        ReadCase{"one_for_a_switch", "{\"overlay\":0,\"microphone\":1,\"playback\":true}",
                 [](Preferences& p) { p.playback = true; }},
        ReadCase{"null_for_a_switch", "{\"motion\":null,\"microphone\":true}",
                 [](Preferences& p) { p.microphone = true; }},
        // A launch marker that cannot be read stands in a file that exists: launched before.
        ReadCase{"marker_not_a_switch", "{\"launched_once\":\"no\"}", [](Preferences& p) { p.launched_once = true; }},
        ReadCase{"placement_not_an_object", "{\"placement\":null,\"motion\":false}",
                 [](Preferences& p) { p.motion = false; }},
        ReadCase{"placement_a_number_then_an_object", "{\"placement\":7,\"placement\":{\"x\":0.5}}",
                 [](Preferences& p) { p.placement.x = 0.5f; }},
        ReadCase{"object_for_a_switch", "{\"motion\":{\"on\":false,\"deep\":[[[]]]},\"microphone\":true}",
                 [](Preferences& p) { p.microphone = true; }},
        // What follows the top-level value is not the settings'.
        ReadCase{"trailing_text", "{\"motion\":false} x", [](Preferences& p) { p.motion = false; }},
        ReadCase{"two_values", "{\"motion\":false}{\"motion\":true}", [](Preferences& p) { p.motion = false; }},
        ReadCase{"invalid_utf8_key", "{\"\xff\":1,\"motion\":false}", [](Preferences& p) { p.motion = false; }},
        ReadCase{"invalid_utf8_in_skipped_value", "{\"name\":\"\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\",\"motion\":false}",
                 [](Preferences& p) { p.motion = false; }},
        ReadCase{"comments_and_trailing_commas",
                 "// written by hand\n{\"motion\": false, /* off */ \"placement\": {\"x\": 0.5,},\n}\n",
                 [](Preferences& p) {
                   // The comments and the trailing commas at both levels are skipped, and both
                   // fields are read.
                   p.motion = false;
                   p.placement.x = 0.5f;
                 }},
        ReadCase{"nan_and_infinities", "{\"a\":NaN,\"b\":[Infinity,-Infinity],\"placement\":{\"size\":Infinity,\"x\":NaN}}",
                 [](Preferences& p) { p.placement.size = std::numeric_limits<float>::infinity(); }},
        refused("missing_comma", "{\"motion\":false \"microphone\":true}"),
        refused("garbage", "\x01garbage"),
        // JSON's grammar allows an escaped lone surrogate; a skipped value may hold one.
        ReadCase{"lone_surrogate_in_skipped_value",
                 "{\"launched_once\":true,\"microphone\":true,\"motion\":false,\"note\":\"\\ud83d\"}",
                 [](Preferences& p) {
                   // The skipped note's lone surrogate does not stop the fields before it from
                   // being read.
                   p.launched_once = true;
                   p.microphone = true;
                   p.motion = false;
                 }},
        ReadCase{"lone_surrogates_in_skipped_keys_and_arrays",
                 "{\"\\udc00\\\"\":[\"\\\\ud83d\",\"\\ud83d\\ude00\",\"\\uDBFF\\u0041\\ud800\"],\"motion\":false}",
                 [](Preferences& p) { p.motion = false; }},
        ReadCase{"lone_surrogate_as_layout", "{\"placement\":{\"layout\":\"\\ud83d\",\"x\":0.5}}",
                 [](Preferences& p) { p.placement.x = 0.5f; }},
        ReadCase{"broken_escapes", "{\"note\":\"\\ud83d\\u12\\q\",\"motion\":false}",
                 [](Preferences& p) { p.motion = false; }},
        // A raw NUL is never JSON: past the object it is padding, inside a string a character.
        ReadCase{"nul_after_the_object", std::string("{\"motion\":false}\0garbage", 24),
                 [](Preferences& p) { p.motion = false; }},
        ReadCase{"nul_after_an_array", std::string("[2]\0x", 5), [](Preferences& p) { p.version = 2; }},
        ReadCase{"nul_in_a_string", "{\"note\":\"a\0b\",\"mo\0tion\":false}"s, as_is()},
        refused("empty_file", ""),
        refused("only_nuls", std::string(64, '\0')),
        ReadCase{"byte_order_mark", "\xEF\xBB\xBF{\"motion\":false}", [](Preferences& p) { p.motion = false; }},
        refused("top_level_null", "null"),
        refused("top_level_number", "2"),
        refused("top_level_string", "\"{}\""),
        refused("unclosed", "{\"version\":2")),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// Two-space indent, keys in field order, no trailing newline. A change here changes every saved
// file and the tests that compare stored bytes.
TEST(PreferencesWriter, WritesTheFreshRecordByteForByte) {
  EXPECT_EQ(serialize_preferences(Preferences{}),
            "{\n"
            "  \"version\": 2,\n"
            "  \"placement\": {\n"
            "    \"layout\": \"Bubble\",\n"
            "    \"size\": 0.24,\n"
            "    \"x\": 0.0,\n"
            "    \"y\": 1.0,\n"
            "    \"ratio\": 0\n"
            "  },\n"
            "  \"overlay\": true,\n"
            "  \"microphone\": false,\n"
            "  \"playback\": false,\n"
            "  \"motion\": true,\n"
            "  \"launched_once\": false\n"
            "}");
}

// The text written for a size value.
std::string written_size(float size) {
  // Serializes a fresh record with only the size changed and returns the text between "size": and
  // the next comma.
  Preferences p;
  p.placement.size = size;
  const std::string text = serialize_preferences(p);
  // 8 skips the key, its quotes, the colon and the space.
  const size_t start = text.find("\"size\": ") + 8;
  return text.substr(start, text.find(',', start) - start);
}

TEST(PreferencesWriter, WritesFloatsInTheirShortestForm) {
  // Whole numbers keep ".0"; 0.000001 and 16777216.0 are written in fixed notation and 1e-7 and
  // 1e20 with exponents; infinity is written as null.
  const std::pair<float, const char*> cases[] = {
      {0.24f, "0.24"},   {0.0f, "0.0"},          {1.0f, "1.0"},         {0.1f, "0.1"},
      {0.48f, "0.48"},   {0.14f, "0.14"},        {-0.5f, "-0.5"},       {-0.0f, "-0.0"},
      {1e-6f, "0.000001"}, {1e-7f, "1e-7"},      {1.5e-7f, "1.5e-7"},   {123456.0f, "123456.0"},
      {16777216.0f, "16777216.0"}, {1e20f, "1e20"}, {3.4028235e38f, "3.4028235e38"},
      {1.4e-45f, "1e-45"}, {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(written_size(value), text) << value;
}

// Every this many bit patterns one is tried (32,769 of them), beside the edges below: enough
// to cover every exponent many times while the test stays quick in sanitizer builds.
constexpr uint64_t kFloatSampleStride = 131071;

TEST(PreferencesWriter, EveryFiniteFloatAndFieldReadsBack) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    // A random 32-bit pattern, so every sign, exponent and subnormal can come up.
    const auto bits = static_cast<uint32_t>(random());
    float value;
    std::memcpy(&value, &bits, sizeof value);
    // Infinities are written as null and NaN cannot be read back, so only finite values can
    // round-trip.
    if (!std::isfinite(value)) continue;
    Preferences p;
    p.version = static_cast<uint32_t>(random());
    // The ratio takes a full 64-bit value: the reader does not clamp, so it must come back
    // exactly.
    p.placement = {static_cast<Layout>(random() % 5), value, -value, value / 3, random()};
    p.overlay = random() & 1;
    p.microphone = random() & 1;
    p.playback = random() & 1;
    p.motion = random() & 1;
    p.launched_once = random() & 1;
    const auto back = parse_preferences(serialize_preferences(p));
    ASSERT_TRUE(back.has_value()) << serialize_preferences(p);
    // Compare bits, so that -0.0 and 0.0 count apart.
    ASSERT_EQ(std::memcmp(&back->placement.size, &p.placement.size, sizeof(float)), 0) << value;
    // Every other field, the random version and the switches among them, must come back as well.
    ASSERT_EQ(*back, p);
  }

  // The floats themselves, beyond the random draw: an even sample of all 2^32 bit patterns,
  // the first and last patterns of every exponent of both signs (subnormals, the largest
  // finite values), and the values a read through a double once moved.
  std::vector<uint32_t> patterns;
  for (uint64_t bits = 0; bits < (uint64_t{1} << 32); bits += kFloatSampleStride) patterns.push_back(static_cast<uint32_t>(bits));
  for (uint32_t sign : {0u, 0x80000000u}) {
    // Exponent 255 is left out: those patterns are infinities and NaNs.
    for (uint32_t exponent = 0; exponent < 255; ++exponent) {
      // The first and last eight mantissas of each exponent, at the edges where formatting and
      // rounding change.
      for (uint32_t mantissa = 0; mantissa < 8; ++mantissa) {
        patterns.push_back(sign | exponent << 23 | mantissa);
        patterns.push_back(sign | exponent << 23 | (0x7FFFFF - mantissa));
      }
    }
  }
  // The x_rounded_once pattern with both signs, and the largest finite float with both signs.
  patterns.insert(patterns.end(), {0x15ae43fdu, 0x95ae43fdu, 0x7f7fffffu, 0xff7fffffu});
  Preferences p;
  size_t at = 0;
  // Returns the next finite pattern; at wraps with %, so the last record may reuse patterns from
  // the start.
  const auto next = [&] {
    for (;;) {
      float value;
      const uint32_t bits = patterns[at++ % patterns.size()];
      std::memcpy(&value, &bits, sizeof value);
      if (std::isfinite(value)) return value;
    }
  };
  // Three patterns per record, until every pattern has been used at least once.
  while (at < patterns.size()) {
    p.placement.size = next();
    p.placement.x = next();
    p.placement.y = next();
    const auto back = parse_preferences(serialize_preferences(p));
    ASSERT_TRUE(back.has_value()) << serialize_preferences(p);
    for (const auto& [read, written] : {std::pair{back->placement.size, p.placement.size},
                                        std::pair{back->placement.x, p.placement.x}, std::pair{back->placement.y, p.placement.y}}) {
      // Compared as bits, so -0.0 and 0.0 count apart here too.
      ASSERT_EQ(std::bit_cast<uint32_t>(read), std::bit_cast<uint32_t>(written)) << serialize_preferences(p);
    }
  }
}

// Only a line exactly "motion=false", ended by LF or CRLF or by the end of the text, turns motion
// off; spaces, an extra \r or a capital letter leave it on.
TEST(PreferencesLegacy, OnlyAnExactMotionLineTurnsMotionOff) {
  const std::pair<const char*, bool> cases[] = {
      {"motion=false", false},
      {"motion=false\r\n", false},
      {"theme=dark\nmotion=false\n", false},
      {" motion=false", true},
      {"motion = false", true},
      {"motion=false ", true},
      {"motion=false\r\r\n", true},
      {"Motion=false", true},
      {"motion=true", true},
      {"", true},
  };
  for (const auto& [text, motion] : cases) {
    const Preferences p = legacy_preferences(text);
    EXPECT_EQ(p.motion, motion) << text;
    // Every other field must equal the fresh record's, whatever else the text holds.
    Preferences fresh;
    fresh.motion = motion;
    EXPECT_EQ(p, fresh) << text;
  }
}

TEST(PreferencesClamp, KeepsEachFieldWithinItsBounds) {
  // Size 0.9 becomes 0.48, x -3 becomes 0, y 7 becomes 1 and ratio 9 becomes 3; the layout is
  // untouched.
  Placement p{Layout::Top, 0.9f, -3.0f, 7.0f, 9};
  clamp_placement(p);
  EXPECT_EQ(p, (Placement{Layout::Top, 0.48f, 0.0f, 1.0f, 3}));
  p = {Layout::Left, 0.01f, 0.0f, 1.0f, 3};
  clamp_placement(p);
  EXPECT_EQ(p, (Placement{Layout::Left, 0.14f, 0.0f, 1.0f, 3}));
  // Negative infinity is below the range, so it becomes 0.14 like any small size.
  p = {Layout::Left, -std::numeric_limits<float>::infinity(), 0.5f, 0.5f, 0};
  clamp_placement(p);
  EXPECT_EQ(p.size, 0.14f);
  // A NaN would be written as null, which the next load refuses: it takes the fresh value.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  p = {Layout::Right, nan, nan, nan, 2};
  clamp_placement(p);
  EXPECT_EQ(p, (Placement{Layout::Right, 0.24f, 0.0f, 1.0f, 2}));
  // Version 1 and the clamped placement: with the NaNs replaced, the written record can be read
  // again.
  EXPECT_TRUE(parse_preferences(serialize_preferences(Preferences{1, p})));
}

TEST(PreferencesMarker, OnlyAnObjectWithoutTheKeyPredatesIt) {
  EXPECT_TRUE(predates_launch_marker("{}"));
  // Only a top-level key counts; the one inside placement does not.
  EXPECT_TRUE(predates_launch_marker("{\"placement\":{\"launched_once\":true}}"));
  // Bad values and duplicate keys elsewhere do not affect the answer.
  EXPECT_TRUE(predates_launch_marker("{\"placement\":{\"layout\":\"left\"},\"x\":1,\"x\":2}"));
  EXPECT_TRUE(predates_launch_marker("{\"deep\":" + nested_arrays(100000) + "}"));
  EXPECT_FALSE(predates_launch_marker("{\"launched_once\":false}"));
  // Any value under the key counts, even one the field cannot take.
  EXPECT_FALSE(predates_launch_marker("{\"launched_once\":\"no\"}"));
  // An array is not an object, so it never predates the marker, even without the key.
  EXPECT_FALSE(predates_launch_marker("[]"));
  EXPECT_FALSE(predates_launch_marker("{"));
  EXPECT_FALSE(predates_launch_marker(""));
  // What follows the object is not the settings'.
  EXPECT_TRUE(predates_launch_marker("{} {\"launched_once\":true}"));
}

// ---------------------------------------------------------------------------------------------
// The start-up load against a real data folder.

class PreferencesLoad : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return home_.path() / "Tovra"; }
  std::filesystem::path file() const { return folder() / "studio.json"; }

  // Writes straight into the data folder, bypassing the code under test, and makes the folder
  // first.
  void write(const std::string& name, std::string_view text) {
    std::filesystem::create_directories(folder());
    ASSERT_TRUE(base::replace_file_atomically(folder() / name, text));
  }
  std::string stored() const {
    auto text = base::read_text_file(file());
    return text ? *text : std::string("<missing>");
  }

  base::testing::TempFolder home_;
  // Points the data folder at the temporary home for the fixture's lifetime.
  base::ScopedEnvVar env_{"LOCALAPPDATA", home_.path().string()};
};

struct LoadCase {
  const char* name;
  std::optional<std::string> studio;
  std::optional<std::string> legacy;
  std::function<void(Preferences&)> expect;  // applied to a fresh record with launched_once true
  // Whether the load must report a first launch.
  bool first_launch;
  // Whether the file is rewritten with the loaded record.
  bool rewritten;
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class PreferencesLoadTable : public PreferencesLoad, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(PreferencesLoadTable, LoadsMigratesClampsAndMarksTheFirstLaunch) {
  const LoadCase& c = GetParam();
  // Files are placed before the load; a case with neither starts from an empty home.
  if (c.studio) write("studio.json", *c.studio);
  if (c.legacy) write("preferences.txt", *c.legacy);
  // Taken before the load, so that a file the load must leave alone is compared byte for byte.
  const std::string before = stored();

  // None of these cases may print anything.
  base::DiagnosticCapture capture;
  const LoadedPreferences loaded = load_preferences();

  Preferences expected;
  // Every case expects the marker set, since the load records a first launch and keeps the marker
  // a file already had.
  expected.launched_once = true;
  c.expect(expected);
  EXPECT_EQ(loaded.preferences, expected);
  EXPECT_EQ(loaded.first_launch, c.first_launch);
  // A rewritten file must hold exactly the loaded record; otherwise it must be untouched.
  EXPECT_EQ(stored(), c.rewritten ? serialize_preferences(expected) : before);
  EXPECT_TRUE(capture.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, PreferencesLoadTable,
    ::testing::Values(
        LoadCase{"no_files", std::nullopt, std::nullopt, as_is(), true, true},
        LoadCase{"empty_object_launched_before", "{}", std::nullopt, as_is(), false, false},
        LoadCase{"marker_false_is_a_first_launch", "{\"launched_once\":false,\"motion\":false}", std::nullopt,
                 [](Preferences& p) { p.motion = false; }, true, true},
        LoadCase{"unknown_key_dropped_at_the_first_launch", "{\"launched_once\":false,\"colour\":\"red\"}",
                 std::nullopt, as_is(), true, true},
        // The legacy file counts only while studio.json is missing.
        LoadCase{"legacy_motion_line", std::nullopt, "motion=false\r\n", [](Preferences& p) { p.motion = false; },
                 true, true},
        LoadCase{"legacy_ignored_beside_a_file", "{\"launched_once\":true}", "motion=false", as_is(), false, false},
        LoadCase{"legacy_with_spaces_keeps_motion", std::nullopt, " motion=false\nmotion = false", as_is(), true, true},
        LoadCase{"legacy_not_utf8_is_ignored", std::nullopt, "\xff\nmotion=false", as_is(), true, true},
        // A value the reader cannot take costs its field alone, and the file stays.
        LoadCase{"layout_lower_case_keeps_the_rest", "{\"launched_once\":true,\"motion\":false,\"placement\":{\"layout\":\"left\"}}",
                 "motion=true", [](Preferences& p) { p.motion = false; }, false, false},
        LoadCase{"array_file_is_a_first_launch", "[5,[\"Left\"]]", std::nullopt,
                 [](Preferences& p) {
                   // A two-value array leaves the launch marker false, and predates_launch_marker
                   // is false for arrays, so this is a first launch and the file is rewritten,
                   // keeping version 5.
                   p.version = 5;
                   p.placement.layout = Layout::Left;
                 },
                 true, true},
        LoadCase{"clamped", "{\"placement\":{\"size\":0.9,\"x\":-3,\"y\":7,\"ratio\":9}}", std::nullopt,
                 [](Preferences& p) { p.placement = {Layout::Bubble, 0.48f, 0.0f, 1.0f, 3}; }, false, false},
        LoadCase{"clamped_low", "{\"placement\":{\"size\":0.01}}", std::nullopt,
                 [](Preferences& p) { p.placement.size = 0.14f; }, false, false},
        LoadCase{"version_five_keeps_overlay", "{\"version\":5,\"overlay\":false}", std::nullopt,
                 [](Preferences& p) {
                   // Version 5 keeps overlay off, while the version_one case below comes out as
                   // version 2 with overlay on; neither file is rewritten.
                   p.version = 5;
                   p.overlay = false;
                 },
                 false, false},
        LoadCase{"lone_surrogate_in_an_unknown_value_keeps_the_file",
                 "{\"launched_once\":true,\"microphone\":true,\"motion\":false,\"note\":\"\\ud83d\"}", std::nullopt,
                 [](Preferences& p) {
                   // The lone surrogate in "note" leaves the readable fields and the file itself
                   // as they were.
                   p.microphone = true;
                   p.motion = false;
                 },
                 false, false},
        LoadCase{"numbers_beyond_double_keep_the_file",
                 "{\"extra\": 1e400, \"motion\": false, \"launched_once\": true, \"placement\": {\"size\": 1e400}}",
                 std::nullopt,
                 [](Preferences& p) {
                   // Size 1e400 reads as infinity and the load's clamp brings it to 0.48, yet the
                   // file is not rewritten.
                   p.motion = false;
                   p.placement.size = 0.48f;
                 },
                 false, false},
        LoadCase{"version_one_turns_overlay_on", "{\"version\":1,\"overlay\":false}", std::nullopt, as_is(), false,
                 false}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// What people and tools write into the file, each with the user's own settings around it:
// every setting the departure does not touch survives, and the file is left as it is.

// Settings a user chose, none of them the default.
Preferences users_settings() {
  // No field at its default, so any setting an edit drops back to the fresh value shows.
  Preferences p;
  p.placement = {Layout::Top, 0.3f, 0.25f, 0.5f, 2};
  p.overlay = false;
  p.microphone = true;
  p.playback = true;
  p.motion = false;
  p.launched_once = true;
  return p;
}

// Widens each ASCII byte to two with a zero high byte, in the chosen byte order; no byte order
// mark is added.
std::string utf16(std::string_view ascii, bool big_endian) {
  std::string out;
  for (char c : ascii) {
    out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
  }
  return out;
}

// The user's file with `from` replaced by `to` (which must be there).
std::function<std::string(std::string)> replacing(std::string from, std::string to) {
  // Replaces the first occurrence only; a from that is absent fails the test instead of leaving
  // the text as it was.
  return [from, to](std::string text) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
}

struct WrittenCase {
  const char* name;
  std::function<std::string(std::string)> write;  // the user's file as the tool left it
  std::function<void(Preferences&)> expect = [](Preferences&) {};  // on the user's settings
};
void PrintTo(const WrittenCase& c, std::ostream* os) { *os << c.name; }

class PreferencesAsWritten : public PreferencesLoad, public ::testing::WithParamInterface<WrittenCase> {};

TEST_P(PreferencesAsWritten, KeepsTheUsersSettingsAndTheFile) {
  const WrittenCase& c = GetParam();
  // Starts from the bytes a save would write for the user's settings.
  const std::string bytes = c.write(serialize_preferences(users_settings()));
  write("studio.json", bytes);

  base::DiagnosticCapture capture;
  const LoadedPreferences loaded = load_preferences();

  Preferences expected = users_settings();
  c.expect(expected);
  EXPECT_EQ(loaded.preferences, expected);
  EXPECT_FALSE(loaded.first_launch);
  // Byte for byte: none of these edits counts as unreadable or leads to a rewrite.
  EXPECT_EQ(stored(), bytes) << "the file was rewritten";
  // Only studio.json may be in the folder afterwards.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), {}), 1) << "something was moved aside";
  EXPECT_FALSE(loaded.notice) << *loaded.notice;
  EXPECT_TRUE(capture.lines().empty()) << capture.lines().front();
}

INSTANTIATE_TEST_SUITE_P(
    Table, PreferencesAsWritten,
    ::testing::Values(
        WrittenCase{"utf8_byte_order_mark", [](std::string t) { return "\xEF\xBB\xBF" + t; }},
        WrittenCase{"utf16_little_endian_with_mark", [](std::string t) { return "\xFF\xFE" + utf16(t, false); }},
        WrittenCase{"utf16_big_endian_with_mark", [](std::string t) { return "\xFE\xFF" + utf16(t, true); }},
        WrittenCase{"utf16_little_endian_without_mark", [](std::string t) { return utf16(t, false); }},
        WrittenCase{"utf16_big_endian_without_mark", [](std::string t) { return utf16(t, true); }},
        WrittenCase{"utf16_with_a_non_ascii_key_and_nul_padding",
                    [](std::string t) {
                      // A little-endian file with a mark, an extra key of non-ASCII UTF-16 code
                      // units, the rest of the record, and 64 NUL bytes after the object.
                      return "\xFF\xFE" + utf16("{\"", false) + "\xE9\x00\x3D\xD8\x00\xDE"s + utf16("\": 1,", false) +
                             utf16(t.substr(1), false) + std::string(64, '\0');
                    }},
        WrittenCase{"duplicated_key_the_last_counts", replacing("\"overlay\": false", "\"overlay\": true,\n  \"overlay\": false")},
        WrittenCase{"duplicated_key_changes_the_value", replacing("\"motion\": false", "\"motion\": false, \"motion\": true"),
                    [](Preferences& p) { p.motion = true; }},
        WrittenCase{"nan_in_an_unknown_key", replacing("{", "{\n  \"gamma\": NaN,")},
        WrittenCase{"infinity_in_an_unknown_key", replacing("{", "{\n  \"gain\": [Infinity, -Infinity, 1e400],")},
        WrittenCase{"ratio_as_integral_float", replacing("\"ratio\": 2", "\"ratio\": 2.0")},
        WrittenCase{"ratio_two_to_the_64", replacing("\"ratio\": 2", "\"ratio\": 18446744073709551616"),
                    [](Preferences& p) { p.placement.ratio = 3; }},
        WrittenCase{"version_as_integral_float", replacing("\"version\": 2", "\"version\": 2.0")},
        WrittenCase{"microphone_as_number", replacing("\"microphone\": true", "\"microphone\": 1"),
                    [](Preferences& p) { p.microphone = false; }},
        WrittenCase{"layout_lower_case", replacing("\"Top\"", "\"left\""),
                    [](Preferences& p) { p.placement.layout = Layout::Bubble; }},
        WrittenCase{"trailing_commas", [](std::string t) {
                      // A trailing comma after the last field of placement and after the last
                      // field of the record.
                      return replacing("\"launched_once\": true", "\"launched_once\": true,")(
                          replacing("\"ratio\": 2", "\"ratio\": 2,")(t));
                    }},
        WrittenCase{"line_comments",
                    [](std::string t) {
                      // A comment before the object and one after a field.
                      return "// my settings\n" + replacing("\"motion\": false,", "\"motion\": false, // calm")(t);
                    }},
        WrittenCase{"nul_padding", [](std::string t) { return t + std::string(4096, '\0'); }},
        WrittenCase{"nul_inside_a_key", replacing("{", "{\n  \"ga\0mma\": 1,"s)},
        WrittenCase{"invalid_utf8_in_an_unknown_key", replacing("{", "{\n  \"\xff\xfe name\": \"\xc3\x28\",")},
        WrittenCase{"text_after_the_object",
                    [](std::string t) { return t + "\nbackup of Tuesday:\n{\"motion\": true}\n"; }}),
    [](const ::testing::TestParamInfo<WrittenCase>& info) { return std::string(info.param.name); });

// The names of the files kept aside, newest first.
std::vector<std::string> kept_aside(const std::filesystem::path& folder) {
  // Sorted descending, the newest come first: the time stamps have a fixed width, and a "-2"
  // suffix sorts ahead of the same stamp without one.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("studio.json.unreadable-")) names.push_back(name);
  }
  std::sort(names.rbegin(), names.rend());
  return names;
}

// A file that cannot be read is never overwritten: it is kept aside under a name with the
// time, the start takes the defaults (and the first launch's save) and says where it is, once.
// Only the newest few are kept.
TEST_F(PreferencesLoad, AnUnreadableFileIsKeptAsideAndNamed) {
  // Three older files kept aside, so the limit of kKeptUnreadable is already reached before the
  // first round.
  std::filesystem::create_directories(folder());
  for (const char* old : {"20200101T000000Z", "20210101T000000Z", "20220101T000000Z"}) {
    write(std::string("studio.json.unreadable-") + old, "old");
  }
  const std::string unreadable = "{\"motion\": false, \"placement\": {\x01 garbage";
  // Two rounds in quick succession; each moves the file aside again and drops the oldest kept
  // file.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    write("studio.json", unreadable);
    base::DiagnosticCapture capture;
    const LoadedPreferences loaded = load_preferences();

    Preferences expected;
    expected.launched_once = true;
    EXPECT_EQ(loaded.preferences, expected);
    EXPECT_TRUE(loaded.first_launch);
    // A fresh record with the marker is saved in place of the file moved aside.
    EXPECT_EQ(stored(), serialize_preferences(expected));

    const std::vector<std::string> kept = kept_aside(folder());
    ASSERT_EQ(kept.size(), kKeptUnreadable);
    EXPECT_EQ(*base::read_text_file(folder() / kept[0]), unreadable);
    // The same second gives the second round "-2".
    EXPECT_TRUE(std::regex_match(kept[0], std::regex(R"(studio\.json\.unreadable-\d{8}T\d{6}Z(-2)?)"))) << kept[0];
    // Round 0 drops the 2020 file, leaving 2021 oldest; round 1 drops 2021 as well, leaving 2022.
    EXPECT_EQ(kept.back(), round == 0 ? "studio.json.unreadable-20210101T000000Z" : "studio.json.unreadable-20220101T000000Z");

    // One line per load, naming both the file and where it went.
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0], "settings: could not read " + file().string() +
                                      " (no settings object in it); started with default settings and kept the file as " +
                                      (folder() / kept[0]).string());
    EXPECT_EQ(loaded.notice, "settings could not be read \xC2\xB7 kept as " + kept[0]);
    // The file could be moved aside, so saves go ahead.
    EXPECT_FALSE(loaded.saves_withheld);
  }
}

// A studio.json that links elsewhere (a dotfiles folder) stays a link: the load reads its
// target, a save replaces the target, and an unreadable target is kept aside beside itself.
TEST_F(PreferencesLoad, ALinkedFileStaysALink) {
  const std::filesystem::path dotfiles = home_.path() / "dotfiles";
  std::filesystem::create_directories(dotfiles);
  std::filesystem::create_directories(folder());
  // A relative target, resolved from the data folder into the dotfiles folder.
  std::filesystem::create_symlink("../dotfiles/tovra.json", file());
  ASSERT_TRUE(base::replace_file_atomically(dotfiles / "tovra.json", serialize_preferences(users_settings())));

  // The load reads the record through the link.
  EXPECT_EQ(load_preferences().preferences, users_settings());
  Preferences changed = users_settings();
  changed.motion = true;
  ASSERT_TRUE(changed.save());
  // The save replaced the target and left the link in place.
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(*base::read_text_file(dotfiles / "tovra.json"), serialize_preferences(changed));

  // A target that holds no settings object.
  ASSERT_TRUE(base::replace_file_atomically(dotfiles / "tovra.json", std::string_view("{ broken")));
  base::DiagnosticCapture capture;
  const LoadedPreferences loaded = load_preferences();
  EXPECT_TRUE(loaded.first_launch);
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dotfiles)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // The broken target is kept aside beside itself, in the dotfiles folder under its own name, and
  // a new target is written.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "tovra.json");
  EXPECT_TRUE(names[1].starts_with("tovra.json.unreadable-")) << names[1];
  EXPECT_EQ(*base::read_text_file(dotfiles / names[1]), "{ broken");
  // The link now leads to the record the load saved.
  EXPECT_EQ(stored(), serialize_preferences(loaded.preferences));
}

// Runs `body` on a thread of its own whose mount namespace has `folder` read-only, as a
// read-only disk or a locked-down home would be (the superuser writes past file modes). The
// reason when no such namespace can be made here.
std::optional<std::string> with_read_only(const std::filesystem::path& folder, const std::function<void()>& body) {
  std::optional<std::string> skipped;
  // The mount namespace is unshared on this thread alone, so the rest of the test keeps the normal
  // mounts.
  std::thread([&] {
    // Making / private with MS_REC keeps the new mounts from spreading to other namespaces; the
    // folder is then bind-mounted onto itself and the bind remounted read-only.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      // errno holds the failing call's reason, reported as the skip message.
      skipped = std::string("no private read-only mount: ") + std::strerror(errno);
      return;
    }
    body();
  }).join();
  return skipped;
}

// A data folder that cannot be written does not stop the start: the settings are read and
// kept in memory, the load says once that they will not be saved, and nothing is tried.
TEST_F(PreferencesLoad, AReadOnlyDataFolderKeepsTheSettingsInMemory) {
  struct Case {
    const char* name;
    std::optional<std::string> studio;
    Preferences expected;
    bool first_launch;
    std::optional<std::string> notice;
    std::vector<std::string> lines;
    bool withheld;
  };
  Preferences fresh;
  fresh.launched_once = true;
  // "Read-only file system" is strerror(EROFS), which a write to the read-only mount gives.
  const std::string cannot_write = "settings: cannot write to " + folder().string() +
                                   " (Read-only file system); settings are kept in memory and will not be saved";
  // A readable file and a missing one only get the notice; an unreadable one also withholds saves,
  // since it could neither be moved aside nor replaced.
  const Case cases[] = {
      {"users_file", serialize_preferences(users_settings()), users_settings(), false,
       "settings will not be saved \xC2\xB7 the data folder cannot be written", {cannot_write}, false},
      {"no_file", std::nullopt, fresh, true, "settings will not be saved \xC2\xB7 the data folder cannot be written",
       {cannot_write}, false},
      // Neither moved aside nor overwritten: saves are withheld for the run.
      {"unreadable_file", "{ broken", fresh, true, "settings could not be read \xC2\xB7 they will not be saved",
       {cannot_write, "settings: could not read " + file().string() +
                          " (no settings object in it) nor move it aside (Read-only file system); started with "
                          "default settings, which will not be saved, so the file stays as it is"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, made before the mount so it exists to be bound.
    std::filesystem::remove_all(folder());
    std::filesystem::create_directories(folder());
    if (c.studio) write("studio.json", *c.studio);
    LoadedPreferences loaded;
    std::vector<std::string> lines;
    // The load and its capture run inside the read-only mount; the results are checked outside it.
    const auto skipped = with_read_only(folder(), [&] {
      base::DiagnosticCapture capture;
      loaded = load_preferences();
      lines = capture.lines();
    });
    // Without mount privileges the whole test is skipped rather than failed.
    if (skipped) GTEST_SKIP() << *skipped;
    EXPECT_EQ(loaded.preferences, c.expected);
    EXPECT_EQ(loaded.first_launch, c.first_launch);
    EXPECT_EQ(loaded.notice, c.notice);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(loaded.saves_withheld.has_value(), c.withheld);
    // Nothing under the folder changed, and a missing file is still missing.
    EXPECT_EQ(stored(), c.studio.value_or("<missing>"));
  }
}

// With all three variables unset there is no data folder, so the load falls back to defaults and
// only the marker's save is reported.
TEST_F(PreferencesLoad, WithoutAnyDataFolderUsesDefaultsAndSaysTheSaveFailed) {
  base::ScopedEnvVar unset("LOCALAPPDATA", std::nullopt);
  base::ScopedEnvVar no_xdg("XDG_DATA_HOME", std::nullopt);
  base::ScopedEnvVar no_home("HOME", std::nullopt);
  base::DiagnosticCapture capture;
  const LoadedPreferences loaded = load_preferences();
  Preferences expected;
  expected.launched_once = true;
  EXPECT_EQ(loaded.preferences, expected);
  EXPECT_TRUE(loaded.first_launch);
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"could not remember initial launch: user preferences folder unavailable"});
}

// A regular file where the data folder belongs: the load reports it as a folder that cannot be
// written and keeps the settings in memory.
TEST_F(PreferencesLoad, ADataFolderThatCannotBeMadeIsReportedAndTheRecordKeepsTheMarker) {
  // "Tovra" is a file, so the data folder cannot be made.
  ASSERT_TRUE(base::replace_file_atomically(folder(), std::string_view("not a folder")));
  base::DiagnosticCapture capture;
  const LoadedPreferences loaded = load_preferences();
  EXPECT_TRUE(loaded.first_launch);
  EXPECT_TRUE(loaded.preferences.launched_once);
  // Said once, as a folder that cannot be written, and not tried.
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.lines()[0].starts_with("settings: cannot write to " + folder().string() + " ("))
      << capture.lines()[0];
  EXPECT_TRUE(capture.lines()[0].ends_with("); settings are kept in memory and will not be saved"))
      << capture.lines()[0];
  // The file in the folder's place is left as it was.
  EXPECT_EQ(*base::read_text_file(folder()), "not a folder");
}

// Pipes where the files go are unreadable files: the start does not wait for a writer, takes
// the defaults and puts a real file in place.
TEST_F(PreferencesLoad, PipesInPlaceOfTheFilesDoNotHoldTheStart) {
  // A FIFO opened for reading would wait for a writer; the load returning shows it did not.
  std::filesystem::create_directories(folder());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((folder() / "preferences.txt").c_str(), 0600), 0);
  const LoadedPreferences loaded = load_preferences();
  EXPECT_TRUE(loaded.first_launch);
  Preferences expected;
  expected.launched_once = true;
  EXPECT_EQ(loaded.preferences, expected);
  // The pipe was replaced by a regular file holding the new record.
  EXPECT_TRUE(std::filesystem::is_regular_file(file()));
  EXPECT_EQ(stored(), serialize_preferences(expected));
}

TEST_F(PreferencesLoad, TheSecondStartIsNotAFirstLaunch) {
  EXPECT_TRUE(load_preferences().first_launch);
  const std::string written = stored();
  EXPECT_FALSE(load_preferences().first_launch);
  // The second load finds the marker and writes nothing.
  EXPECT_EQ(stored(), written);
}

// Without LOCALAPPDATA the file lives where the identity and the paired phones do, so the
// launch is remembered there.
TEST_F(PreferencesLoad, WithoutTheFolderVariableTheSecondStartIsNotAFirstLaunch) {
  // With LOCALAPPDATA and XDG_DATA_HOME unset, the path falls back to HOME's .local/share.
  base::ScopedEnvVar unset("LOCALAPPDATA", std::nullopt);
  base::ScopedEnvVar no_xdg("XDG_DATA_HOME", std::nullopt);
  base::ScopedEnvVar home("HOME", home_.path().string());
  base::DiagnosticCapture capture;
  EXPECT_TRUE(load_preferences().first_launch);
  EXPECT_FALSE(load_preferences().first_launch);
  EXPECT_TRUE(capture.lines().empty()) << capture.lines().front();
  // The file lives under the fallback folder, where both loads found it.
  EXPECT_TRUE(std::filesystem::is_regular_file(home_.path() / ".local/share/Tovra/studio.json"));
}

TEST(PreferencesPath, NamesTheFileUnderTheDataFolderOfTheIdentityAndThePairedPhones) {
  struct Case {
    std::optional<std::string> local, xdg, home;
    std::string expected;  // the path, or the error's text
  };
  // A relative XDG_DATA_HOME is passed over in favour of HOME's .local/share.
  const Case cases[] = {
      {"/data/local", "/data/xdg", "/data/home", "/data/local/Tovra/studio.json"},
      {std::nullopt, "/data/xdg", "/data/home", "/data/xdg/Tovra/studio.json"},
      {std::nullopt, "relative", "/data/home", "/data/home/.local/share/Tovra/studio.json"},
      {std::nullopt, std::nullopt, "/data/home", "/data/home/.local/share/Tovra/studio.json"},
      {std::nullopt, std::nullopt, std::nullopt, "user preferences folder unavailable"},
  };
  for (const Case& c : cases) {
    base::ScopedEnvVar local("LOCALAPPDATA", c.local);
    base::ScopedEnvVar xdg("XDG_DATA_HOME", c.xdg);
    base::ScopedEnvVar home("HOME", c.home);
    const base::Result<std::filesystem::path> path = preferences_path();
    EXPECT_EQ(path ? path->string() : path.error().text(), c.expected);
    // Whenever a path is found, it must lie under the folder win32::local_app_data names.
    const std::optional<std::filesystem::path> data = win32::local_app_data();
    if (path) {
      EXPECT_EQ(*path, *data / "Tovra/studio.json") << "the folder the identity uses";
    }
  }
}

}  // namespace
}  // namespace settings
