/*
 * Tests PhoneSim end to end against a FakeDesktop on loopback. The fixture starts the desktop,
 * runs the phone's run on its own thread and performs the Hello and Welcome handshake. Its helpers
 * wait for a given control message type or for a condition on the phone's counters. Each test
 * drives one behaviour from the desktop side: streaming and decoding, key frame requests, pings,
 * pauses, mode changes, logs, dropped or reordered datagrams, limits or failures. It then checks
 * what the desktop received against PhoneStats. Tests stop the phone through finish, and TearDown
 * stops it again in case an assertion returned early.
 */
#include "net/src/phone/phone_sim.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/diag.h"
#include "base/thread.h"
#include "net/src/phone/testing/fake_desktop.h"

namespace net {
// Declared in net so gtest finds it by argument-dependent lookup and prints codec parameters by
// their display name.
void PrintTo(Codec codec, std::ostream* os) { *os << codec_display_name(codec); }
}  // namespace net

namespace phone_sim {
namespace {

using namespace std::chrono_literals;
using testing::FakeDesktop;
using testing::ReceivedFrame;
using testing::TestDecoder;

// A phone streaming a small picture to a fake desktop on loopback; the phone runs on its own
// thread, the desktop's side on the test's.
class PhoneSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeDesktop::start();
    ASSERT_TRUE(started) << started.error().chain();
    desktop = std::move(*started);
  }

  void TearDown() override {
    // Requests a stop so the phone's loop ends before the thread object is replaced.
    if (phone) phone->stop();
    thread = base::Thread();
  }

  // A keyframe_interval of 1000 frames is over 30 s at 30 fps. Any key frame a test sees therefore
  // comes from the first frame or from a forced one.
  PhoneSimOptions small_phone() const {
    PhoneSimOptions o;
    o.pairing = desktop->pairing();
    o.width = 320;
    o.height = 240;
    o.fps = 30;
    o.bitrate = 500'000;
    o.keyframe_interval = 1000;
    o.encoder_threads = 1;
    o.max_duration = 60s;  // a safety net; tests stop the phone themselves
    return o;
  }

  // Starts the phone, accepts it, checks its `Hello` and answers with `Welcome`.
  void pair(PhoneSimOptions options, bool answer_pings = true) {
    // run's result is written on the phone thread and is read only after a join.
    phone = std::make_unique<PhoneSim>(std::move(options));
    auto spawned = base::Thread::spawn("phone-sim", [this] { result = phone->run(); });
    ASSERT_TRUE(spawned);
    thread = std::move(*spawned);
    // The phone connects by itself; the desktop must accept before it can read the Hello.
    ASSERT_TRUE(desktop->accept(10s));
    auto hello = desktop->read_first_message();
    ASSERT_TRUE(hello) << hello.error().chain();
    ASSERT_TRUE(std::holds_alternative<net::control::Hello>(*hello));
    first_message = *hello;
    // answer_pings decides whether the fake desktop answers the phone's pings with Pong.
    auto welcome = desktop->welcome(answer_pings);
    ASSERT_TRUE(welcome) << welcome.error().chain();
  }

  // Stops the phone and waits for `run` to return.
  base::Result<void> finish() {
    phone->stop();
    thread.join();
    return result;
  }

  // The next message of type T from the phone, skipping others (pings).
  template <typename T>
  std::optional<T> next(std::chrono::milliseconds timeout = 10s) {
    // A failed or timed-out read ends the search with nullopt; messages of other types are
    // discarded.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto message = desktop->next_message(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!message) break;
      if (auto* wanted = std::get_if<T>(&*message)) return *wanted;
    }
    return std::nullopt;
  }

  // Waits until the phone's counters satisfy `done`.
  template <typename F>
  bool wait_for_stats(F&& done, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // Polls every 5 ms; stats() returns a copy taken under the phone's mutex.
      if (done(phone->stats())) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::unique_ptr<FakeDesktop> desktop;
  std::unique_ptr<PhoneSim> phone;
  base::Result<void> result;
  net::Control first_message;
  // Members are destroyed in reverse order, so the thread, whose body uses phone and result, is
  // released before them.
  base::Thread thread;  // last: joined first
};

