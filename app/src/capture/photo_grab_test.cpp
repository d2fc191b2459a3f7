/*
 * Tests the whole photo path on a real device: a request in one worker cycle must copy the shared
 * keyed-mutex texture, convert it and leave exactly one PNG under Pictures/Tovra with the saved
 * notice. Refused requests (not live, paused, or a photo still being saved) must leave the wait
 * notice and no file. Each forced failure in the grab must give the grab's notice, clear
 * photo_busy and hand the keyed mutex back, so the next request succeeds. Every cycle is followed
 * by dropping the parked save thread handle, so the notice and the file are final before the
 * checks run.
 */
#include <gtest/gtest.h>

#include <optional>

#include "app/src/capture/photo.h"
#include "app/src/capture/png_test_util.h"
#include "app/src/capture/test_home.h"
#include "platform/d3d11/faults.h"

namespace capture {
namespace {

namespace fs = std::filesystem;
using namespace d3d11;
using stand_in::Call;
using stand_in::QueryAnswer;

constexpr uint32_t kWidth = 48;
constexpr uint32_t kHeight = 27;

// Channel values that differ per channel and are not symmetric, so a swap, a flip or a
// wrong row pitch shows; the texture's alpha is not opaque.
uint8_t red(uint32_t x, uint32_t y) { return static_cast<uint8_t>(5 + x * 5 + y); }
// Worked values: red(1,0) is 10 while red(0,1) is 6, so a flipped or transposed picture differs;
// green(47,26) is 90+47+156 = 293, which the cast wraps to 37.
uint8_t green(uint32_t x, uint32_t y) { return static_cast<uint8_t>(90 + x + y * 6); }
uint8_t blue(uint32_t x, uint32_t y) { return static_cast<uint8_t>(250 - x - y * 3); }

std::vector<uint8_t> picture_bgra() {
  std::vector<uint8_t> bgra;
  for (uint32_t y = 0; y < kHeight; ++y) {
    // Bytes go in B, G, R, A order with alpha 40, so the saved PNG only matches picture_rgba if
    // the grab swaps red and blue and replaces the alpha with 255.
    for (uint32_t x = 0; x < kWidth; ++x) bgra.insert(bgra.end(), {blue(x, y), green(x, y), red(x, y), 40});
  }
  return bgra;
}

std::vector<uint8_t> picture_rgba() {
  std::vector<uint8_t> rgba;
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) rgba.insert(rgba.end(), {red(x, y), green(x, y), blue(x, y), 255});
  }
  return rgba;
}

// A device and a keyed-mutex BGRA texture holding a known picture, as the worker's frame
// texture would; a fresh home folder for the Pictures folder; and a live status.
class PhotoGrab : public ::testing::Test {
 protected:
  void SetUp() override {
    status_.with([](PipelineStatus& s) { s.live = true; });
    // Restarts the recorded calls before the device is made, so CopyResource counts such as the
    // one NoRequestTakesNothing checks belong to this test alone.
    stand_in::reset();

    auto gpu = decode::create_device();
    ASSERT_TRUE(gpu) << gpu.error().text();
    gpu_ = *gpu;
    // Made as the frame texture is: shared, with a keyed mutex.
    auto texture = decode::create_bgra_texture(gpu_.device.Get(), kWidth, kHeight, decode::Sharing::Shared);
    ASSERT_TRUE(texture) << texture.error().text();
    texture_ = *texture;
    ASSERT_EQ(texture_->QueryInterface(keyed_mutex_.GetAddressOf()), S_OK);

    auto bgra = picture_bgra();
    ASSERT_EQ(keyed_mutex_->AcquireSync(0, 1000), S_OK);
    // The row pitch is kWidth * 4 = 192 bytes, matching the packed picture_bgra rows; the write
    // happens under key 0 and is released with key 0, the key the grab and the checks acquire.
    gpu_.context->UpdateSubresource(texture_.Get(), 0, nullptr, bgra.data(), kWidth * 4, 0);
    gpu_.context->Flush();
    ASSERT_EQ(keyed_mutex_->ReleaseSync(0), S_OK);
  }
  void TearDown() override {
    // Drops any save thread handle still parked in photo_thread; this runs before the members,
    // home_ among them, are destroyed.
    capture_->photo_thread.with([](std::optional<base::Thread>& t) { t.reset(); });
  }

