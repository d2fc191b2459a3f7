// The video worker's cycle with fake link events, a scripted decoder transform, a fake
// camera registrar and recorder, and a manual clock that each empty event wait moves on by
// 15 ms. The worker draws into a real (stand-in) shared frame texture.
#include "app/src/pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/diag.h"
#include "base/env.h"
#include "base/file.h"
#include "base/testing/temp_folder.h"
#include "decode/src/mf/hresult.h"
#include "decode/src/mf/scripted_transform.h"
#include "platform/com/object.h"
#include "platform/d3d11/faults.h"
#include "platform/d3d11/test_support.h"
#include "platform/mf/camera_registry.h"
#include "platform/mf/stand_in.h"
#include "vcam/src/transport/frame_transport.h"

namespace pipeline {
namespace {

using namespace std::chrono_literals;
using capture::PipelineStatus;
using d3d11::testing::Yuv;
using decode::testing::OutputStep;
using decode::testing::ScriptedTransform;

using Journal = std::vector<std::string>;

// A registration that notes what is done with it, and when.
class FakeCamera final : public com::Object<mf::IMFVirtualCamera> {
 public:
  FakeCamera(std::function<void(const std::string&)> note, mf::HRESULT start_result)
      : note_(std::move(note)), start_result_(start_result) {}

  mf::HRESULT Start(mf::IMFAsyncCallback* callback) override {
    note_(callback ? "camera start with callback" : "camera start");
    return start_result_;
  }
  mf::HRESULT Stop() override {
    note_("camera stop");
    return mf::E_FAIL;  // ignored by the worker
  }
  mf::HRESULT Remove() override { return mf::S_OK; }
  mf::HRESULT Shutdown() override {
    note_("camera shutdown");
    return mf::S_OK;
  }

 private:
  ~FakeCamera() override { note_("camera released"); }
  std::function<void(const std::string&)> note_;
  mf::HRESULT start_result_;
};

class FakeRecording final : public ActiveRecording {
 public:
  FakeRecording(std::function<void(const std::string&)> note, std::vector<uint32_t>& offered, const Offer& answer)
      : note_(std::move(note)), offered_(offered), answer_(answer) {}
  ~FakeRecording() override { note_("recorder dropped"); }
  Offer offer(const net::EncodedFrame& frame, bool paused) override {
    if (answer_ == Offer::Taken) offered_.push_back(frame.header.frame_id + (paused ? 1000 : 0));
    return answer_;
  }
  void ending_because(std::string reason) override { note_("recorder ending: " + reason); }

 private:
  std::function<void(const std::string&)> note_;
  std::vector<uint32_t>& offered_;
  const Offer& answer_;
};

// Pixels of the scripted pictures: left half red, right half green.
Yuv picture_pixel(uint32_t x, uint32_t width) { return x < width / 2 ? Yuv{54, 99, 255} : Yuv{182, 30, 12}; }

bool is_red(uint32_t p) { return d3d11::testing::red_of(p) > 200 && d3d11::testing::green_of(p) < 60; }
bool is_green(uint32_t p) { return d3d11::testing::green_of(p) > 200 && d3d11::testing::red_of(p) < 60; }
// The clear colour (0.04, 0.05, 0.06) in 8 bits.
bool is_clear(uint32_t p) { return d3d11::testing::channel_distance(p, d3d11::testing::bgra(10, 13, 15)) <= 1; }

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override { install_camera(); }

  void TearDown() override {
    worker_.reset();
    for (auto& slot : {&shares_.capture->photo_thread}) {
      if (auto thread = slot->exchange(std::nullopt)) thread->join();
    }
  }

  // The registrar looks only for the plug-in file.
  void install_camera() {
    ASSERT_TRUE(base::replace_file_atomically(home_.path() / "plugin.so", "plug-in"));
    ASSERT_TRUE(mf::camera_registry::write_class_registration(*mf::camera_registry::registry_folder(),
                                                                kSourceClass, home_.path() / "plugin.so"));
  }

  void note(const std::string& what) {
    // Each entry says whether Media Foundation and the link were still up at that point.
    journal_.push_back(what + (mf::stand_in::startup_count() > 0 ? " [mf]" : "") +
                       (link_stop_->load() ? " [link stopped]" : ""));
  }

