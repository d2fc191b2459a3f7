/*
 * Tests capture_file_name against a table of file times, checking the name's digits, the extension
 * for each kind and the error for times before 1970. On Linux it also tests capture_folder and
 * capture_file_path under a throwaway home folder from TestHome, so that Pictures and Videos
 * resolve under its path. The table runs as one parameterized test, and each case is reported
 * under its `name` field.
 */
#include "app/src/capture/capture_files.h"

#include <gtest/gtest.h>

#include <optional>

#ifndef _WIN32
#include <fstream>
#include <regex>

#include "app/src/capture/test_home.h"
#endif

namespace capture {
namespace {

namespace fs = std::filesystem;

// The Unix epoch as a file time, the same value capture_files.cpp keeps private. A name's digits
// are (file_time - kEpoch) followed by "00", except that a difference of zero gives "0".
constexpr uint64_t kEpoch = 116'444'736'000'000'000ull;

struct NameCase {
  const char* name;
  CaptureKind kind;
  uint64_t file_time;
  // Empty when the time must be refused with the before-1970 error.
  std::optional<const char*> expected;
};

// Makes gtest print the case's name in failure messages instead of the struct's raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class CaptureFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(CaptureFileName, CarriesNanosecondsSince1970) {
  const auto& c = GetParam();
  auto name = capture_file_name(c.kind, c.file_time);
  if (c.expected) {
    ASSERT_TRUE(name) << name.error().text();
    EXPECT_EQ(*name, *c.expected);
  } else {
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().text(), "system time is before 1970");
  }
}

// Worked example: kEpoch + 10'000'001 leaves 10'000'001 units, printed as "1000000100". UINT64_MAX
// leaves 18'330'299'337'709'551'615 units, a 22-digit name, which is wider than any 64-bit
// nanosecond count.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureFileName,
    ::testing::Values(
        NameCase{"AtTheEpoch", CaptureKind::Photo, kEpoch, "Tovra-0.png"},
        NameCase{"OneUnitAfter", CaptureKind::Video, kEpoch + 1, "Tovra-100.mp4"},
        NameCase{"OneSecondAndOneUnit", CaptureKind::Photo, kEpoch + 10'000'001, "Tovra-1000000100.png"},
        // 2026-12-19 02:35:52.1234567 UTC.
        NameCase{"ARecentTime", CaptureKind::Video, kEpoch + 17'976'477'521'234'567ull, "Tovra-1797647752123456700.mp4"},
        // Past what 64 bits of nanoseconds hold.
        NameCase{"LargestFileTime", CaptureKind::Photo, UINT64_MAX, "Tovra-1833029933770955161500.png"},
        NameCase{"OneUnitBefore", CaptureKind::Photo, kEpoch - 1, std::nullopt},
        NameCase{"Zero", CaptureKind::Video, 0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The folders' tests move Pictures and Videos through HOME, which only the Linux known folders
// read: on Windows they are the shell's, the user's own.
#ifndef _WIN32
// A fresh home folder with no user-dirs file, so Pictures and Videos are the defaults.
class CaptureFolders : public ::testing::Test {
 protected:
  TestHome home_{"tovra-capture-files"};
};

TEST_F(CaptureFolders, CreatesTheTovraFolderForEachKind) {
  auto photos = capture_folder(CaptureKind::Photo);
  ASSERT_TRUE(photos) << photos.error().text();
  EXPECT_EQ(*photos, home_.path() / "Pictures" / "Tovra");
  EXPECT_TRUE(fs::is_directory(*photos));

  auto videos = capture_folder(CaptureKind::Video);
  ASSERT_TRUE(videos);
  EXPECT_EQ(*videos, home_.path() / "Videos" / "Tovra");
  EXPECT_TRUE(fs::is_directory(*videos));

  // Asking again when it exists changes nothing.
  EXPECT_EQ(capture_folder(CaptureKind::Photo).value(), *photos);
}

TEST_F(CaptureFolders, FailsWhenTheFolderCannotBeMade) {
  // A regular file where Pictures should be makes create_folders fail, and only the error's
  // wording is checked.
  std::ofstream(home_.path() / "Pictures") << "a file where the folder should be";
  auto folder = capture_folder(CaptureKind::Photo);
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().text().find("create folder"), std::string::npos) << folder.error().text();
}

TEST_F(CaptureFolders, FilePathsAreNewNamesInTheFolder) {
  auto first = capture_file_path(CaptureKind::Photo);
  auto second = capture_file_path(CaptureKind::Photo);
  auto video = capture_file_path(CaptureKind::Video);
  ASSERT_TRUE(first && second && video);

  EXPECT_EQ(first->parent_path(), home_.path() / "Pictures" / "Tovra");
  EXPECT_EQ(video->parent_path(), home_.path() / "Videos" / "Tovra");
  // The names come from the real clock, so only their shape is checked: a nonzero count ending in
  // the two zeros that scaling 100-ns units to nanoseconds appends.
  EXPECT_TRUE(std::regex_match(first->filename().string(), std::regex(R"(Tovra-[1-9][0-9]*00\.png)")));
  EXPECT_TRUE(std::regex_match(video->filename().string(), std::regex(R"(Tovra-[1-9][0-9]*00\.mp4)")));
  // The test expects the system clock to have moved at least one 100-ns unit between the two
  // calls.
  EXPECT_NE(*first, *second);
}
#endif

}  // namespace
}  // namespace capture
