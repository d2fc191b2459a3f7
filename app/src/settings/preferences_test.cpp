#include "app/src/settings/preferences.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/diag.h"
#include "base/env.h"
#include "base/file.h"
#include "base/testing/temp_folder.h"
#include "platform/win32/known_folders.h"

namespace settings {
namespace {

// What the reader makes of a file that names no field at all.
Preferences missing_keys() {
  Preferences p;
  p.version = 0;
  return p;
}

std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct ReadCase {
  const char* name;
  std::string bytes;
  // None: the reader refuses the file.
  std::function<void(Preferences&)> expect;
  bool refused = false;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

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
  Preferences expected = missing_keys();
  c.expect(expected);
  EXPECT_EQ(*parsed, expected);
}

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
                   p.version = 7;
                   p.microphone = true;
                 }},
        ReadCase{"short_array", "[3]", [](Preferences& p) { p.version = 3; }},
        ReadCase{"empty_array", "[]", as_is()},
        ReadCase{"array_of_seven", "[4,[\"Top\",0.3,0.5,0.25,2],false,true,true,false,true]",
                 [](Preferences& p) {
                   p.version = 4;
                   p.placement = {Layout::Top, 0.3f, 0.5f, 0.25f, 2};
                   p.overlay = false;
                   p.microphone = true;
                   p.playback = true;
                   p.motion = false;
                   p.launched_once = true;
                 }},
        refused("array_of_eight", "[4,[],false,true,true,false,true,1]"),
        ReadCase{"short_placement_array", "{\"placement\":[\"Right\",0.3]}",
                 [](Preferences& p) {
                   p.placement.layout = Layout::Right;
                   p.placement.size = 0.3f;
                 }},
        refused("long_placement_array", "{\"placement\":[\"Right\",0.3,0,0,0,1]}"),
        refused("duplicate_top_key", "{\"version\":1,\"version\":2}"),
        refused("duplicate_placement_key", "{\"placement\":{\"x\":0.1,\"x\":0.2}}"),
        refused("duplicate_placement", "{\"placement\":{},\"placement\":{}}"),
        ReadCase{"duplicate_unknown_key", "{\"colour\":1,\"colour\":2}", as_is()},
        ReadCase{"unknown_keys_at_both_levels",
                 "{\"theme\":{\"a\":[1,{\"b\":null}]},\"placement\":{\"z\":[true],\"x\":0.5},\"extra\":\"x\"}",
                 [](Preferences& p) { p.placement.x = 0.5f; }},
        ReadCase{"deep_nesting_under_unknown_key", "{\"deep\":" + nested_arrays(100000) + ",\"motion\":false}",
                 [](Preferences& p) { p.motion = false; }},
        refused("deep_nesting_as_placement", "{\"placement\":" + nested_arrays(100000) + "}"),
        refused("deep_nesting_at_the_top", nested_arrays(100000)),
        ReadCase{"layout_object", "{\"placement\":{\"layout\":{\"Left\":null}}}",
                 [](Preferences& p) { p.placement.layout = Layout::Left; }},
        ReadCase{"every_layout_name", "{\"placement\":{\"layout\":\"Bottom\"}}",
                 [](Preferences& p) { p.placement.layout = Layout::Bottom; }},
        refused("layout_lower_case", "{\"placement\":{\"layout\":\"left\"}}"),
        refused("layout_unknown_name", "{\"placement\":{\"layout\":\"Middle\"}}"),
        refused("layout_object_two_keys", "{\"placement\":{\"layout\":{\"Left\":null,\"Top\":null}}}"),
        refused("layout_object_empty", "{\"placement\":{\"layout\":{}}}"),
        refused("layout_object_with_value", "{\"placement\":{\"layout\":{\"Left\":1}}}"),
        refused("layout_number", "{\"placement\":{\"layout\":1}}"),
        refused("version_fraction", "{\"version\":1.5}"),
        refused("version_negative", "{\"version\":-1}"),
        refused("version_two_to_the_32", "{\"version\":4294967296}"),
        ReadCase{"version_largest", "{\"version\":4294967295}", [](Preferences& p) { p.version = 4294967295u; }},
        ReadCase{"version_minus_zero", "{\"version\":-0}", as_is()},
        refused("version_exponent", "{\"version\":2e0}"),
        refused("ratio_two_to_the_64", "{\"placement\":{\"ratio\":18446744073709551616}}"),
        ReadCase{"ratio_largest", "{\"placement\":{\"ratio\":18446744073709551615}}",
                 [](Preferences& p) { p.placement.ratio = std::numeric_limits<uint64_t>::max(); }},
        refused("size_text", "{\"placement\":{\"size\":\"big\"}}"),
        ReadCase{"size_integer", "{\"placement\":{\"size\":1,\"x\":-3}}",
                 [](Preferences& p) {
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
                   p.motion = false;
                   p.placement.size = std::numeric_limits<float>::infinity();
                   p.placement.x = -std::numeric_limits<float>::infinity();
                   p.placement.y = -std::numeric_limits<float>::infinity();
                 }},
        ReadCase{"below_double_is_zero", "{\"placement\":{\"x\":1e-400,\"y\":-0.0001e-99999999999999999999}}",
                 [](Preferences& p) {
                   p.placement.x = 0.0f;
                   p.placement.y = -0.0f;
                 }},
        refused("version_beyond_double", "{\"version\":1" + std::string(400, '0') + "}"),
        refused("ratio_beyond_double", "{\"placement\":{\"ratio\":1e400}}"),
        refused("malformed_number_beyond_double", "{\"extra\":01e400}"),
        // Read as floats, not through a double: the largest float as written, and a value a
        // double would round a second time, one step up.
        ReadCase{"size_largest_float", "{\"placement\":{\"size\":3.4028235e38,\"x\":-3.4028235e38}}",
                 [](Preferences& p) {
                   p.placement.size = std::numeric_limits<float>::max();
                   p.placement.x = -std::numeric_limits<float>::max();
                 }},
        ReadCase{"x_rounded_once", "{\"placement\":{\"x\":7.038531e-26}}",
                 [](Preferences& p) { p.placement.x = std::bit_cast<float>(0x15ae43fdu); }},
        ReadCase{"size_just_beyond_float", "{\"placement\":{\"size\":3.4028236e38,\"y\":-1e39}}",
                 [](Preferences& p) {
                   p.placement.size = std::numeric_limits<float>::infinity();
                   p.placement.y = -std::numeric_limits<float>::infinity();
                 }},
        ReadCase{"below_float_is_zero", "{\"placement\":{\"x\":1e-50,\"y\":-1e-50}}",
                 [](Preferences& p) {
                   p.placement.x = 0.0f;
                   p.placement.y = -0.0f;
                 }},

        refused("one_for_true", "{\"overlay\":1}"),
        refused("null_for_bool", "{\"motion\":null}"),
        refused("null_placement", "{\"placement\":null}"),
        refused("trailing_text", "{} x"),
        refused("two_values", "{}{}"),
        refused("invalid_utf8_key", "{\"\xff\":1}"),
        refused("invalid_utf8_in_skipped_value", "{\"name\":\"\xc0\xaf\"}"),
        // JSON's grammar allows an escaped lone surrogate; a skipped value may hold one.
        ReadCase{"lone_surrogate_in_skipped_value",
                 "{\"launched_once\":true,\"microphone\":true,\"motion\":false,\"note\":\"\\ud83d\"}",
                 [](Preferences& p) {
                   p.launched_once = true;
                   p.microphone = true;
                   p.motion = false;
                 }},
        ReadCase{"lone_surrogates_in_skipped_keys_and_arrays",
                 "{\"\\udc00\\\"\":[\"\\\\ud83d\",\"\\ud83d\\ude00\",\"\\uDBFF\\u0041\\ud800\"],\"motion\":false}",
                 [](Preferences& p) { p.motion = false; }},
        refused("lone_surrogate_as_layout", "{\"placement\":{\"layout\":\"\\ud83d\"}}"),
        refused("broken_escape_after_surrogate", "{\"note\":\"\\ud83d\\u12\"}"),
        // A raw NUL is never JSON; the parser would otherwise take it as the end.
        refused("nul_after_the_object", std::string("{\"motion\":false}\0garbage", 24)),
        refused("nul_after_an_array", std::string("[2]\0x", 5)),
        refused("nul_before_a_second_object", std::string("{}\0{}", 5)),
        refused("nul_in_a_string", std::string("{\"note\":\"a\0b\"}", 14)),
        refused("empty_file", ""),
        refused("byte_order_mark", "\xEF\xBB\xBF{}"),
        refused("top_level_null", "null"),
        refused("top_level_number", "2"),
        refused("top_level_string", "\"{}\""),
        refused("unclosed", "{\"version\":2")),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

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
  Preferences p;
  p.placement.size = size;
  const std::string text = serialize_preferences(p);
  const size_t start = text.find("\"size\": ") + 8;
  return text.substr(start, text.find(',', start) - start);
}

