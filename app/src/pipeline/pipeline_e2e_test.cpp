// The video worker hosted in this process with the real link on loopback, the decoder and the
// shared frame texture, and the phone-sim program streaming to it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "app/src/capture/png_test_util.h"
#include "app/src/pipeline/pipeline.h"
#include "base/file.h"
#include "base/testing/child_process.h"
#include "base/thread.h"
#include "net/src/lib/link_test_support.h"
#include "net/src/phone/test_picture.h"
#include "platform/d3d11/test_support.h"
#include "platform/mf/camera_registry.h"
#include "platform/mf/stand_in.h"
#include "platform/mf/mp4_probe.h"
#include "vcam/src/transport/frame_transport.h"

namespace pipeline {
namespace {

using namespace std::chrono_literals;
using base::testing::ChildProcess;
using capture::PipelineStatus;
using d3d11::testing::Image;
using Steady = std::chrono::steady_clock;

constexpr mf::CLSID kSourceClass{0xC6A2DE11, 0x7726, 0x428F, {0x9E, 0xF4, 0xC5, 0xF8, 0x6D, 0x12, 0xA1, 0x03}};

// The luma a BGRA picture came from, for reading the test phone's frame counter back.
std::optional<uint16_t> frame_counter(const Image& image) {
  if (image.width == 0) return std::nullopt;
  std::vector<uint8_t> luma(image.pixels.size());
  for (size_t i = 0; i < luma.size(); ++i) {
    const uint32_t p = image.pixels[i];
    luma[i] = static_cast<uint8_t>((d3d11::testing::red_of(p) * 299 + d3d11::testing::green_of(p) * 587 +
                                    d3d11::testing::blue_of(p) * 114) / 1000);
  }
  return phone_sim::read_frame_counter(luma.data(), image.width, image.width, image.height);
}

// The test phone's bars along the middle row: white, red, green, blue and black are there.
bool shows_bars(const Image& image) {
  using namespace d3d11::testing;
  bool white = false, red = false, green = false, blue = false, black = false;
  const uint32_t y = image.height * 2 / 3;
  for (uint32_t x = 0; x < image.width; x += 4) {
    const uint32_t p = image.at(x, y);
    const uint32_t r = red_of(p), g = green_of(p), b = blue_of(p);
    white |= r > 150 && g > 150 && b > 150;
    red |= r > 150 && g < 80 && b < 80;
    green |= g > 120 && r < 60 && b < 60;
    blue |= b > 150 && r < 60 && g < 80;
    black |= r < 40 && g < 40 && b < 40;
  }
  return white && red && green && blue && black;
}

bool is_clear(const Image& image) {
  if (image.width == 0) return false;
  for (uint32_t y = 0; y < image.height; y += 97) {
    for (uint32_t x = 0; x < image.width; x += 101) {
      if (d3d11::testing::channel_distance(image.at(x, y), d3d11::testing::bgra(10, 13, 15)) > 1) return false;
    }
  }
  return true;
}

class PipelineE2eTest : public net::testing::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    ASSERT_TRUE(base::replace_file_atomically(app_data_->path() / "plugin.so", "plug-in"));
    ASSERT_TRUE(mf::camera_registry::write_class_registration(*mf::camera_registry::registry_folder(), kSourceClass,
                                                                app_data_->path() / "plugin.so"));
    // The registration without a camera service: its plug-in is not a real one, and the
    // camera's tests run the service.
    mf::stand_in::set_camera_service_program(std::filesystem::path());
    reader_ = d3d11::testing::make_device();
  }

  void TearDown() override {
    mf::stand_in::set_camera_service_program(std::nullopt);
    shares_.stop->store(true);
    worker_ = base::Thread();
    for (auto& p : phones_) p->stop(SIGKILL, 5s);
    LinkTest::TearDown();
  }