  void request_and_run_cycle(bool paused = false) {
    handle_photo_request(status_, capture_, paused, gpu_, texture_.Get());
    // Dropping the handle after the cycle makes the save thread's notice and file visible to the
    // checks that follow.
    capture_->photo_thread.with([](std::optional<base::Thread>& t) { t.reset(); });
  }
  std::vector<fs::path> photos() const {
    std::vector<fs::path> out;
    fs::path folder = home_.path() / "Pictures" / "Tovra";
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path());
    return out;
  }
  // No notice reads as an empty text, so a check against a named notice fails instead of throwing.
  std::string notice_text() const { return capture_->notice.get().value_or(Notice{}).text; }

  TestHome home_{"tovra-photo-grab"};
  base::Guarded<PipelineStatus> status_;
  std::shared_ptr<CaptureState> capture_ = std::make_shared<CaptureState>();
  decode::GpuDevice gpu_;
  ComPtr<ID3D11Texture2D> texture_;
  ComPtr<IDXGIKeyedMutex> keyed_mutex_;
};

TEST_F(PhotoGrab, SavesTheTexturePictureAsOpaqueRgbaRowsTopToBottom) {
  capture_->photo_requested.store(true);
  request_and_run_cycle();

  EXPECT_FALSE(capture_->photo_requested.load());
  EXPECT_FALSE(capture_->photo_busy.load());
  EXPECT_EQ(notice_text(), kPhotoSavedNotice);
  auto files = photos();
  ASSERT_EQ(files.size(), 1u);
  auto png = read_png(files[0]);
  ASSERT_TRUE(png) << png.error().text();
  EXPECT_EQ(png->file_format, static_cast<uint32_t>(PNG_FORMAT_RGBA));
  EXPECT_EQ(png->width, kWidth);
  EXPECT_EQ(png->height, kHeight);
  EXPECT_EQ(png->rgba, picture_rgba());

  // The keyed mutex was given back: the writer can have the texture again at once.
  EXPECT_EQ(keyed_mutex_->AcquireSync(0, 0), S_OK);
  EXPECT_EQ(keyed_mutex_->ReleaseSync(0), S_OK);
}

TEST_F(PhotoGrab, NoRequestTakesNothing) {
  request_and_run_cycle();
  EXPECT_FALSE(capture_->notice.get().has_value());
  // Without a request the cycle must not touch the texture at all.
  EXPECT_EQ(stand_in::call_count(Call::CopyResource), 0u);
}

TEST_F(PhotoGrab, RequestWithoutALivePictureIsDropped) {
  status_.with([](PipelineStatus& s) { s.live = false; });
  capture_->photo_requested.store(true);
  request_and_run_cycle();

  EXPECT_EQ(notice_text(), kPhotoWaitNotice);
  EXPECT_FALSE(capture_->photo_requested.load());
  EXPECT_TRUE(photos().empty());
  // The request is gone: the next cycle, now live, takes nothing either.
  status_.with([](PipelineStatus& s) { s.live = true; });
  request_and_run_cycle();
  EXPECT_TRUE(photos().empty());
}

TEST_F(PhotoGrab, RequestWhilePausedIsDropped) {
  capture_->photo_requested.store(true);
  request_and_run_cycle(/*paused=*/true);
  EXPECT_EQ(notice_text(), kPhotoWaitNotice);
  EXPECT_TRUE(photos().empty());
}