TEST(PreferencesWriter, WritesFloatsInTheirShortestForm) {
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
    const auto bits = static_cast<uint32_t>(random());
    float value;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    Preferences p;
    p.version = static_cast<uint32_t>(random());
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
    ASSERT_EQ(*back, p);
  }

  // The floats themselves, beyond the random draw: an even sample of all 2^32 bit patterns,
  // the first and last patterns of every exponent of both signs (subnormals, the largest
  // finite values), and the values a read through a double once moved.
  std::vector<uint32_t> patterns;
  for (uint64_t bits = 0; bits < (uint64_t{1} << 32); bits += kFloatSampleStride) patterns.push_back(static_cast<uint32_t>(bits));
  for (uint32_t sign : {0u, 0x80000000u}) {
    for (uint32_t exponent = 0; exponent < 255; ++exponent) {
      for (uint32_t mantissa = 0; mantissa < 8; ++mantissa) {
        patterns.push_back(sign | exponent << 23 | mantissa);
        patterns.push_back(sign | exponent << 23 | (0x7FFFFF - mantissa));
      }
    }
  }
  patterns.insert(patterns.end(), {0x15ae43fdu, 0x95ae43fdu, 0x7f7fffffu, 0xff7fffffu});
  Preferences p;
  size_t at = 0;
  const auto next = [&] {
    for (;;) {
      float value;
      const uint32_t bits = patterns[at++ % patterns.size()];
      std::memcpy(&value, &bits, sizeof value);
      if (std::isfinite(value)) return value;
    }
  };
  while (at < patterns.size()) {
    p.placement.size = next();
    p.placement.x = next();
    p.placement.y = next();
    const auto back = parse_preferences(serialize_preferences(p));
    ASSERT_TRUE(back.has_value()) << serialize_preferences(p);
    for (const auto& [read, written] : {std::pair{back->placement.size, p.placement.size},
                                        std::pair{back->placement.x, p.placement.x}, std::pair{back->placement.y, p.placement.y}}) {
      ASSERT_EQ(std::bit_cast<uint32_t>(read), std::bit_cast<uint32_t>(written)) << serialize_preferences(p);
    }
  }
}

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
    Preferences fresh;
    fresh.motion = motion;
    EXPECT_EQ(p, fresh) << text;
  }
}