class PhoneSimStreams : public PhoneSimTest, public ::testing::WithParamInterface<net::Codec> {};

TEST_P(PhoneSimStreams, PairsAndStreamsDecodableFrames) {
  PhoneSimOptions o = small_phone();
  o.codec = GetParam();
  o.name = "Test phone ü";
  // Frame ids wrap within the first frames.
  o.first_frame_id = 0xFFFFFFFE;
  pair(o);
  // The Hello carries version 1, the pairing token and the phone's name unchanged, including its
  // non-ASCII character, followed by codec and mode.
  EXPECT_EQ(first_message, net::Control(net::control::Hello{1, desktop->pairing().token, "Test phone ü", GetParam(),
                                                             320, 240, 30}));
  std::vector<ReceivedFrame> frames = desktop->receive_frames(12, 20s);
  ASSERT_EQ(frames.size(), 12u);
  EXPECT_EQ(desktop->receive_drops(), 0u);

  TestDecoder decoder(GetParam());
  for (size_t i = 0; i < frames.size(); ++i) {
    const net::MediaHeader& header = frames[i].frame.header;
    // Starting from 0xFFFFFFFE, i = 2 gives 0x100000000, which the uint32_t cast cuts to 0, so the
    // wrap is covered.
    EXPECT_EQ(header.frame_id, static_cast<uint32_t>(0xFFFFFFFE + i));
    EXPECT_EQ(header.hevc, GetParam() == net::Codec::Hevc);
    // With keyframe_interval 1000, only the first frame, forced when the encoder opens, is a key
    // frame.
    EXPECT_EQ(header.keyframe, i == 0) << "frame " << i;
    if (i > 0) {
      EXPECT_GT(header.timestamp_us, frames[i - 1].frame.header.timestamp_us);
    }
    auto pictures = decoder.decode(frames[i].frame.data);
    ASSERT_TRUE(pictures) << pictures.error().chain();
    ASSERT_EQ(pictures->size(), 1u);
    EXPECT_EQ((*pictures)[0].width, 320);
    EXPECT_EQ((*pictures)[0].height, 240);
    // The decoded picture counter must equal the frame index, so no frame was skipped or repeated.
    EXPECT_EQ((*pictures)[0].counter, static_cast<uint16_t>(i));
  }
  EXPECT_LE(desktop->media_counters().largest_datagram, 1200u);
  EXPECT_EQ(desktop->media_counters().other_source, 0u);
  EXPECT_TRUE(finish());
  // The phone ends its control connection when it stops.
  EXPECT_TRUE(desktop->wait_for_phone_close(10s));
  PhoneStats stats = phone->stats();
  // Only lower bounds here, since the phone may send more frames between the desktop's last read
  // and the stop.
  EXPECT_GE(stats.frames_sent, 12u);
  EXPECT_EQ(stats.keyframes_sent, 1u);
  EXPECT_GE(stats.datagrams_sent, 12u);
  EXPECT_GT(stats.bytes_sent, 0u);
  EXPECT_EQ(stats.send_errors, 0u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, PhoneSimStreams, ::testing::Values(net::Codec::H264, net::Codec::Hevc),
                         [](const auto& info) { return std::string(net::codec_display_name(info.param)); });

TEST_F(PhoneSimTest, KeyFrameRequestMakesTheNextFrameAKeyFrame) {
  base::DiagnosticCapture diagnostics;
  pair(small_phone());
  ASSERT_EQ(desktop->receive_frames(5, 20s).size(), 5u);
  ASSERT_TRUE(desktop->send(net::control::RequestKeyframe{}));
  ASSERT_TRUE(wait_for_stats([](const PhoneStats& s) { return s.keyframe_requests == 1; }));
  // The request is counted in handle before the next frame is encoded, so frames_at_request is at
  // least the number of frames encoded before it took effect.
  uint64_t frames_at_request = phone->stats().frames_sent;
  // The frames already on their way are not key frames; the next one encoded is.
  std::vector<ReceivedFrame> frames = desktop->receive_frames(30, 20s);
  auto key = std::find_if(frames.begin(), frames.end(), [](const ReceivedFrame& f) { return f.frame.header.keyframe; });
  ASSERT_NE(key, frames.end());
  // Frame ids start at 0, so the first frame encoded after the request has an id equal to the
  // frame count at that moment, which is at most frames_at_request.
  EXPECT_LE(key->frame.header.frame_id, frames_at_request);
  EXPECT_TRUE(finish());
  // One key frame at the start plus the requested one.
  EXPECT_EQ(phone->stats().keyframes_sent, 2u);
  EXPECT_TRUE(diagnostics.contains("phone-sim: desktop asked for a key frame"));
}

TEST_F(PhoneSimTest, PingsAndCountsTheAnswers) {
  PhoneSimOptions o = small_phone();
  // A 20 ms interval gives two pings quickly, and the fake desktop answers them, so pongs get
  // counted.
  o.ping_interval = 20ms;
  pair(o);
  auto first = next<net::control::Ping>();
  auto second = next<net::control::Ping>();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->id, first->id + 1);
  EXPECT_GE(second->phone_us, first->phone_us);
  ASSERT_TRUE(wait_for_stats([](const PhoneStats& s) { return s.pongs_received >= 2; }));
  EXPECT_TRUE(finish());
  PhoneStats stats = phone->stats();
  // Every pong answers one of the phone's pings, so pongs cannot outnumber pings.
  EXPECT_GE(stats.pings_sent, stats.pongs_received);
}