  PipelineHooks hooks() {
    PipelineHooks h;
    h.clock = &clock_;
    h.camera_setup_command = setup_command_;
    h.wait_event = [this](base::Receiver<net::LinkEvent>& events, base::Duration timeout, net::LinkEvent& event) {
      ++waits_;
      auto got = events.try_recv();
      if (got) {
        event = std::move(*got);
        return PipelineHooks::Wait::Event;
      }
      if (got.error() == base::RecvError::Closed) return PipelineHooks::Wait::Closed;
      clock_.advance(timeout);
      return PipelineHooks::Wait::TimedOut;
    };
    h.sleep = [this](base::Duration d) {
      sleeps_.push_back(d);
      clock_.advance(d);
    };
    h.create_decoder = [this](d3d11::ID3D11Device* device, bool hevc, uint32_t width, uint32_t height,
                              uint32_t fps) -> base::Result<std::unique_ptr<decode::Decoder>> {
      ++decoders_made_;
      if (decoder_fails_) return base::fail(decode::hresult_error(mf::MF_E_INVALIDMEDIATYPE));
      const uint32_t w = picture_width_.value_or(width);
      const uint32_t h = picture_height_.value_or(height);
      // Padded surfaces hold blue rows under the picture, which the output types name.
      const uint32_t rows = surface_height_.value_or(h);
      auto surfaces = d3d11::testing::make_nv12(device, w, rows, 1, [w, h](uint32_t, uint32_t x, uint32_t y) {
        return y < h ? picture_pixel(x, w) : Yuv{41, 240, 110};
      });
      script_.Attach(new ScriptedTransform(surfaces));
      if (surface_height_) {
        script_->output_frame_size = {w, rows};
        script_->output_aperture = {w, h};
      }
      return decode::Decoder::create_with_transform(mf::ComPtr<mf::IMFTransform>(script_.Get()), device, hevc, width,
                                                    height, fps);
    };
    h.create_virtual_camera = [this](mf::MFVirtualCameraType, mf::MFVirtualCameraLifetime, mf::MFVirtualCameraAccess,
                                     mf::LPCWSTR name, mf::LPCWSTR id, const mf::GUID* categories, uint32_t count,
                                     mf::IMFVirtualCamera** camera) -> mf::HRESULT {
      ++registrations_;
      if (!use_fake_camera_) {
        return mf::MFCreateVirtualCamera(mf::MFVirtualCameraType_SoftwareCameraSource,
                                         mf::MFVirtualCameraLifetime_Session, mf::MFVirtualCameraAccess_CurrentUser,
                                         name, id, categories, count, camera);
      }
      if (mf::failed(camera_create_result_) || camera_null_) return camera_create_result_;
      *camera = new FakeCamera([this](const std::string& what) { note(what); }, camera_start_result_);
      return mf::S_OK;
    };
    h.camera_fault = [this](mf::IMFVirtualCamera*) { return camera_fault_; };
    h.start_recording = [this](net::Codec codec, uint32_t width, uint32_t height, uint32_t fps,
                               std::shared_ptr<capture::CaptureState>, std::optional<audio::EarlyAudio> early)
        -> base::Result<std::unique_ptr<ActiveRecording>> {
      recordings_.push_back(fmt::format("{} {}x{}@{}", codec == net::Codec::Hevc ? "Hevc" : "H264", width, height, fps));
      if (early) note(fmt::format("recording takes the audio opened {}", early->counter_frequency));
      if (recording_fails_) return base::fail(base::Error("no disk").context("recording couldn't start"));
      return std::make_unique<FakeRecording>([this](const std::string& what) { note(what); }, offered_,
                                             recorder_answer_);
    };
    h.open_audio = [this](capture::AudioSources sources) {
      ++audio_openings_;
      note(fmt::format("audio opened{}{}", sources.microphone ? " microphone" : "", sources.playback ? " playback" : ""));
      // No source: the recording opens its own; the frequency tells this opening apart.
      return audio::EarlyAudio{.microphone = std::nullopt, .playback = std::nullopt, .counter_frequency = audio_openings_};
    };
    h.photo_saving.file_path = [this]() -> base::Result<std::filesystem::path> { return home_.path() / "photo.png"; };
    h.photo_saving.start_thread = [](std::function<void()> body) { return base::Thread::spawn("", std::move(body)); };
    h.publish_on_beat = publish_on_beat_;
    return h;
  }

  PipelineArgs args() {
    auto [events_tx, events_rx] = base::bounded_channel<net::LinkEvent>(net::kLinkEventCapacity);
    auto [commands_tx, commands_rx] = base::unbounded_channel<net::Control>();
    events_.emplace(std::move(events_tx));
    commands_.emplace(std::move(commands_rx));
    return PipelineArgs{
        net::Link(std::move(events_rx), std::move(commands_tx), "token", "123456", {127, 0, 0, 1}, 0, 0, nullptr,
                  link_stop_),
        test_pattern_, shares_};
  }

  // A fresh worker with fresh records; the journal starts after the start.
  void start() {
    shares_ = capture::make_capture_shares(shares_.paused->load(), clock_);
    link_stop_ = base::make_stop_flag();
    auto started = Pipeline::start(args(), hooks());
    ASSERT_TRUE(started) << started.error().chain();
    worker_ = std::move(*started);
    start_journal_ = std::exchange(journal_, {});
  }

  void cycle(int times = 1) {
    for (int i = 0; i < times; ++i) {
      auto next = worker_->cycle();
      ASSERT_TRUE(next) << next.error().chain();
      ASSERT_EQ(*next, Pipeline::Next::Continue);
    }
  }
  // The cycles that start within `length` while no phone is connected, each a wait that timed
  // out.
  void cycle_between_phones(base::Duration length) {
    cycle(static_cast<int>((length + kIdleEventWait - base::Duration(1)) / kIdleEventWait));
  }

  // Puts the event in the channel and runs the cycle that handles it.
  void handle(net::LinkEvent event) {
    ASSERT_TRUE(events_->try_send(std::move(event)));
    cycle();
  }

  void connect(uint32_t width = 1280, uint32_t height = 720, uint32_t fps = 30, net::Codec codec = net::Codec::H264) {
    handle(net::link_event::Connected{"Pixel", width, height, fps, codec});
  }