TEST(PreferencesClamp, KeepsEachFieldWithinItsBounds) {
  Placement p{Layout::Top, 0.9f, -3.0f, 7.0f, 9};
  clamp_placement(p);
  EXPECT_EQ(p, (Placement{Layout::Top, 0.48f, 0.0f, 1.0f, 3}));
  p = {Layout::Left, 0.01f, 0.0f, 1.0f, 3};
  clamp_placement(p);
  EXPECT_EQ(p, (Placement{Layout::Left, 0.14f, 0.0f, 1.0f, 3}));
  p = {Layout::Left, -std::numeric_limits<float>::infinity(), 0.5f, 0.5f, 0};
  clamp_placement(p);
  EXPECT_EQ(p.size, 0.14f);
  // A NaN would be written as null, which the next load refuses: it takes the fresh value.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  p = {Layout::Right, nan, nan, nan, 2};
  clamp_placement(p);
  EXPECT_EQ(p, (Placement{Layout::Right, 0.24f, 0.0f, 1.0f, 2}));
  EXPECT_TRUE(parse_preferences(serialize_preferences(Preferences{1, p})));
}

TEST(PreferencesMarker, OnlyAnObjectWithoutTheKeyPredatesIt) {
  EXPECT_TRUE(predates_launch_marker("{}"));
  EXPECT_TRUE(predates_launch_marker("{\"placement\":{\"launched_once\":true}}"));
  EXPECT_TRUE(predates_launch_marker("{\"placement\":{\"layout\":\"left\"},\"x\":1,\"x\":2}"));
  EXPECT_TRUE(predates_launch_marker("{\"deep\":" + nested_arrays(100000) + "}"));
  EXPECT_FALSE(predates_launch_marker("{\"launched_once\":false}"));
  EXPECT_FALSE(predates_launch_marker("{\"launched_once\":\"no\"}"));
  EXPECT_FALSE(predates_launch_marker("[]"));
  EXPECT_FALSE(predates_launch_marker("{"));
  EXPECT_FALSE(predates_launch_marker(""));
  EXPECT_FALSE(predates_launch_marker("{} {}"));
}