TEST_F(PhoneSimTest, AnswersPingWithPong) {
  PhoneSimOptions o = small_phone();
  // Turns the phone's own pings off, so only the desktop's ping is answered and pings_sent stays
  // 0.
  o.ping_interval = 0ms;
  pair(o);
  ASSERT_TRUE(desktop->send(net::control::Ping{7, 123}));
  // The Pong echoes id 7 and stamp 123 unchanged.
  EXPECT_EQ(next<net::control::Pong>(), (net::control::Pong{7, 123}));
  EXPECT_TRUE(finish());
  EXPECT_EQ(phone->stats().pings_answered, 1u);
  EXPECT_EQ(phone->stats().pings_sent, 0u);
}

TEST_F(PhoneSimTest, LogsEachCommandItReceives) {
  base::DiagnosticCapture diagnostics;
  pair(small_phone());
  ASSERT_TRUE(desktop->send(net::control::Flip{}));
  ASSERT_TRUE(desktop->send(net::control::Stats{3}));
  // The phone has no handler for Error; it logs it as ignored, which the third diagnostic check
  // expects.
  ASSERT_TRUE(desktop->send(net::control::Error{"x"}));
  ASSERT_TRUE(wait_for_stats([](const PhoneStats& s) { return s.flips_received == 1 && s.stats_received == 1; }));
  EXPECT_TRUE(finish());
  // Taken from the last Stats received.
  EXPECT_EQ(phone->stats().last_receive_drops, 3u);
  EXPECT_TRUE(diagnostics.contains("phone-sim: desktop asked to flip cameras"));
  EXPECT_TRUE(diagnostics.contains("phone-sim: desktop reports 3 receive drops"));
  EXPECT_TRUE(diagnostics.contains("phone-sim: ignoring error from the desktop"));
}

TEST_F(PhoneSimTest, DesktopPauseStopsTheStreamUntilResumed) {
  pair(small_phone());
  ASSERT_EQ(desktop->receive_frames(3, 20s).size(), 3u);
  ASSERT_TRUE(desktop->send(net::control::Pause{true}));
  ASSERT_TRUE(wait_for_stats([](const PhoneStats& s) { return s.pauses_received == 1; }));
  // Frames already in flight when the pause was handled are drained before the silence is
  // measured.
  desktop->receive_for(100ms);  // what was sent before the pause
  uint64_t frames_paused = phone->stats().frames_sent;
  // 300 ms is about nine frame periods at 30 fps, with nothing arriving.
  EXPECT_TRUE(desktop->receive_for(300ms).empty());
  EXPECT_EQ(phone->stats().frames_sent, frames_paused);

  ASSERT_TRUE(desktop->send(net::control::Pause{false}));
  std::vector<ReceivedFrame> resumed = desktop->receive_frames(2, 20s);
  ASSERT_EQ(resumed.size(), 2u);
  // After a pause the stream starts over with a key frame.
  EXPECT_TRUE(resumed[0].frame.header.keyframe);
  EXPECT_TRUE(finish());
}