  void start_worker() {
    start();
    commands_.emplace(link_->commands);
    port_ = link_->tcp_port;
    token_ = link_->token;
    pin_ = link_->pin;
    auto args = std::make_shared<PipelineArgs>(PipelineArgs{std::move(*link_), false, shares_});
    PipelineHooks hooks = default_pipeline_hooks();
    hooks.photo_saving.file_path = [path = app_data_->path() / "photo.png"]() -> base::Result<std::filesystem::path> {
      return path;
    };
    auto spawned = base::Thread::spawn("tovra-video", [args, hooks] { pipeline_thread(std::move(*args), hooks); });
    ASSERT_TRUE(spawned);
    worker_ = std::move(*spawned);
  }

  ChildProcess& phone(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{PHONE_SIM_PATH, "--host", "127.0.0.1", "--port", std::to_string(port_), "--token",
                                  token_, "--pin", pin_, "--name", "E2E phone", "--threads", "1", "--bitrate", "800",
                                  "--seconds", "120"};
    args.insert(args.end(), extra.begin(), extra.end());
    phones_.push_back(ChildProcess::spawn(args));
    EXPECT_TRUE(phones_.back());
    return *phones_.back();
  }

  PipelineStatus status() const { return shares_.status->get(); }

  // Polls until `done` holds (true) or the time-out passes (false).
  static bool eventually(const std::function<bool()>& done, Steady::duration timeout = 30s) {
    const auto deadline = Steady::now() + timeout;
    while (!done()) {
      if (Steady::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  bool live_with_frames(uint64_t frames, Steady::duration timeout = 30s) {
    return eventually([&] { auto s = status(); return s.live && s.frames >= frames; }, timeout);
  }

  // The frame texture as another process's reader sees it: opened by name, copied under its
  // keyed mutex. The mutex is held only for the copy, as a real reader does: a reader that
  // holds it for 250 ms ends the worker at its next clear, which a slow (sanitized, loaded)
  // build could otherwise reach.
  Image read_frame() {
    d3d11::ComPtr<d3d11::ID3D11Device1> device1;
    EXPECT_EQ(reader_.device.As(&device1), d3d11::S_OK);
    d3d11::ComPtr<d3d11::ID3D11Texture2D> texture;
    if (device1->OpenSharedResourceByName(vcam::kFrameTextureName, d3d11::DXGI_SHARED_RESOURCE_READ, com::iid_of<d3d11::ID3D11Texture2D>(),
                                           reinterpret_cast<void**>(texture.GetAddressOf())) != d3d11::S_OK) {
      return {};
    }
    d3d11::ComPtr<d3d11::IDXGIKeyedMutex> mutex;
    EXPECT_EQ(texture.As(&mutex), d3d11::S_OK);
    if (!copy_) {
      d3d11::D3D11_TEXTURE2D_DESC desc{};
      texture->GetDesc(&desc);
      desc.MiscFlags = 0;
      EXPECT_EQ(reader_.device->CreateTexture2D(&desc, nullptr, copy_.GetAddressOf()), d3d11::S_OK);
    }
    EXPECT_EQ(mutex->AcquireSync(0, 5000), d3d11::S_OK);
    reader_.context->CopyResource(copy_.Get(), texture.Get());
    EXPECT_EQ(mutex->ReleaseSync(0), d3d11::S_OK);
    return d3d11::testing::read_bgra(reader_, copy_.Get());
  }

  d3d11::testing::ScopedSharedNamespace namespace_;
  d3d11::testing::Device reader_;
  d3d11::ComPtr<d3d11::ID3D11Texture2D> copy_;  // the reader's own copy of the frame texture
  capture::CaptureShares shares_ = capture::make_capture_shares(false);
  std::optional<base::Sender<net::Control>> commands_;
  uint16_t port_ = 0;
  std::string token_;
  std::string pin_;
  std::vector<std::unique_ptr<ChildProcess>> phones_;
  base::Thread worker_;
};

TEST_F(PipelineE2eTest, PhonePictureReachesTheTextureGoesAwayWhenSilentAndComesBack) {
  start_worker();
  phone({"--width", "1280", "--height", "720", "--fps", "30"});
  ASSERT_TRUE(live_with_frames(60)) << phones_.back()->output();
  PipelineStatus s = status();
  EXPECT_EQ(s.source_label, "E2E phone");
  EXPECT_EQ(s.stream_format, (capture::StreamFormat{1280, 720, 30}));
  EXPECT_TRUE(s.camera);
  EXPECT_EQ(s.status_text, std::nullopt);
  // Measured from the pictures that arrived: a 30 fps phone never reads as more, and the test
  // phone under a sanitizer on a busy machine may send far fewer, so only "some" is asked.
  EXPECT_GT(s.fps, 1.0f);
  EXPECT_LT(s.fps, 40.0f);
  EXPECT_TRUE(mf::camera_registry::find_session_camera(*mf::camera_registry::registry_folder(), "Tovra"));

  Image image = read_frame();
  ASSERT_EQ(image.width, 1920u);
  EXPECT_TRUE(shows_bars(image));
  auto counter = frame_counter(image);
  ASSERT_TRUE(counter) << "the phone's frame counter reads back from the texture";
  EXPECT_GE(*counter, 30u);

  // A photo is the picture as it is in the texture.
  shares_.capture->photo_requested.store(true);
  ASSERT_TRUE(eventually([&] {
    auto notice = shares_.capture->notice.get();
    return notice && notice->text == capture::kPhotoSavedNotice;
  }));
  auto png = capture::read_png(app_data_->path() / "photo.png");
  ASSERT_TRUE(png) << png.error().chain();
  EXPECT_EQ(png->width, 1920u);
  EXPECT_EQ(png->height, 1080u);
  Image photo{png->width, png->height, std::vector<uint32_t>(size_t{png->width} * png->height)};
  for (size_t i = 0; i < photo.pixels.size(); ++i) {
    photo.pixels[i] = d3d11::testing::bgra(png->rgba[4 * i], png->rgba[4 * i + 1], png->rgba[4 * i + 2]);
  }
  EXPECT_TRUE(shows_bars(photo));
  EXPECT_TRUE(frame_counter(photo));

  // The phone goes silent (stopped, its connection still open): after 2 s the picture is lost.
  ASSERT_EQ(kill(phones_.back()->pid(), SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return status().status_text == kLostPictureText; }, 10s));
  EXPECT_FALSE(status().live);
  EXPECT_TRUE(is_clear(read_frame()));
  EXPECT_EQ(status().source_label, "E2E phone") << "still connected";

  // A phone that connects again brings the picture back.
  phones_.back()->stop(SIGKILL, 5s);
  ASSERT_TRUE(eventually([&] { return !status().source_label; }, 15s)) << "the session ends";
  const uint64_t before = status().frames;
  phone({"--width", "1280", "--height", "720", "--fps", "30"});
  ASSERT_TRUE(live_with_frames(before + 30));
  EXPECT_EQ(status().status_text, std::nullopt);
  EXPECT_TRUE(frame_counter(read_frame()));
}

// The test phone's picture is full-range BT.709 and its stream says so: black arrives as 0,
// the counter's white cells as 255 and the 75% white bar as 191, not as 16, 235 and 180 of a
// picture read as studio range.
TEST_F(PipelineE2eTest, PhoneBarsArriveInFullRange) {
  using namespace d3d11::testing;
  start_worker();
  for (const char* codec : {"h264", "hevc"}) {
    SCOPED_TRACE(codec);
    const uint64_t before = status().frames;
    ChildProcess& p = phone({"--codec", codec, "--width", "1280", "--height", "720"});
    ASSERT_TRUE(live_with_frames(before + 10, 60s)) << p.output();
    const Image image = read_frame();
    ASSERT_EQ(image.width, 1920u);
    ASSERT_TRUE(frame_counter(image));

    // The darkest pixel of the bars and the grey pixels among them, whose middle is the
    // 75% white bar.
    uint32_t darkest = 255;
    std::vector<uint32_t> greys;
    for (uint32_t x = 0; x < image.width; ++x) {
      const uint32_t px = image.at(x, image.height * 2 / 3);
      const uint32_t low = std::min({red_of(px), green_of(px), blue_of(px)});
      const uint32_t high = std::max({red_of(px), green_of(px), blue_of(px)});
      darkest = std::min(darkest, high);
      if (low > 120 && high - low <= 6) greys.push_back(low);
    }
    // The brightest pixel of the counter's cells: on a 1280 x 720 phone they are 64 pixels
    // square with their middles 96 rows down, 144 in the texture.
    uint32_t brightest = 0;
    for (uint32_t x = 0; x < image.width; ++x) {
      const uint32_t px = image.at(x, 144);
      brightest = std::max(brightest, std::min({red_of(px), green_of(px), blue_of(px)}));
    }
    EXPECT_LE(darkest, 3u) << "black";
    EXPECT_GE(brightest, 252u) << "white";
    ASSERT_FALSE(greys.empty());
    std::nth_element(greys.begin(), greys.begin() + greys.size() / 2, greys.end());
    EXPECT_NEAR(greys[greys.size() / 2], 191, 4) << "75% white";

    // Interrupted, the phone says goodbye and the session ends at once.
    EXPECT_EQ(p.stop(SIGTERM, 30s), 0) << p.output();
    ASSERT_TRUE(eventually([&] { return !status().source_label; }, 15s)) << "the session ends";
  }
}

TEST_F(PipelineE2eTest, PhonePauseClearsTheTextureAndResumeBringsThePictureBack) {
  start_worker();
  phone({"--width", "1280", "--height", "720", "--fps", "30", "--pause-at", "45", "--pause-for", "2500"});
  ASSERT_TRUE(live_with_frames(20));
  ASSERT_TRUE(eventually([&] { return is_clear(read_frame()); }, 20s)) << "the pause clears the texture";
  EXPECT_TRUE(status().live) << "a pause keeps live";
  EXPECT_EQ(status().status_text, std::nullopt) << "the lost-picture rule sleeps while paused";
  ASSERT_TRUE(eventually([&] {
    auto counter = frame_counter(read_frame());
    return counter && *counter > 45;
  }, 20s));
  // A pause of over 2 s may let the lost-picture rule fire once at its end; the pictures that
  // follow make the stream live again.
  EXPECT_TRUE(eventually([&] { return status().live; }, 10s));
}

TEST_F(PipelineE2eTest, ConfigureTo1080pKeepsAWholeUndistortedPicture) {
  start_worker();
  ChildProcess& p = phone({"--width", "1280", "--height", "720", "--fps", "30"});
  ASSERT_TRUE(live_with_frames(30));
  ASSERT_TRUE(frame_counter(read_frame()));
  ASSERT_TRUE(commands_->try_send(net::control::Configure{1920, 1080, 30}));
  ASSERT_TRUE(p.wait_for_line_starting("phone-sim: desktop asked for 1920x1080", 20s)) << p.output();
  const uint64_t before = status().frames;
  ASSERT_TRUE(live_with_frames(before + 45));
  Image image = read_frame();
  EXPECT_TRUE(shows_bars(image));
  // The counter cells sit where a 1920 x 1080 picture has them only when the whole picture
  // is drawn over the whole texture.
  auto counter = frame_counter(image);
  ASSERT_TRUE(counter);
  EXPECT_GT(*counter, 30u);
  EXPECT_EQ(status().status_text, std::nullopt);
}

TEST_F(PipelineE2eTest, RecordingRequestWritesAnMp4ThatPlays) {
  // The Videos folder is $HOME/Videos while no user-dirs file says otherwise.
  base::ScopedEnvVar home("HOME", app_data_->path().string());
  base::ScopedEnvVar config("XDG_CONFIG_HOME", (app_data_->path() / "config").string());
  start_worker();
  phone({"--width", "1280", "--height", "720", "--fps", "30", "--keyframe-interval", "30"});
  ASSERT_TRUE(live_with_frames(15));
  shares_.capture->recording.store(true);
  ASSERT_TRUE(eventually([&] { return shares_.capture->recording_started.get().has_value(); }));
  const uint64_t from = status().frames;
  ASSERT_TRUE(live_with_frames(from + 60));
  shares_.capture->recording.store(false);
  ASSERT_TRUE(eventually([&] {
    auto notice = shares_.capture->notice.get();
    return !shares_.capture->recording_started.get() && notice && notice->text.starts_with("recording saved");
  })) << (shares_.capture->notice.get() ? shares_.capture->notice.get()->text : "no notice");

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(app_data_->path() / "Videos" / "Tovra")) {
    files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".mp4");
  auto mp4 = mf_testing::probe_mp4(files[0]);
  ASSERT_TRUE(mp4) << mp4.error().chain();
  ASSERT_EQ(mp4->tracks.size(), 1u) << "no audio was chosen";
  const mf_testing::Mp4Track& video = mp4->tracks[0];
  EXPECT_EQ(video.codec, "h264");
  EXPECT_EQ(video.width, 1280);
  EXPECT_EQ(video.height, 720);
  ASSERT_GE(video.packets.size(), 30u);
  EXPECT_TRUE(video.packets.front().key) << "a recording starts at a key frame";
  EXPECT_GT(mp4->duration, 10'000'000) << "over a second";
}

// A recording goes on through the test phone stopping for 3 s (SIGSTOP: its connection stays
// open, and it comes back with the next frame late) and through a pause the phone makes
// itself: one clip, with the frames from before, between and after.
TEST_F(PipelineE2eTest, ARecordingGoesThroughAPhoneThatStopsAndPausesForAFewSeconds) {
  base::ScopedEnvVar home("HOME", app_data_->path().string());
  base::ScopedEnvVar config("XDG_CONFIG_HOME", (app_data_->path() / "config").string());
  start_worker();
  ChildProcess& p = phone({"--width", "1280", "--height", "720", "--fps", "30", "--keyframe-interval", "30",
                           "--pause-at", "240", "--pause-for", "3000"});
  ASSERT_TRUE(live_with_frames(15));
  shares_.capture->recording.store(true);
  ASSERT_TRUE(eventually([&] { return shares_.capture->recording_started.get().has_value(); }));
  ASSERT_TRUE(live_with_frames(status().frames + 30));

  ASSERT_EQ(kill(p.pid(), SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return status().status_text == kLostPictureText; }, 10s));
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(kill(p.pid(), SIGCONT), 0);
  ASSERT_TRUE(live_with_frames(status().frames + 30));
  EXPECT_TRUE(shares_.capture->recording.load()) << "the gap ended the recording";