TEST_F(PhotoGrab, RequestWhileAPhotoIsBeingSavedGivesNoSecondFile) {
  capture_->photo_busy.store(true);  // the first photo is still being encoded
  capture_->photo_requested.store(true);
  request_and_run_cycle();
  EXPECT_EQ(notice_text(), kPhotoWaitNotice);
  // A refused request leaves photo_busy as it found it; here nothing else clears it, because no
  // save thread was started.
  EXPECT_TRUE(capture_->photo_busy.load());
  EXPECT_TRUE(photos().empty());
}

struct GrabFault {
  const char* name;
  // Empty when the fault is in the keyed mutex query rather than in a forced call.
  std::optional<Call> call;
  HRESULT result;
  QueryAnswer keyed_mutex_answer;
  // An empty text means the notice is built from `result` by the test itself.
  const char* notice;
};

void PrintTo(const GrabFault& f, std::ostream* os) { *os << f.name; }

class PhotoGrabFault : public PhotoGrab, public ::testing::WithParamInterface<GrabFault> {};

TEST_P(PhotoGrabFault, FailsWithTheGrabNoticeAndFreesBusyAndTheTexture) {
  const auto& f = GetParam();
  std::string expected_notice = f.notice;
  // The built notice is the grab prefix followed by the platform call text of the forced result,
  // as grab_photo formats its failure.
  if (expected_notice.empty()) {
    expected_notice = fmt::format("photo couldn't save: {}", base::platform_call_text(f.result, error_message(f.result)));
  }
  {
    // The faults last only for this block, so the retry further down runs on a normal device.
    stand_in::ScopedFaults faults;
    if (f.call) faults.force(*f.call, f.result);
    faults.answer(Iid::IDXGIKeyedMutex, f.keyed_mutex_answer);
    capture_->photo_requested.store(true);
    request_and_run_cycle();
  }

  EXPECT_EQ(notice_text(), expected_notice);
  EXPECT_FALSE(capture_->photo_busy.load());
  EXPECT_TRUE(photos().empty());
  // Every case, the forced ReleaseSync failure included, must leave the texture acquirable at once
  // with key 0.
  EXPECT_EQ(keyed_mutex_->AcquireSync(0, 0), S_OK);
  EXPECT_EQ(keyed_mutex_->ReleaseSync(0), S_OK);

  // The next request is taken.
  capture_->photo_requested.store(true);
  // Success here shows that the failure cleared photo_busy; a flag left set would refuse this
  // request with the wait notice.
  request_and_run_cycle();
  EXPECT_EQ(notice_text(), kPhotoSavedNotice);
}

// Both AcquireSync results, a timeout and an abandoned mutex, map to the camera-busy text; the
// other five cases expect their forced result inside the formatted notice.
INSTANTIATE_TEST_SUITE_P(
    Cases, PhotoGrabFault,
    ::testing::Values(
        GrabFault{"TextureBusy", Call::AcquireSync, WAIT_TIMEOUT, QueryAnswer::Normal,
                  "photo couldn't save: camera is busy. try taking the photo again"},
        GrabFault{"TextureAbandoned", Call::AcquireSync, WAIT_ABANDONED, QueryAnswer::Normal,
                  "photo couldn't save: camera is busy. try taking the photo again"},
        GrabFault{"StagingTexture", Call::CreateTexture2D, E_OUTOFMEMORY, QueryAnswer::Normal, ""},
        GrabFault{"Release", Call::ReleaseSync, DXGI_ERROR_INVALID_CALL, QueryAnswer::Normal, ""},
        GrabFault{"Map", Call::Map, DXGI_ERROR_DEVICE_REMOVED, QueryAnswer::Normal, ""},
        GrabFault{"NoKeyedMutex", std::nullopt, E_NOINTERFACE, QueryAnswer::Refuse, ""},
        GrabFault{"EmptyKeyedMutex", std::nullopt, E_POINTER, QueryAnswer::Empty, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace capture