// ---------------------------------------------------------------------------------------------
// The start-up load against a real data folder.

class PreferencesLoad : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return home_.path() / "Tovra"; }
  std::filesystem::path file() const { return folder() / "studio.json"; }

  void write(const std::string& name, std::string_view text) {
    std::filesystem::create_directories(folder());
    ASSERT_TRUE(base::replace_file_atomically(folder() / name, text));
  }
  std::string stored() const {
    auto text = base::read_text_file(file());
    return text ? *text : std::string("<missing>");
  }

  base::testing::TempFolder home_;
  base::ScopedEnvVar env_{"LOCALAPPDATA", home_.path().string()};
};

struct LoadCase {
  const char* name;
  std::optional<std::string> studio;
  std::optional<std::string> legacy;
  std::function<void(Preferences&)> expect;  // applied to a fresh record with launched_once true
  bool first_launch;
  // Whether the file is rewritten with the loaded record.
  bool rewritten;
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class PreferencesLoadTable : public PreferencesLoad, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(PreferencesLoadTable, LoadsMigratesClampsAndMarksTheFirstLaunch) {
  const LoadCase& c = GetParam();
  if (c.studio) write("studio.json", *c.studio);
  if (c.legacy) write("preferences.txt", *c.legacy);
  const std::string before = stored();

  base::DiagnosticCapture capture;
  const LoadedPreferences loaded = load_preferences();

  Preferences expected;
  expected.launched_once = true;
  c.expect(expected);
  EXPECT_EQ(loaded.preferences, expected);
  EXPECT_EQ(loaded.first_launch, c.first_launch);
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
        LoadCase{"rejected_file_with_marker_takes_the_legacy_record",
                 "{\"launched_once\":true,\"placement\":{\"layout\":\"left\"}}", "motion=false\r\n",
                 [](Preferences& p) { p.motion = false; }, true, true},
        LoadCase{"rejected_file_without_marker_stays", "{\"placement\":{\"layout\":\"Centre\"}}", "motion=false",
                 [](Preferences& p) { p.motion = false; }, false, false},
        LoadCase{"legacy_with_spaces_keeps_motion", "{\"placement\":{\"layout\":\"left\"}}", " motion=false\nmotion = false",
                 as_is(), false, false},
        LoadCase{"legacy_not_utf8_is_ignored", "{\"placement\":{\"layout\":\"left\"}}", "\xff\nmotion=false", as_is(),
                 false, false},
        LoadCase{"corrupt_file_starts_with_defaults", "\x01garbage", std::nullopt, as_is(), true, true},
        LoadCase{"array_file_is_a_first_launch", "[5,[\"Left\"]]", std::nullopt,
                 [](Preferences& p) {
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
                   p.version = 5;
                   p.overlay = false;
                 },
                 false, false},
        LoadCase{"lone_surrogate_in_an_unknown_value_keeps_the_file",
                 "{\"launched_once\":true,\"microphone\":true,\"motion\":false,\"note\":\"\\ud83d\"}", std::nullopt,
                 [](Preferences& p) {
                   p.microphone = true;
                   p.motion = false;
                 },
                 false, false},
        LoadCase{"numbers_beyond_double_keep_the_file",
                 "{\"extra\": 1e400, \"motion\": false, \"launched_once\": true, \"placement\": {\"size\": 1e400}}",
                 std::nullopt,
                 [](Preferences& p) {
                   p.motion = false;
                   p.placement.size = 0.48f;
                 },
                 false, false},
        LoadCase{"version_one_turns_overlay_on", "{\"version\":1,\"overlay\":false}", std::nullopt, as_is(), false,
                 false}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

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

TEST_F(PreferencesLoad, AFailedFirstLaunchSaveIsReportedAndTheRecordKeepsTheMarker) {
  // "Tovra" is a file, so the data folder cannot be made.
  ASSERT_TRUE(base::replace_file_atomically(folder(), std::string_view("not a folder")));
  base::DiagnosticCapture capture;
  const LoadedPreferences loaded = load_preferences();
  EXPECT_TRUE(loaded.first_launch);
  EXPECT_TRUE(loaded.preferences.launched_once);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.lines()[0].starts_with("could not remember initial launch: ")) << capture.lines()[0];
}

// Pipes where the files go are unreadable files: the start does not wait for a writer, takes
// the defaults and puts a real file in place.
TEST_F(PreferencesLoad, PipesInPlaceOfTheFilesDoNotHoldTheStart) {
  std::filesystem::create_directories(folder());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((folder() / "preferences.txt").c_str(), 0600), 0);
  const LoadedPreferences loaded = load_preferences();
  EXPECT_TRUE(loaded.first_launch);
  Preferences expected;
  expected.launched_once = true;
  EXPECT_EQ(loaded.preferences, expected);
  EXPECT_TRUE(std::filesystem::is_regular_file(file()));
  EXPECT_EQ(stored(), serialize_preferences(expected));
}