TEST_F(PhoneSimTest, ScriptedPauseTellsTheDesktop) {
  base::DiagnosticCapture diagnostics;
  PhoneSimOptions o = small_phone();
  o.pause_at_frame = 3;
  o.pause_for = 200ms;
  pair(o);
  // The scripted pause fires at the top of the loop once three frames are sent, before a fourth is
  // encoded, so frames_sent is exactly 3 when Pause true arrives.
  EXPECT_EQ(next<net::control::Pause>(), net::control::Pause{true});
  EXPECT_EQ(phone->stats().frames_sent, 3u);
  EXPECT_EQ(next<net::control::Pause>(), net::control::Pause{false});
  std::vector<ReceivedFrame> frames = desktop->receive_frames(5, 20s);
  ASSERT_EQ(frames.size(), 5u);
  // frames[3] is the first frame after the resume, and it is a key frame because resuming forces
  // one.
  EXPECT_TRUE(frames[3].frame.header.keyframe);
  EXPECT_TRUE(finish());
  EXPECT_TRUE(diagnostics.contains("phone-sim: pausing the stream"));
}

TEST_F(PhoneSimTest, ConfigureChangesTheMode) {
  pair(small_phone());
  ASSERT_EQ(desktop->receive_frames(2, 20s).size(), 2u);
  // open_encoder forces a key frame for the new mode, so the first key frame found must decode at
  // 352x288.
  ASSERT_TRUE(desktop->send(net::control::Configure{352, 288, 60}));
  ASSERT_TRUE(wait_for_stats([](const PhoneStats& s) { return s.configures_received == 1; }));
  std::vector<ReceivedFrame> frames = desktop->receive_frames(40, 20s);
  auto key = std::find_if(frames.begin(), frames.end(), [](const ReceivedFrame& f) { return f.frame.header.keyframe; });
  ASSERT_NE(key, frames.end());
  // H264 is the codec small_phone leaves as the default.
  TestDecoder decoder(net::Codec::H264);
  auto pictures = decoder.decode(key->frame.data);
  ASSERT_TRUE(pictures);
  ASSERT_EQ(pictures->size(), 1u);
  EXPECT_EQ((*pictures)[0].width, 352);
  EXPECT_EQ((*pictures)[0].height, 288);
  EXPECT_TRUE(finish());
}

TEST_F(PhoneSimTest, BadConfigureKeepsTheMode) {
  base::DiagnosticCapture diagnostics;
  pair(small_phone());
  // The encoder refuses width 321 with the message checked below, and frames keep coming from the
  // old encoder.
  ASSERT_TRUE(desktop->send(net::control::Configure{321, 240, 30}));
  ASSERT_TRUE(wait_for_stats([](const PhoneStats& s) { return s.configures_received == 1; }));
  uint64_t before = phone->stats().frames_sent;
  // More than two further frames show that the stream went on after the refusal.
  ASSERT_TRUE(wait_for_stats([before](const PhoneStats& s) { return s.frames_sent > before + 2; }));
  EXPECT_TRUE(finish());
  EXPECT_TRUE(diagnostics.contains("phone-sim: keeping the current mode: unsupported picture size 321x240"));
}

TEST_F(PhoneSimTest, SendsLogLines) {
  PhoneSimOptions o = small_phone();
  // Configured lines arrive first and in order; the newline inside a message survives the control
  // channel.
  o.logs = {{"info", "started"}, {"error", "bad\nthing"}};
  pair(o);
  EXPECT_EQ(next<net::control::Log>(), (net::control::Log{"info", "started"}));
  EXPECT_EQ(next<net::control::Log>(), (net::control::Log{"error", "bad\nthing"}));
  // A line queued at run time follows through send_queued.
  phone->send_log("warn", "later");
  EXPECT_EQ(next<net::control::Log>(), (net::control::Log{"warn", "later"}));
  EXPECT_TRUE(finish());
}