  // A frame the scripted decoder turns into one picture (none when `pictures` is 0).
  void frame(bool keyframe = false, int pictures = 1) {
    if (script_) {
      for (int i = 0; i < pictures; ++i) script_->outputs.push_back(OutputStep::picture(next_id_ * 333'333));
    }
    net::EncodedFrame f;
    f.data = {0, 0, 0, 1, 0x65, 0x88};
    f.header.frame_id = next_id_;
    f.header.timestamp_us = 1'000'000 + uint64_t{next_id_} * 33'333;
    f.header.keyframe = keyframe;
    ++next_id_;
    handle(net::link_event::Frame{std::move(f)});
  }

  PipelineStatus status() const { return shares_.status->get(); }
  void status_text_set(const char* text) {
    shares_.status->with([&](PipelineStatus& s) { s.status_text = text; });
  }

  size_t keyframe_requests() {
    size_t n = 0;
    while (auto c = commands_->try_recv()) n += std::holds_alternative<net::control::RequestKeyframe>(*c);
    return n;
  }

  size_t flushes() const {
    size_t n = 0;
    for (auto m : script_->messages) n += m == mf::MFT_MESSAGE_COMMAND_FLUSH;
    return n;
  }

  // The frame texture as a reader sees it, read under its keyed mutex.
  d3d11::testing::Image texture() {
    const decode::GpuDevice& gpu = worker_->gpu();
    d3d11::ComPtr<d3d11::IDXGIKeyedMutex> mutex;
    EXPECT_EQ(worker_->texture()->QueryInterface(mutex.GetAddressOf()), d3d11::S_OK);
    EXPECT_EQ(mutex->AcquireSync(0, 1000), d3d11::S_OK);
    auto image = d3d11::testing::read_bgra(d3d11::testing::Device{gpu.device, gpu.context}, worker_->texture());
    EXPECT_EQ(mutex->ReleaseSync(0), d3d11::S_OK);
    return image;
  }
  bool shows_picture() {
    auto image = texture();
    return is_red(image.at(200, 540)) && is_green(image.at(1700, 540));
  }
  bool shows_clear() {
    auto image = texture();
    return is_clear(image.at(200, 540)) && is_clear(image.at(1700, 540));
  }

  static constexpr mf::CLSID kSourceClass{0xC6A2DE11, 0x7726, 0x428F, {0x9E, 0xF4, 0xC5, 0xF8, 0x6D, 0x12, 0xA1, 0x03}};

  base::testing::TempFolder home_;
  base::ScopedEnvVar local_app_data_{"LOCALAPPDATA", home_.path().string()};
  base::ScopedEnvVar trace_{"TOVRA_TRACE", std::nullopt};
  d3d11::testing::ScopedSharedNamespace namespace_;
  d3d11::stand_in::ScopedFaults d3d_faults_;
  base::DiagnosticCapture diag_;
  base::ManualClock clock_;
  base::StopFlag link_stop_ = base::make_stop_flag();
  capture::CaptureShares shares_ = capture::make_capture_shares(false, clock_);
  bool test_pattern_ = false;
  bool publish_on_beat_ = false;

  bool use_fake_camera_ = true;
  mf::HRESULT camera_create_result_ = mf::S_OK;
  bool camera_null_ = false;
  mf::HRESULT camera_start_result_ = mf::S_OK;
  int registrations_ = 0;
  std::optional<std::string> camera_fault_;

  bool decoder_fails_ = false;
  std::optional<uint32_t> picture_width_;
  std::optional<uint32_t> picture_height_;
  std::optional<uint32_t> surface_height_;
  int decoders_made_ = 0;
  mf::ComPtr<ScriptedTransform> script_;

  bool recording_fails_ = false;
  ActiveRecording::Offer recorder_answer_ = ActiveRecording::Offer::Taken;
  std::vector<std::string> recordings_;
  std::vector<uint32_t> offered_;
  int64_t audio_openings_ = 0;

  Journal journal_;
  Journal start_journal_;
  int waits_ = 0;
  std::vector<base::Duration> sleeps_;
  uint32_t next_id_ = 0;
  std::optional<base::Sender<net::LinkEvent>> events_;
  std::optional<base::Receiver<net::Control>> commands_;
  std::unique_ptr<Pipeline> worker_;
  std::optional<std::string> setup_command_;
};

// --- Registration ---

TEST_F(PipelineTest, ClassNotInstalledAsksForTheComponentAndTheRetryClearsOnlyItsOwnText) {
  use_fake_camera_ = false;  // the stand-in registrar against the per-user registry
  ASSERT_TRUE(mf::camera_registry::remove_class_registration(*mf::camera_registry::registry_folder(), kSourceClass));
  start();
  EXPECT_EQ(diag_.lines(), std::vector<std::string>{"virtual camera registration: The class is not registered."});
  EXPECT_EQ(status().status_text, kInstallCameraText);
  EXPECT_FALSE(status().camera);

  // Retries come about every 5 s and stay silent while they fail.
  cycle_between_phones(4500ms);
  EXPECT_EQ(registrations_, 1);
  cycle_between_phones(600ms);
  EXPECT_EQ(registrations_, 2);
  EXPECT_EQ(diag_.lines().size(), 1u);

  install_camera();
  cycle_between_phones(5100ms);
  EXPECT_EQ(registrations_, 3);
  EXPECT_TRUE(status().camera);
  EXPECT_EQ(status().status_text, std::nullopt);
  EXPECT_TRUE(mf::camera_registry::find_session_camera(*mf::camera_registry::registry_folder(), "Tovra"));

  // Ending stops and shuts the registration down: the camera is gone.
  shares_.stop->store(true);
  ASSERT_EQ(*worker_->cycle(), Pipeline::Next::Ended);
  EXPECT_FALSE(mf::camera_registry::find_session_camera(*mf::camera_registry::registry_folder(), "Tovra"));
}

// Where the program knows the command that registers the camera component, the line and the
// status name it, and the retry still clears that text once the camera is there.
TEST_F(PipelineTest, AMissingClassNamesTheCommandThatRegistersIt) {
  use_fake_camera_ = false;
  ASSERT_TRUE(mf::camera_registry::remove_class_registration(*mf::camera_registry::registry_folder(), kSourceClass));
  setup_command_ = "/b/camera-host --install-class /b/tovra_source.so";
  start();
  EXPECT_EQ(diag_.lines(), std::vector<std::string>{"virtual camera registration: The class is not registered. "
                                                    "To register the camera component, run: "
                                                    "/b/camera-host --install-class /b/tovra_source.so"});
  EXPECT_EQ(status().status_text, "one quick setup left. install the camera component. run: /b/camera-host "
                                  "--install-class /b/tovra_source.so");
  install_camera();
  cycle_between_phones(5100ms);
  EXPECT_TRUE(status().camera);
  EXPECT_EQ(status().status_text, std::nullopt);
}

TEST_F(PipelineTest, OtherRegistrationFailuresSayTheCameraIsGettingReady) {
  struct Case {
    const char* what;
    mf::HRESULT create;
    bool null_camera;
    mf::HRESULT start;
    const char* line;
  };
  for (const Case& c : {Case{"refused", mf::E_ACCESSDENIED, false, mf::S_OK, "access denied"},
                        Case{"no object", mf::S_OK, true, mf::S_OK, "error 0x00000000"},
                        Case{"start fails", mf::S_OK, false, mf::E_FAIL, "unspecified failure"}}) {
    SCOPED_TRACE(c.what);
    base::DiagnosticCapture diag;
    journal_.clear();
    camera_create_result_ = c.create;
    camera_null_ = c.null_camera;
    camera_start_result_ = c.start;
    start();
    EXPECT_EQ(diag.lines(), std::vector<std::string>{std::string("virtual camera registration: ") + c.line});
    EXPECT_EQ(status().status_text, kCameraNotReadyText);
    // A camera whose start failed is released at once.
    if (c.start != mf::S_OK) {
      EXPECT_EQ(start_journal_, (Journal{"camera start [mf]", "camera released [mf]"})) << "released at once";
    }

    // A text set in between stays when the retry succeeds.
    camera_create_result_ = mf::S_OK;
    camera_null_ = false;
    camera_start_result_ = mf::S_OK;
    handle(net::link_event::Error{"phone gone"});
    cycle_between_phones(5100ms);
    EXPECT_TRUE(status().camera);
    EXPECT_EQ(status().status_text, kInterruptedText);
    worker_.reset();
  }
}

// A registered camera whose service keeps failing: `camera` goes false (the trace says so too)
// and the status says why, while pictures flow as well, until the camera is back.
TEST_F(PipelineTest, ACameraThatNoLongerReachesApplicationsSaysWhyUntilItIsBack) {
  base::ScopedEnvVar trace("TOVRA_TRACE", "1");
  start();
  EXPECT_TRUE(status().camera);
  const std::string text = std::string(kCameraUnavailableText) + ": the camera service keeps ending: exit status 1";
  camera_fault_ = "the camera service keeps ending: exit status 1";
  cycle();
  EXPECT_FALSE(status().camera);
  EXPECT_EQ(status().status_text, text);
  clock_.advance(5s);
  cycle();
  EXPECT_TRUE(diag_.contains("pipeline frames=0 fps=0.0 live=false camera=false paused=false"));

  connect();
  EXPECT_EQ(status().status_text, text) << "a phone does not bring the camera back";
  frame(true);
  EXPECT_TRUE(status().live);
  EXPECT_EQ(status().status_text, text) << "nor does a picture";

  camera_fault_.reset();
  cycle();
  EXPECT_TRUE(status().camera);
  EXPECT_EQ(status().status_text, std::nullopt);
  // Another text is left alone when the camera comes back.
  camera_fault_ = "x";
  cycle();
  status_text_set(kLostPictureText);
  camera_fault_.reset();
  cycle();
  EXPECT_TRUE(status().camera);
  EXPECT_EQ(status().status_text, kLostPictureText);
}

// --- Connection, pictures and the lost-picture rule ---

TEST_F(PipelineTest, ConnectedPreparesTheDecoderAndPicturesGoLive) {
  start();
  EXPECT_TRUE(status().camera);
  shares_.paused->store(true);
  cycle();
  connect(1280, 720, 60, net::Codec::Hevc);
  PipelineStatus s = status();
  EXPECT_EQ(s.source_label, "Pixel");
  EXPECT_EQ(s.stream_format, (capture::StreamFormat{1280, 720, 60}));
  EXPECT_EQ(s.status_text, std::nullopt);
  EXPECT_FALSE(s.live);
  EXPECT_FALSE(shares_.paused->load()) << "a phone that connects is not paused";
  EXPECT_TRUE(diag_.contains("phone connected: Hevc 1280x720@60"));
  EXPECT_EQ(keyframe_requests(), 1u);

  clock_.advance(7ms);
  frame(true);
  EXPECT_EQ(keyframe_requests(), 1u) << "the pause ended with the connection: its edge asks once more";
  s = status();
  EXPECT_TRUE(s.live);
  EXPECT_EQ(s.frames, 1u);
  EXPECT_TRUE(shows_picture());

  // Mirroring swaps the halves.
  shares_.mirror->store(true);
  frame();
  auto image = texture();
  EXPECT_TRUE(is_green(image.at(200, 540)) && is_red(image.at(1700, 540)));
}

// As in the program, pictures go out on the phone's beat: when a fifth of the frames come
// 6 ms late, a picture that comes on time waits those 6 ms in the worker, who waits for no
// event longer than that, and only then draws it.
TEST_F(PipelineTest, OnThePhonesBeatAPictureAheadOfItsTimeWaitsForIt) {
  publish_on_beat_ = true;
  start();
  connect(1280, 720, 30);
  const base::TimePoint start = clock_.now();
  for (int n = 0; n < 80; ++n) {
    const bool late = n % 5 == 0;
    const base::TimePoint arrival = start + n * 33'333'300ns + (late ? 6ms : 0ms);
    ASSERT_LT(clock_.now(), arrival) << n;
    clock_.advance(arrival - clock_.now());
    const uint64_t before = status().frames;
    frame(n == 0);
    if (n < 70) {
      cycle();  // whatever waits goes out
      continue;
    }
    if (late) {
      EXPECT_EQ(status().frames, before + 1) << n << ": a late picture goes out at once";
      continue;
    }
    EXPECT_EQ(status().frames, before) << n << ": held until its time";
    cycle();
    EXPECT_EQ(status().frames, before + 1) << n;
    EXPECT_EQ(clock_.now() - arrival, 6ms) << n << ": drawn on the beat the late frames set";
  }
}

TEST_F(PipelineTest, PicturesOfAnotherSizeThanAnnouncedFillTheWholeTexture) {
  // After a `Configure` the decoder's pictures change size within the session; the processor
  // follows each picture's own size, both ways.
  for (auto [announced_w, announced_h, picture_w, picture_h] :
       {std::tuple{1920u, 1080u, 1280u, 720u}, std::tuple{1280u, 720u, 1920u, 1080u}}) {
    SCOPED_TRACE(picture_w);
    picture_width_ = picture_w;
    picture_height_ = picture_h;
    start();
    connect(announced_w, announced_h);
    frame(true);
    EXPECT_EQ(d3d11::stand_in::call_count(d3d11::stand_in::Call::DroppedCommand), 0u);
    auto image = texture();
    EXPECT_TRUE(is_red(image.at(10, 10)) && is_red(image.at(950, 1070)));
    EXPECT_TRUE(is_green(image.at(970, 10)) && is_green(image.at(1910, 1070)));
    EXPECT_EQ(status().frames, 1u);
    worker_.reset();
  }
}

TEST_F(PipelineTest, PaddedDecoderSurfacesShowOnlyThePicture) {
  // The platform's H.264 decoder makes 1088-row surfaces for 1080p; the picture is the top
  // 1080 rows, and the processor keeps to the picture's own size.
  surface_height_ = 1088;
  start();
  connect(1920, 1080);
  frame(true);
  auto image = texture();
  for (uint32_t y : {0u, 540u, 1075u, 1079u}) {
    EXPECT_TRUE(is_red(image.at(200, y)) && is_green(image.at(1700, y))) << "row " << y;
  }
  EXPECT_EQ(status().frames, 1u);
}

TEST_F(PipelineTest, LostPictureFiresJustOverTwoSeconds) {
  start();
  connect();
  frame(true);
  ASSERT_TRUE(status().live);
  // Just over 2 s without a picture: 2.0 s passes nothing, the next wait crosses it.
  clock_.advance(2s - 15ms);
  frame(true);  // resets the picture time
  clock_.advance(2s - 15ms);
  cycle();  // exactly 2 s
  EXPECT_TRUE(status().live);
  cycle();
  PipelineStatus s = status();
  EXPECT_FALSE(s.live);
  EXPECT_EQ(s.status_text, kLostPictureText);
  EXPECT_TRUE(shows_clear());
  EXPECT_EQ(s.source_label, "Pixel") << "the phone is still connected";

  // An Error now says the connection is interrupted; while live it only writes its line.
  handle(net::link_event::Error{"control stream closed"});
  EXPECT_EQ(status().status_text, kInterruptedText);
  EXPECT_TRUE(diag_.contains("connection: control stream closed"));
  frame(true);
  EXPECT_TRUE(status().live);
  EXPECT_EQ(status().status_text, std::nullopt);
  handle(net::link_event::Error{"again"});
  EXPECT_EQ(status().status_text, std::nullopt);

  // The phone comes back in a mode the desktop does not take: it is told so, not promised a
  // reconnection.
  handle(net::link_event::Disconnected{});
  handle(net::link_event::Error{"unsupported video mode", net::link_event::RefusedMode{720, 1280, 30}});
  EXPECT_EQ(status().status_text, "this phone's video mode 720\xC3\x97" "1280 is not supported");
}

// A phone out of reach for a moment: the picture is lost after 2 s, but the recording goes on
// through the gap, and the frames after it go to the same recording; only 10 s without a
// picture end it, with a notice that says why.
TEST_F(PipelineTest, ARecordingGoesThroughAGapInThePictureOfUpToTenSeconds) {
  start();
  connect();
  shares_.capture->recording.store(true);
  frame(true);
  ASSERT_EQ(recordings_.size(), 1u);
  clock_.advance(9s);
  cycle();
  EXPECT_EQ(status().status_text, kLostPictureText);
  EXPECT_FALSE(status().live);
  EXPECT_TRUE(shares_.capture->recording.load());
  EXPECT_TRUE(journal_.empty()) << journal_.front();

  frame();
  EXPECT_TRUE(status().live);
  EXPECT_EQ(recordings_.size(), 1u);
  EXPECT_EQ(offered_, (std::vector<uint32_t>{0, 1})) << "the same recording goes on";

  // Exactly 10 s without a picture pass nothing; the next wait crosses them.
  clock_.advance(10s - 15ms);
  cycle();
  EXPECT_TRUE(journal_.empty()) << journal_.front();
  cycle();
  EXPECT_EQ(journal_, (Journal{"recorder ending: no picture for 10 s [mf]", "recorder dropped [mf]"}));
  EXPECT_FALSE(shares_.capture->recording.load());
}

TEST_F(PipelineTest, DisconnectedClearsThePictureButFramesKeepCounting) {
  start();
  connect();
  clock_.advance(500ms);
  frame(true);
  clock_.advance(600ms);
  frame();
  ASSERT_GT(status().fps, 0.0f);
  shares_.paused->store(true);
  shares_.capture->recording.store(true);
  handle(net::link_event::Disconnected{});
  PipelineStatus s = status();
  EXPECT_FALSE(s.live);
  EXPECT_EQ(s.source_label, std::nullopt);
  EXPECT_EQ(s.stream_format, std::nullopt);
  EXPECT_EQ(s.fps, 0.0f);
  EXPECT_EQ(s.frames, 2u);
  EXPECT_FALSE(shares_.paused->load());
  EXPECT_FALSE(shares_.capture->recording.load());
  EXPECT_TRUE(shows_clear());

  // Without a decoder frames are neither decoded nor counted; a new connection counts on.
  frame(true);
  EXPECT_EQ(status().frames, 2u);
  connect();
  frame(true);
  EXPECT_EQ(status().frames, 3u);
}

// Between phones the worker waits longer for the link's events, so that the program at rest
// stays asleep; from a phone's Connected to its Disconnected it looks every 15 ms.
TEST_F(PipelineTest, WaitsLongBetweenPhonesAndBrieflyDuringOne) {
  std::vector<base::Duration> timeouts;
  auto h = hooks();
  h.wait_event = [&, inner = h.wait_event](base::Receiver<net::LinkEvent>& events, base::Duration timeout,
                                           net::LinkEvent& event) {
    timeouts.push_back(timeout);
    return inner(events, timeout, event);
  };
  shares_ = capture::make_capture_shares(false, clock_);
  auto started = Pipeline::start(args(), std::move(h));
  ASSERT_TRUE(started) << started.error().chain();
  worker_ = std::move(*started);

  cycle();
  connect();
  cycle();
  frame(true);
  handle(net::link_event::Disconnected{});
  cycle();
  EXPECT_EQ(timeouts, (std::vector<base::Duration>{kIdleEventWait, kIdleEventWait, kEventWait, kEventWait,
                                                   kEventWait, kIdleEventWait}));
}

TEST_F(PipelineTest, DecoderThatCannotOpenKeepsTheOldOneAndLive) {
  start();
  connect();
  frame(true);
  decoder_fails_ = true;
  connect(1920, 1080, 30, net::Codec::Hevc);
  PipelineStatus s = status();
  EXPECT_EQ(s.status_text, "this video format couldn't open: The media type is invalid, inconsistent, or not "
                           "supported.");
  EXPECT_TRUE(s.live);
  frame(true);  // the earlier decoder still decodes
  EXPECT_EQ(status().frames, 2u);
}

TEST_F(PipelineTest, DecodeFailureFlushesAndAsksForOneKeyFrame) {
  start();
  connect();
  frame(true);
  keyframe_requests();
  const size_t flushed = flushes();
  script_->outputs.push_back(OutputStep::failure(mf::E_FAIL));
  frame(false, 0);
  PipelineStatus s = status();
  EXPECT_EQ(s.status_text, "waiting for a fresh frame: unspecified failure");
  EXPECT_TRUE(s.live);
  EXPECT_EQ(flushes(), flushed + 1);
  EXPECT_EQ(keyframe_requests(), 1u);
  frame(true);
  EXPECT_EQ(status().status_text, std::nullopt);
}

TEST_F(PipelineTest, FpsIsMeasuredOverWindowsOfAtLeastASecond) {
  start();
  connect();
  for (int i = 0; i < 30; ++i) {
    clock_.advance(33ms);
    frame(i == 0);
  }
  // 30 pictures over 0.99 s: no window closed yet.
  EXPECT_EQ(status().fps, 0.0f);
  clock_.advance(33ms);
  frame();
  EXPECT_NEAR(status().fps, 31 / 1.023, 0.01);
  EXPECT_EQ(status().frames, 31u);
  // The latency is the time the picture took from arrival to the texture.
  EXPECT_EQ(status().latency_ms, 0.0f);
}

// --- Pause ---

TEST_F(PipelineTest, PauseEdgesClearOnceAndResumeAsksForOneKeyFrame) {
  start();
  connect();
  frame(true);
  keyframe_requests();
  const size_t flushed = flushes();
  const uint64_t clears = d3d11::stand_in::call_count(d3d11::stand_in::Call::ClearRenderTargetView);
  shares_.capture->recording.store(true);
  frame(true);
  ASSERT_EQ(recordings_.size(), 1u);

  shares_.paused->store(true);  // the user's pause; the edge follows next cycle
  cycle(200);                   // 3 s: the lost-picture rule sleeps
  EXPECT_EQ(d3d11::stand_in::call_count(d3d11::stand_in::Call::ClearRenderTargetView), clears + 1);
  EXPECT_TRUE(shows_clear());
  EXPECT_TRUE(status().live) << "live does not change at the edges";
  EXPECT_EQ(journal_, (Journal{"recorder dropped [mf]"})) << "the user's pause ends the recording";
  EXPECT_FALSE(shares_.capture->recording.load());
  const uint64_t frames = status().frames;
  frame(true);
  EXPECT_EQ(status().frames, frames) << "frames are dropped while paused";

  // Leaving a pause of more than 2 s lets the lost-picture rule fire at once.
  handle(net::link_event::Paused{false});
  cycle();
  EXPECT_EQ(keyframe_requests(), 1u);
  EXPECT_EQ(flushes(), flushed + 1);
  EXPECT_FALSE(status().live);
  EXPECT_EQ(status().status_text, kLostPictureText);
}

// A phone that pauses itself holds a recording as a gap in the picture does: the frames after
// its resume go to the same recording, and a pause of over 10 s ends it.
TEST_F(PipelineTest, APhonesOwnPauseHoldsTheRecordingForUpToTenSeconds) {
  start();
  connect();
  shares_.capture->recording.store(true);
  frame(true);
  ASSERT_EQ(recordings_.size(), 1u);
  handle(net::link_event::Paused{true});
  cycle(400);  // 6 s
  EXPECT_TRUE(shows_clear());
  EXPECT_TRUE(shares_.capture->recording.load());
  EXPECT_TRUE(journal_.empty()) << journal_.front();
  handle(net::link_event::Paused{false});
  frame(true);
  EXPECT_EQ(recordings_.size(), 1u);
  EXPECT_EQ(offered_, (std::vector<uint32_t>{0, 1}));

  handle(net::link_event::Paused{true});
  cycle(660);  // 9.9 s
  EXPECT_TRUE(journal_.empty()) << journal_.front();
  cycle(10);
  EXPECT_EQ(journal_, (Journal{"recorder ending: phone paused for 10 s [mf]", "recorder dropped [mf]"}));
  EXPECT_FALSE(shares_.capture->recording.load());
  EXPECT_TRUE(shares_.paused->load()) << "the phone is still paused";

  // A pause the user asked for, which the phone repeats, ends a recording at once.
  handle(net::link_event::Paused{false});
  shares_.capture->recording.store(true);
  frame(true);
  ASSERT_EQ(recordings_.size(), 2u);
  shares_.paused->store(true);
  handle(net::link_event::Paused{true});
  EXPECT_EQ(journal_.size(), 3u);
  EXPECT_EQ(journal_.back(), "recorder dropped [mf]");
}

// A camera application killed while it copies the frame texture leaves its keyed mutex
// abandoned; the worker takes it over, for pictures and clears alike, and goes on.
TEST_F(PipelineTest, ACameraApplicationKilledHoldingTheTextureStopsNothing) {
  start();
  connect();
  frame(true);
  auto kill_a_holding_reader = [] {
    d3d11::testing::MutexHolder reader(vcam::kFrameTextureName);
    ASSERT_TRUE(reader.wait_until_holding());
    reader.kill_holding();
  };

  shares_.paused->store(true);
  kill_a_holding_reader();
  ASSERT_NO_FATAL_FAILURE(cycle()) << "the pause's clear";
  EXPECT_TRUE(shows_clear());

  handle(net::link_event::Paused{false});
  cycle();
  kill_a_holding_reader();
  ASSERT_NO_FATAL_FAILURE(frame(true));
  EXPECT_TRUE(shows_picture()) << "the picture after the dead reader is written";
  PipelineStatus s = status();
  EXPECT_TRUE(s.live);
  EXPECT_EQ(s.frames, 2u);
  EXPECT_EQ(s.status_text, std::nullopt);
  EXPECT_FALSE(link_stop_->load()) << "the phone stays connected";
  EXPECT_FALSE(diag_.contains("video pipeline:"));
}

TEST_F(PipelineTest, StartedPausedClearsInTheFirstCycle) {
  shares_.paused->store(true);
  start();
  const uint64_t clears = d3d11::stand_in::call_count(d3d11::stand_in::Call::ClearRenderTargetView);
  cycle(3);
  EXPECT_EQ(d3d11::stand_in::call_count(d3d11::stand_in::Call::ClearRenderTargetView), clears + 1);
}

// --- Recording and photos ---

TEST_F(PipelineTest, RecordingStartsAtAKeyFrameAndStopsWhenItsQueueIsFull) {
  start();
  connect(1920, 1080, 60);
  frame(true);
  shares_.capture->recording.store(true);
  frame();
  frame();
  EXPECT_TRUE(recordings_.empty()) << "no recorder before a key frame";
  shares_.capture->recording_paused.store(true);
  frame(true);
  frame();
  EXPECT_EQ(recordings_, std::vector<std::string>{"H264 1920x1080@60"});
  EXPECT_EQ(offered_, (std::vector<uint32_t>{1003, 1004})) << "the key frame first, with the pause flag";

  recorder_answer_ = ActiveRecording::Offer::Full;
  frame();
  EXPECT_FALSE(shares_.capture->recording.load());
  EXPECT_EQ(journal_, (Journal{"recorder dropped [mf]"}));
  EXPECT_EQ(shares_.capture->notice.get()->text, kStorageSlowNotice);

  // A recording thread that ended by itself keeps its own notice.
  recorder_answer_ = ActiveRecording::Offer::Taken;
  shares_.capture->recording.store(true);
  frame(true);
  capture::set_notice(*shares_.capture, "recording stopped: disk full");
  recorder_answer_ = ActiveRecording::Offer::Closed;
  frame();
  EXPECT_FALSE(shares_.capture->recording.load());
  EXPECT_EQ(journal_.size(), 2u);
  EXPECT_EQ(shares_.capture->notice.get()->text, "recording stopped: disk full");

  // The UI clearing the flag ends a running recording within one cycle.
  recorder_answer_ = ActiveRecording::Offer::Taken;
  shares_.capture->recording.store(true);
  frame(true);
  shares_.capture->recording.store(false);
  cycle();
  EXPECT_EQ(journal_.size(), 3u);

  // A recording that cannot start clears the request and shows why.
  recording_fails_ = true;
  shares_.capture->recording.store(true);
  frame(true);
  EXPECT_FALSE(shares_.capture->recording.load());
  EXPECT_EQ(shares_.capture->notice.get()->text, "recording couldn't start");

  // Connected ends a recording.
  recording_fails_ = false;
  shares_.capture->recording.store(true);
  frame(true);
  connect();
  EXPECT_EQ(journal_.size(), 4u);
  EXPECT_FALSE(shares_.capture->recording.load());
}

// A sound server takes a while to deliver a new stream's first audio: the chosen sources open
// as soon as a recording is asked for, before its first key frame, and the recording takes
// them over. A request withdrawn before that lets them go.
TEST_F(PipelineTest, TheChosenAudioSourcesOpenWhenARecordingIsAskedFor) {
  start();
  connect();
  frame(true);
  shares_.capture->recording.store(true);
  cycle();
  EXPECT_EQ(audio_openings_, 0) << "no audio chosen";

  shares_.capture->recording.store(false);
  shares_.capture->audio_sources.set({.microphone = true, .playback = true});
  shares_.capture->recording.store(true);
  cycle();
  EXPECT_EQ(journal_, (Journal{"audio opened microphone playback [mf]"}));
  frame();
  frame();
  EXPECT_TRUE(recordings_.empty()) << "the recording starts at a key frame";
  EXPECT_EQ(audio_openings_, 1);
  frame(true);
  ASSERT_EQ(recordings_.size(), 1u);
  EXPECT_EQ(journal_.back(), "recording takes the audio opened 1 [mf]");

  // Withdrawn before a key frame, and asked for again: opened anew.
  shares_.capture->recording.store(false);
  cycle();
  shares_.capture->recording.store(true);
  cycle();
  shares_.capture->recording.store(false);
  cycle();
  shares_.capture->recording.store(true);
  frame(true);
  EXPECT_EQ(audio_openings_, 3);
  EXPECT_EQ(journal_.back(), "recording takes the audio opened 3 [mf]");
}

TEST_F(PipelineTest, PhotoRequestSavesThePicture) {
  start();
  shares_.capture->photo_requested.store(true);
  cycle();
  EXPECT_EQ(shares_.capture->notice.get()->text, capture::kPhotoWaitNotice) << "nothing live yet";
  connect();
  frame(true);
  shares_.capture->photo_requested.store(true);
  cycle();
  EXPECT_FALSE(shares_.capture->photo_requested.load());
  auto thread = shares_.capture->photo_thread.exchange(std::nullopt);
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_EQ(shares_.capture->notice.get()->text, capture::kPhotoSavedNotice);
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "photo.png"));
}

// --- Tracing and the test pattern ---

TEST_F(PipelineTest, TraceLineEveryFiveSecondsOnlyWhenTheVariableExists) {
  {
    start();
    cycle_between_phones(6s);
    for (const auto& line : diag_.lines()) EXPECT_EQ(line.find("pipeline frames="), std::string::npos) << line;
    worker_.reset();
  }
  base::ScopedEnvVar empty("TOVRA_TRACE", "");
  base::DiagnosticCapture diag;
  start();
  cycle_between_phones(5s);  // the last of them starts before 5 s
  EXPECT_TRUE(diag.lines().empty());
  cycle();
  EXPECT_EQ(diag.lines(), std::vector<std::string>{"pipeline frames=0 fps=0.0 live=false camera=true paused=false"});
}

TEST_F(PipelineTest, TestPatternDrawsEveryCycleAndNeverReadsEvents) {
  test_pattern_ = true;
  start();
  ASSERT_TRUE(events_->try_send(net::link_event::Disconnected{}));
  cycle(3);
  PipelineStatus s = status();
  EXPECT_EQ(s.source_label, "test pattern");
  EXPECT_TRUE(s.live);
  EXPECT_EQ(s.fps, 30.0f);
  EXPECT_EQ(s.frames, 3u);
  EXPECT_EQ(waits_, 0);
  EXPECT_EQ(sleeps_, (std::vector<base::Duration>(3, 33ms)));
  EXPECT_FALSE(shows_clear());

  shares_.paused->store(true);
  cycle(2);
  EXPECT_EQ(status().frames, 3u);
  EXPECT_TRUE(status().live);
  EXPECT_TRUE(shows_clear());
}

// --- Endings ---

TEST_F(PipelineTest, NormalEndsReleaseInOrder) {
  for (bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop ? "stop flag" : "channel closed");
    start();
    connect();
    frame(true);
    shares_.capture->recording.store(true);
    frame(true);
    if (by_stop) {
      shares_.stop->store(true);
    } else {
      events_.reset();
    }
    auto next = worker_->cycle();
    ASSERT_TRUE(next) << next.error().chain();
    EXPECT_EQ(*next, Pipeline::Next::Ended);
    // Recording finished first, the camera stopped while Media Foundation still ran, the
    // link dropped last.
    EXPECT_EQ(journal_, (Journal{"recorder dropped [mf]", "camera stop [mf]", "camera shutdown [mf]",
                                 "camera released [mf]"}));
    EXPECT_EQ(mf::stand_in::startup_count(), 0u);
    EXPECT_TRUE(link_stop_->load());
    EXPECT_FALSE(shares_.capture->recording.load());
    worker_.reset();
  }
}

