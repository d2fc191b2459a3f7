#include "app/src/capture/photo.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <fstream>
#include <latch>
#include <thread>

#include "app/src/capture/png_test_util.h"
#include "app/src/capture/test_home.h"

namespace capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct RequestCase {
  const char* name;
  bool live;
  bool paused;
  bool busy_before;
  bool accepted;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class PhotoRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(PhotoRequest, RunsOnlyOnALiveUnpausedIdleCamera) {
  const auto& c = GetParam();
  base::Guarded<PipelineStatus> status;
  status.with([&](PipelineStatus& s) { s.live = c.live; });
  CaptureState capture;
  capture.photo_busy.store(c.busy_before);

  EXPECT_EQ(accept_photo_request(status, capture, c.paused), c.accepted);
  if (c.accepted) {
    EXPECT_TRUE(capture.photo_busy.load());
    EXPECT_FALSE(capture.notice.get().has_value());
  } else {
    // A refused request leaves photo_busy as it was and asks the user to try again.
    EXPECT_EQ(capture.photo_busy.load(), c.busy_before);
    EXPECT_EQ(capture.notice.get().value().text, kPhotoWaitNotice);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PhotoRequest,
                         ::testing::Values(RequestCase{"LiveAndIdle", true, false, false, true},
                                           RequestCase{"NoPictureYet", false, false, false, false},
                                           RequestCase{"Paused", true, true, false, false},
                                           RequestCase{"StillSavingTheLastOne", true, false, true, false},
                                           RequestCase{"NotLiveWhileSaving", false, false, true, false},
                                           RequestCase{"PausedWhileSaving", true, true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A BGRA picture as the staging copy maps it: rows `pitch` bytes apart, padding filled with
// junk, and an alpha that is not opaque.
struct MappedPicture {
  uint32_t width, height, pitch;
  std::vector<uint8_t> bytes;

  MappedPicture(uint32_t width, uint32_t height, uint32_t pitch)
      : width(width), height(height), pitch(pitch), bytes(static_cast<size_t>(pitch) * height, 0xEE) {
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        uint8_t* p = bytes.data() + y * pitch + x * 4;
        p[0] = blue(x, y);
        p[1] = green(x, y);
        p[2] = red(x, y);
        p[3] = static_cast<uint8_t>(x * y);
      }
    }
  }
  // Distinct per channel and not symmetric, so a swap, a flip or a wrong pitch shows.
  static uint8_t red(uint32_t x, uint32_t y) { return static_cast<uint8_t>(10 + x * 3 + y * 50); }
  static uint8_t green(uint32_t x, uint32_t y) { return static_cast<uint8_t>(100 + x + y * 7); }
  static uint8_t blue(uint32_t x, uint32_t y) { return static_cast<uint8_t>(200 - x * 2 - y); }

  std::vector<uint8_t> expected_rgba() const {
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) out.insert(out.end(), {red(x, y), green(x, y), blue(x, y), 255});
    }
    return out;
  }
};

TEST(BgraRowsToRgba, SwapsToRgbaHonoursThePitchAndMakesAlphaOpaque) {
  MappedPicture picture(5, 3, 5 * 4 + 12);
  EXPECT_EQ(bgra_rows_to_rgba(picture.bytes.data(), picture.pitch, 5, 3), picture.expected_rgba());
  MappedPicture packed(4, 2, 4 * 4);
  EXPECT_EQ(bgra_rows_to_rgba(packed.bytes.data(), packed.pitch, 4, 2), packed.expected_rgba());
}

// Saving moves the Pictures folder through HOME, which only the Linux known folders read: on
// Windows it is the shell's, the user's own.
#ifndef _WIN32
// A fresh home folder for the Pictures folder, and a capture record with a photo grab in
// progress (photo_busy set, as the request check leaves it).
class PhotoSave : public ::testing::Test {
 protected:
  void SetUp() override {
    status_.with([](PipelineStatus& s) { s.live = true; });
    ASSERT_TRUE(accept_photo_request(status_, *capture_, false));
  }
  void TearDown() override {
    join_photo_thread();
    fs::permissions(home_.path(), fs::perms::owner_all, fs::perm_options::replace);
    if (fs::exists(tovra_folder())) fs::permissions(tovra_folder(), fs::perms::owner_all, fs::perm_options::replace);
  }

  fs::path tovra_folder() const { return home_.path() / "Pictures" / "Tovra"; }
  void join_photo_thread() {
    capture_->photo_thread.with([](std::optional<base::Thread>& t) { t.reset(); });
  }
  std::vector<fs::path> photos() const {
    std::vector<fs::path> out;
    if (!fs::exists(tovra_folder())) return out;
    for (const auto& entry : fs::directory_iterator(tovra_folder())) out.push_back(entry.path());
    return out;
  }
  std::string notice_text() const { return capture_->notice.get().value_or(Notice{}).text; }

  // Saves the picture as grab_photo ends, with the real file path and thread unless replaced.
  void save(const MappedPicture& picture, PhotoSaving saving = default_photo_saving()) {
    start_photo_save(capture_, bgra_rows_to_rgba(picture.bytes.data(), picture.pitch, picture.width, picture.height),
                     picture.width, picture.height, saving);
  }