TEST_F(PreferencesLoad, TheSecondStartIsNotAFirstLaunch) {
  EXPECT_TRUE(load_preferences().first_launch);
  const std::string written = stored();
  EXPECT_FALSE(load_preferences().first_launch);
  EXPECT_EQ(stored(), written);
}

// Without LOCALAPPDATA the file lives where the identity and the paired phones do, so the
// launch is remembered there.
TEST_F(PreferencesLoad, WithoutTheFolderVariableTheSecondStartIsNotAFirstLaunch) {
  base::ScopedEnvVar unset("LOCALAPPDATA", std::nullopt);
  base::ScopedEnvVar no_xdg("XDG_DATA_HOME", std::nullopt);
  base::ScopedEnvVar home("HOME", home_.path().string());
  base::DiagnosticCapture capture;
  EXPECT_TRUE(load_preferences().first_launch);
  EXPECT_FALSE(load_preferences().first_launch);
  EXPECT_TRUE(capture.lines().empty()) << capture.lines().front();
  EXPECT_TRUE(std::filesystem::is_regular_file(home_.path() / ".local/share/Tovra/studio.json"));
}

TEST(PreferencesPath, NamesTheFileUnderTheDataFolderOfTheIdentityAndThePairedPhones) {
  struct Case {
    std::optional<std::string> local, xdg, home;
    std::string expected;  // the path, or the error's text
  };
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
    const std::optional<std::filesystem::path> data = win32::local_app_data();
    if (path) {
      EXPECT_EQ(*path, *data / "Tovra/studio.json") << "the folder the identity uses";
    }
  }
}

}  // namespace
}  // namespace settings