TEST_F(PipelineTest, FatalFailureEndsInItsOrderAndIsReported) {
  PipelineArgs a = args();
  auto h = hooks();
  // Entering the pause must clear the texture; a failing clear is fatal.
  auto inner = h.wait_event;
  h.wait_event = [&, inner](base::Receiver<net::LinkEvent>& events, base::Duration timeout, net::LinkEvent& event) {
    auto result = inner(events, timeout, event);
    if (waits_ == 2) {
      shares_.capture->recording.store(true);
      d3d_faults_.force(d3d11::stand_in::Call::CreateRenderTargetView, d3d11::E_OUTOFMEMORY);
      shares_.paused->store(true);
    }
    return result;
  };
  ASSERT_TRUE(events_->try_send(net::link_event::Connected{"Pixel", 1280, 720, 30, net::Codec::H264}));
  net::EncodedFrame f;
  f.header.keyframe = true;
  f.data = {0, 0, 0, 1, 0x65};
  ASSERT_TRUE(events_->try_send(net::link_event::Frame{std::move(f)}));
  h.create_decoder = [this, make = h.create_decoder](d3d11::ID3D11Device* device, bool hevc, uint32_t width,
                                                     uint32_t height, uint32_t fps) {
    auto made = make(device, hevc, width, height, fps);
    script_->outputs.push_back(OutputStep::picture(0));
    return made;
  };
  pipeline_thread(std::move(a), std::move(h));
  EXPECT_EQ(journal_, (Journal{"camera start [mf]", "recorder dropped [mf]", "camera stop [mf]", "camera shutdown [mf]",
                               "camera released [mf]"}));
  EXPECT_TRUE(link_stop_->load());
  EXPECT_EQ(mf::stand_in::startup_count(), 0u);
  const std::string failure = "out of memory";
  EXPECT_TRUE(diag_.contains("video pipeline: " + failure));
  PipelineStatus s = status();
  EXPECT_EQ(s.status_text, "camera couldn't start: " + failure);
  // The phone and the texture are gone with the worker: the island shows no live picture.
  EXPECT_FALSE(s.live);
  EXPECT_FALSE(s.source_label);
  EXPECT_FALSE(s.stream_format);
  EXPECT_EQ(s.fps, 0.0f);
  EXPECT_EQ(s.frames, 1u);
  EXPECT_TRUE(s.camera) << "the rest stays as it was";
}

TEST_F(PipelineTest, FailedStartReleasesMediaFoundationAndTheLink) {
  d3d_faults_.force(d3d11::stand_in::Call::CreateSharedHandle, d3d11::E_ACCESSDENIED);
  pipeline_thread(args(), hooks());
  EXPECT_EQ(mf::stand_in::startup_count(), 0u);
  EXPECT_TRUE(link_stop_->load());
  EXPECT_EQ(registrations_, 0);
  EXPECT_TRUE(status().status_text->starts_with("camera couldn't start: ")) << *status().status_text;
}

}  // namespace
}  // namespace pipeline
