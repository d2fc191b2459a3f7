/*
 * Checks write_png_rgba against read_png: exact round trips of RGBA pixels, replacement of an
 * existing file, refusal of pixel counts that do not match the size, the path named when the file
 * cannot be created and, on POSIX, no file left when writing stops midway.
 */
#include "app/src/capture/png_writer.h"

#include <gtest/gtest.h>
#include <png.h>

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#include <random>
#endif

#include "app/src/capture/png_test_util.h"
#include "base/testing/temp_folder.h"

namespace capture {
namespace {

namespace fs = std::filesystem;

class PngWriter : public ::testing::Test {
 protected:
  base::testing::TempFolder folder_{"tovra-png-writer"};
  const fs::path& dir_ = folder_.path();
};

// Pixels whose value depends on position and channel, so swapped or shifted bytes show.
std::vector<uint8_t> pattern_rgba(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
  // Worked bytes: indices 0 to 3 give 0, 7, 14, 21, and index 4 gives 28 + 1 = 29, so each channel
  // and pixel differ from their neighbours.
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 7 + i / 4);
  return rgba;
}

TEST_F(PngWriter, WritesAnRgbaPngThatReadsBackExactly) {
  auto rgba = pattern_rgba(33, 17);
  auto path = dir_ / "picture.png";
  ASSERT_TRUE(write_png_rgba(path, rgba, 33, 17));

  auto png = read_png(path);
  ASSERT_TRUE(png) << png.error().text();
  EXPECT_EQ(png->width, 33u);
  EXPECT_EQ(png->height, 17u);
  EXPECT_EQ(png->file_format, static_cast<uint32_t>(PNG_FORMAT_RGBA));
  EXPECT_EQ(png->rgba, rgba);
}

TEST_F(PngWriter, ReplacesAFileOfTheSameName) {
  auto path = dir_ / "picture.png";
  ASSERT_TRUE(write_png_rgba(path, pattern_rgba(400, 300), 400, 300));
  auto small = pattern_rgba(2, 2);
  // Writing a 2×2 picture over the 400×300 one must read back as only the small pixels.
  ASSERT_TRUE(write_png_rgba(path, small, 2, 2));
  EXPECT_EQ(read_png(path).value().rgba, small);
}

TEST_F(PngWriter, RefusesPixelsThatDoNotMatchTheSize) {
  auto rgba = pattern_rgba(4, 4);
  auto path = dir_ / "picture.png";
  EXPECT_FALSE(write_png_rgba(path, rgba, 4, 5));
  // Zero width and height are refused as well, even with an empty span that matches their product.
  EXPECT_FALSE(write_png_rgba(path, {}, 0, 0));
  // Neither refused call may create the file, so the size check comes before the file is made.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(PngWriter, FailedCreateNamesThePath) {
  auto path = dir_ / "missing" / "picture.png";
  auto written = write_png_rgba(path, pattern_rgba(2, 2), 2, 2);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().text().find(path.string()), std::string::npos) << written.error().text();
}

// The file size limit that cuts the write short is POSIX's.
#ifndef _WIN32
TEST_F(PngWriter, WriteFailingHalfWayLeavesNoFile) {
  // Noise does not compress, so the file outgrows the limit in the middle of the rows.
  std::vector<uint8_t> noise(256 * 256 * 4);
  std::mt19937 random(7);
  for (auto& byte : noise) byte = static_cast<uint8_t>(random());
  auto path = dir_ / "picture.png";

  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // With SIGXFSZ ignored, going past the limit fails the write with an error instead of ending the
  // test process.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // 256 × 256 × 4 = 262144 bytes of noise against a 50000-byte limit, so a flush of the 8 KiB
  // buffer fails well before the last row.
  small.rlim_cur = 50000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = write_png_rgba(path, noise, 256, 256);
  // The limit and the handler are restored before any assertion, so a failed check cannot leave
  // them in place for later tests.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(written);
  EXPECT_NE(written.error().text().find("write"), std::string::npos) << written.error().text();
  // The partly written file must be gone, removed by the writer's discard on failure.
  EXPECT_FALSE(fs::exists(path));
}
#endif

}  // namespace
}  // namespace capture