  ASSERT_TRUE(p.wait_for_line_starting("phone-sim: resuming the stream", 30s)) << p.output();
  EXPECT_TRUE(shares_.capture->recording.load()) << "the phone's pause ended the recording";
  ASSERT_TRUE(live_with_frames(status().frames + 30));
  shares_.capture->recording.store(false);
  ASSERT_TRUE(eventually([&] {
    auto notice = shares_.capture->notice.get();
    return !shares_.capture->recording_started.get() && notice && notice->text.starts_with("recording saved");
  })) << (shares_.capture->notice.get() ? shares_.capture->notice.get()->text : "no notice");

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(app_data_->path() / "Videos" / "Tovra")) {
    files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u) << "one clip";
  auto mp4 = mf_testing::probe_mp4(files[0]);
  ASSERT_TRUE(mp4) << mp4.error().chain();
  ASSERT_EQ(mp4->tracks.size(), 1u);
  // 1 s, the 3 s stop, the frames up to the pause, the 3 s pause and 1 s after it; the stop
  // and the pause stay in the clip as holes in the track.
  EXPECT_GT(mp4->duration, 80'000'000);
  std::vector<int64_t> times;
  for (const auto& packet : mp4->tracks[0].packets) times.push_back(packet.time);
  int64_t longest_hole = 0, holes_over_2s = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    longest_hole = std::max(longest_hole, times[i] - times[i - 1]);
    holes_over_2s += times[i] - times[i - 1] > 20'000'000;
  }
  EXPECT_EQ(holes_over_2s, 2) << "longest " << longest_hole;
}

}  // namespace
}  // namespace pipeline