TEST_F(PhoneSimTest, DropEveryLeavesOutDatagrams) {
  PhoneSimOptions o = small_phone();
  o.drop_every = 4;
  pair(o);
  ASSERT_TRUE(wait_for_stats([](const PhoneStats& s) { return s.datagrams_dropped >= 3; }));
  EXPECT_TRUE(finish());
  // Drains datagrams still on their way so the desktop's count matches the phone's.
  desktop->receive_for(200ms);
  PhoneStats stats = phone->stats();
  uint64_t total = stats.datagrams_sent + stats.datagrams_dropped;
  // The drop counter runs across frames, so exactly every fourth datagram is left out; with 13 in
  // all, 3 are dropped.
  EXPECT_EQ(stats.datagrams_dropped, total / 4);
  EXPECT_EQ(desktop->media_counters().datagrams, stats.datagrams_sent);
  // Frames missing a dropped fragment show up as receive drops on the desktop.
  EXPECT_GT(desktop->receive_drops(), 0u);
}

TEST_F(PhoneSimTest, ReorderSendsFragmentsLastToFirst) {
  PhoneSimOptions o = small_phone();
  o.reorder = true;
  // A high rate makes frames of several fragments.
  o.bitrate = 20'000'000;
  o.width = 640;
  o.height = 480;
  pair(o);
  std::vector<ReceivedFrame> frames = desktop->receive_frames(5, 20s);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(desktop->receive_drops(), 0u);
  bool multi = false;
  for (const ReceivedFrame& f : frames) {
    // The first fragment to arrive must have the highest index, fragment_count - 1, because
    // fragments were sent in reverse.
    EXPECT_EQ(f.first_fragment_index, f.frame.header.fragment_count - 1);
    multi = multi || f.frame.header.fragment_count > 1;
  }
  EXPECT_TRUE(multi);
  EXPECT_TRUE(finish());
}

TEST_F(PhoneSimTest, StopsAfterTheFrameLimit) {
  PhoneSimOptions o = small_phone();
  o.max_frames = 5;
  pair(o);
  // No stop is requested: run returns on its own, successfully, once five frames are sent.
  thread.join();
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(phone->stats().frames_sent, 5u);
  EXPECT_EQ(desktop->receive_frames(5, 10s).size(), 5u);
  // Returning from run closes the control connection.
  EXPECT_TRUE(desktop->wait_for_phone_close(10s));
}

TEST_F(PhoneSimTest, FailsWhenTheDesktopEndsTheConnection) {
  pair(small_phone());
  ASSERT_EQ(desktop->receive_frames(1, 20s).size(), 1u);
  // The desktop closing the control connection makes run fail with the text checked below.
  desktop->drop_connection();
  thread.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "control channel closed by the desktop");
}

TEST_F(PhoneSimTest, FailsWithoutWelcomeWhenThePinIsWrong) {
  PhoneSimOptions o = small_phone();
  // Sixty-four hex digits pass check_pairing, but the expected error shows the desktop's
  // certificate fails the pin check, so the desktop reads no first message.
  o.pairing.pin = std::string(64, 'f');
  phone = std::make_unique<PhoneSim>(o);
  auto spawned = base::Thread::spawn("phone-sim", [this] { result = phone->run(); });
  ASSERT_TRUE(spawned);
  thread = std::move(*spawned);
  ASSERT_TRUE(desktop->accept(10s));
  EXPECT_FALSE(desktop->read_first_message());
  // No Welcome is ever published, so this returns nullopt.
  EXPECT_EQ(phone->wait_for_welcome(10s), std::nullopt);
  thread.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "desktop certificate does not match the pairing pin");
}

TEST(PhoneStats, WritesEveryCounterAsJson) {
  PhoneStats stats;
  stats.frames_sent = 1;
  stats.keyframe_requests = 2;
  stats.pings_answered = 3;
  auto json = nlohmann::json::parse(stats.to_json());
  EXPECT_EQ(json["frames_sent"], 1);
  EXPECT_EQ(json["keyframe_requests"], 2);
  EXPECT_EQ(json["pings_answered"], 3);
  // One key per PhoneStats counter, 17 in all.
  EXPECT_EQ(json.size(), 17u);
}

}  // namespace
}  // namespace phone_sim