  TestHome home_{"tovra-photo"};
  base::Guarded<PipelineStatus> status_;
  std::shared_ptr<CaptureState> capture_ = std::make_shared<CaptureState>();
};

TEST_F(PhotoSave, WritesTheBgraPictureAsAnRgbaPngInANewTovraFolder) {
  ASSERT_FALSE(fs::exists(tovra_folder()));
  MappedPicture picture(64, 36, 64 * 4 + 64);
  save(picture);
  join_photo_thread();

  EXPECT_EQ(notice_text(), kPhotoSavedNotice);
  EXPECT_FALSE(capture_->photo_busy.load());
  auto files = photos();
  ASSERT_EQ(files.size(), 1u);
  auto png = read_png(files[0]);
  ASSERT_TRUE(png) << png.error().text();
  EXPECT_EQ(png->file_format, static_cast<uint32_t>(PNG_FORMAT_RGBA));
  EXPECT_EQ(png->width, 64u);
  EXPECT_EQ(png->height, 36u);
  EXPECT_EQ(png->rgba, picture.expected_rgba());
}

TEST_F(PhotoSave, SecondPhotoReplacesTheParkedThreadAndGetsItsOwnFile) {
  MappedPicture picture(8, 8, 32);
  save(picture);
  // The first save thread clears photo_busy at its end; only then is a new request taken.
  while (!accept_photo_request(status_, *capture_, false)) std::this_thread::sleep_for(1ms);
  save(picture);
  join_photo_thread();
  EXPECT_EQ(photos().size(), 2u);
  EXPECT_FALSE(capture_->photo_busy.load());
}

// Saving below a regular file fails for root too.
TEST_F(PhotoSave, UnwritableFolderGivesTheWriteNoticeAndTakesTheNextRequest) {
  std::ofstream(home_.path() / "blocker") << "x";
  PhotoSaving saving = default_photo_saving();
  saving.file_path = [&]() -> base::Result<fs::path> { return home_.path() / "blocker" / "Tovra-1.png"; };
  save(MappedPicture(4, 4, 16), saving);
  join_photo_thread();

  EXPECT_EQ(notice_text(), kPhotoWriteFailedNotice);
  EXPECT_FALSE(capture_->photo_busy.load());
  EXPECT_TRUE(accept_photo_request(status_, *capture_, false));
}

TEST_F(PhotoSave, ReadOnlyTovraFolderGivesTheWriteNotice) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders; the test above covers root";
  fs::create_directories(tovra_folder());
  fs::permissions(tovra_folder(), fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  save(MappedPicture(4, 4, 16));
  join_photo_thread();

  EXPECT_EQ(notice_text(), kPhotoWriteFailedNotice);
  EXPECT_FALSE(capture_->photo_busy.load());
  EXPECT_TRUE(photos().empty());
}

TEST_F(PhotoSave, FailedFilePathFreesBusyWithTheGrabNotice) {
  std::ofstream(home_.path() / "Pictures") << "a file where the folder should be";
  save(MappedPicture(4, 4, 16));

  EXPECT_EQ(notice_text().rfind("photo couldn't save: create folder ", 0), 0u) << notice_text();
  EXPECT_FALSE(capture_->photo_busy.load());
  EXPECT_FALSE(capture_->photo_thread.with([](const auto& t) { return t.has_value(); }));
}

// Without a save thread nobody would clear photo_busy and every later photo would be refused.
TEST_F(PhotoSave, FailedThreadStartFreesBusyWithTheGrabNotice) {
  PhotoSaving saving = default_photo_saving();
  saving.start_thread = [](std::function<void()>) -> base::Result<base::Thread> {
    return base::fail("start thread: Resource temporarily unavailable");
  };
  save(MappedPicture(4, 4, 16), saving);

  EXPECT_EQ(notice_text(), "photo couldn't save: start thread: Resource temporarily unavailable");
  EXPECT_FALSE(capture_->photo_busy.load());
  EXPECT_FALSE(capture_->photo_thread.with([](const auto& t) { return t.has_value(); }));
  EXPECT_TRUE(photos().empty());
  EXPECT_TRUE(accept_photo_request(status_, *capture_, false));
}

TEST_F(PhotoSave, ShutdownWaitsForThePhotoBeingWritten) {
  std::latch release(1);
  PhotoSaving saving = default_photo_saving();
  saving.start_thread = [&](std::function<void()> body) {
    return base::Thread::spawn("", [&release, body = std::move(body)] {
      release.wait();
      body();
    });
  };
  MappedPicture picture(640, 360, 640 * 4);
  save(picture, saving);

  auto shares = make_capture_shares(false);
  shares.capture = capture_;
  CaptureController controller(shares, std::nullopt);
  std::thread closer([&] { shutdown_capture(controller); });
  std::this_thread::sleep_for(20ms);  // let the shutdown reach its join; the outcome does not depend on it
  release.count_down();
  closer.join();

  EXPECT_EQ(notice_text(), kPhotoSavedNotice);
  auto files = photos();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_png(files[0]).value().rgba, picture.expected_rgba());
}
#endif

}  // namespace
}  // namespace capture
