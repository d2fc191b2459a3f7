// The link against the test phone streaming real H.264/HEVC over loopback: the library on a
// thread of its own, and the phone-sim program as a separate process.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/diag.h"
#include "base/testing/child_process.h"
#include "base/thread.h"
#include "net/src/lib/link_test_support.h"
#include "net/src/phone/phone_sim.h"

namespace net {

void PrintTo(Codec codec, std::ostream* os) { *os << codec_display_name(codec); }

namespace {

using namespace std::chrono_literals;
using testing::ClockKind;
using testing::LinkTest;
using Steady = std::chrono::steady_clock;

template <typename T>
bool is(const std::optional<LinkEvent>& event) {
  return event && std::holds_alternative<T>(*event);
}

// A test phone running on its own thread against the fixture's link.
class PhoneTest : public LinkTest {
 protected:
  void TearDown() override {
    if (phone_) phone_->stop();
    thread_ = base::Thread();
    LinkTest::TearDown();
  }

  phone_sim::PhoneSimOptions options(Codec codec = Codec::H264) const {
    phone_sim::PhoneSimOptions o;
    o.pairing = phone_sim::PairingInfo{"127.0.0.1", link_->tcp_port, link_->token, link_->pin};
    o.codec = codec;
    o.width = 1280;
    o.height = 720;
    o.fps = 30;
    o.bitrate = 800'000;
    o.encoder_threads = 1;
    o.max_duration = 60s;  // a safety net; tests stop the phone themselves
    return o;
  }

  void run_phone(phone_sim::PhoneSimOptions o) {
    phone_ = std::make_unique<phone_sim::PhoneSim>(std::move(o));
    auto spawned = base::Thread::spawn("phone-sim", [this] { result_ = phone_->run(); });
    ASSERT_TRUE(spawned);
    thread_ = std::move(*spawned);
  }

  // The link's frames for `duration` (or until `count` came, or the connection ended), checking the gate on the way:
  // a non-key frame is delivered only right after the frame delivered before it.
  std::vector<EncodedFrame> frames_for(std::chrono::milliseconds duration, size_t count = SIZE_MAX) {
    std::vector<EncodedFrame> frames;
    const auto deadline = Steady::now() + duration;
    while (frames.size() < count && Steady::now() < deadline) {
      auto event = link_->events.recv_until(deadline);
      if (!event) break;
      if (auto* frame = std::get_if<link_event::Frame>(&*event)) {
        const MediaHeader& h = frame->frame.header;
        if (!last_delivered_) {
          EXPECT_TRUE(h.keyframe) << "the gate opens on a key frame";
        } else if (!h.keyframe) {
          EXPECT_EQ(h.frame_id, *last_delivered_ + 1) << "a non-key frame after a gap";
        }
        last_delivered_ = h.frame_id;
        frames.push_back(std::move(frame->frame));
      } else {
        const bool ended = std::holds_alternative<link_event::Disconnected>(*event);
        other_events_.push_back(std::move(*event));
        if (ended) break;
      }
    }
    return frames;
  }

  std::unique_ptr<phone_sim::PhoneSim> phone_;
  base::Result<void> result_;
  base::Thread thread_;
  std::vector<LinkEvent> other_events_;
  std::optional<uint32_t> last_delivered_;
};

class Streaming : public PhoneTest, public ::testing::WithParamInterface<Codec> {};

TEST_P(Streaming, DeliversFramesAnswersPingsAndSendsStats) {
  start();
  run_phone(options(GetParam()));
  auto connected = next_event(20s);
  ASSERT_TRUE(is<link_event::Connected>(connected));
  const auto& c = std::get<link_event::Connected>(*connected);
  EXPECT_EQ(c.name, "Tovra test phone");
  EXPECT_EQ(c.codec, GetParam());
  EXPECT_EQ(c.width, 1280u);

  std::vector<EncodedFrame> frames = frames_for(30s, 45);
  ASSERT_GE(frames.size(), 45u);
  for (const EncodedFrame& f : frames) EXPECT_EQ(f.header.hevc, GetParam() == Codec::Hevc);
  // Pings go out every second, Stats come about as often.
  for (int i = 0; i < 100 && (phone_->stats().pongs_received < 2 || phone_->stats().stats_received < 2); ++i) {
    frames_for(100ms);
  }
  phone_sim::PhoneStats stats = phone_->stats();
  EXPECT_GE(stats.pongs_received, 2u);
  EXPECT_GE(stats.stats_received, 2u);
  EXPECT_EQ(stats.last_receive_drops, 0u);
  EXPECT_GE(stats.keyframe_requests, 1u) << "the first cycle asks for a key frame";
  EXPECT_TRUE(other_events_.empty());

  phone_->stop();
  thread_.join();
  EXPECT_TRUE(result_) << result_.error().chain();
  auto end = next_event(15s);
  while (is<link_event::Frame>(end)) end = next_event(15s);
  EXPECT_TRUE(is<link_event::Disconnected>(end));
}

INSTANTIATE_TEST_SUITE_P(Codecs, Streaming, ::testing::Values(Codec::H264, Codec::Hevc),
                         [](const auto& info) { return info.param == Codec::H264 ? "H264" : "Hevc"; });

// Datagrams lost on the way close the gate until a key frame, which the link asks for at most
// every 250 ms however much is lost.
TEST_F(PhoneTest, LossesBringKeyFrameRequestsAtMostFourASecond) {
  start();
  auto o = options();
  o.drop_every = 25;
  o.keyframe_interval = 10'000;
  run_phone(o);
  ASSERT_TRUE(is<link_event::Connected>(next_event(20s)));
  const auto begin = Steady::now();
  std::vector<EncodedFrame> frames = frames_for(4s);
  const double seconds = std::chrono::duration<double>(Steady::now() - begin).count();
  phone_->stop();
  thread_.join();

  phone_sim::PhoneStats stats = phone_->stats();
  ASSERT_GT(stats.datagrams_dropped, 0u);
  EXPECT_GT(stats.last_receive_drops, 0u);
  EXPECT_GE(stats.keyframe_requests, 2u);
  // Paced more than 250 ms apart; one more for the first cycle and one for the rounding.
  EXPECT_LE(stats.keyframe_requests, static_cast<uint64_t>(seconds / 0.25) + 3) << "over " << seconds << " s";
  size_t keyframes = 0;
  for (const EncodedFrame& f : frames) keyframes += f.header.keyframe ? 1 : 0;
  EXPECT_GE(keyframes, 2u);
}

TEST_F(PhoneTest, PassesPausesAndPrintsLogs) {
  base::DiagnosticCapture capture;
  start();
  auto o = options();
  o.logs = {control::Log{"error", "torch\ton"}};
  run_phone(o);
  ASSERT_TRUE(is<link_event::Connected>(next_event(20s)));
  phone_->set_paused(true);
  std::optional<LinkEvent> paused;
  for (auto event = next_event(10s); event; event = next_event(10s)) {
    if (is<link_event::Paused>(event)) {
      paused = std::move(event);
      break;
    }
  }
  ASSERT_TRUE(paused);
  EXPECT_TRUE(std::get<link_event::Paused>(*paused).paused);
  EXPECT_TRUE(capture.contains("phone error: torch on"));
}

TEST_F(PhoneTest, DroppingTheLinkEndsTheStream) {
  start();
  run_phone(options());
  ASSERT_TRUE(is<link_event::Connected>(next_event(20s)));
  ASSERT_FALSE(frames_for(10s, 5).empty());
  const auto begin = Steady::now();
  ASSERT_TRUE(stop_and_wait());
  thread_.join();
  EXPECT_FALSE(result_) << "the phone sees the desktop end the connection";
  EXPECT_LT(Steady::now() - begin, 10s);
}

// A phone that streams but never says a word on the control channel is given up after about
// 9 seconds (read time-outs at about 3, 6 and 9 seconds), with Disconnected alone.
TEST_F(PhoneTest, SilentControlChannelEndsTheSessionAfterAboutNineSeconds) {
  base::DiagnosticCapture capture;
  start();
  auto o = options();
  o.ping_interval = 0ms;
  run_phone(o);
  ASSERT_TRUE(is<link_event::Connected>(next_event(20s)));
  const auto begin = Steady::now();
  frames_for(20s);
  const auto took = Steady::now() - begin;
  ASSERT_FALSE(other_events_.empty());
  EXPECT_TRUE(std::holds_alternative<link_event::Disconnected>(other_events_.front()));
  EXPECT_GE(took, 8s);
  EXPECT_LT(took, 14s);
  EXPECT_TRUE(capture.contains("control read ended: control channel read: Resource temporarily unavailable"));
}

// The phone-sim program, paired from the link's own values, streams until its frame limit.
TEST_F(LinkTest, PhoneSimProgramStreamsToTheLink) {
  start();
  auto program = base::testing::ChildProcess::spawn(
      {PHONE_SIM_PATH, "--host", "127.0.0.1", "--port", std::to_string(link_->tcp_port), "--token", link_->token,
       "--pin", link_->pin, "--frames", "60", "--threads", "1", "--bitrate", "800", "--name", "Process phone"});
  ASSERT_TRUE(program);

  auto connected = next_event(30s);
  ASSERT_TRUE(is<link_event::Connected>(connected));
  EXPECT_EQ(std::get<link_event::Connected>(*connected).name, "Process phone");
  size_t frames = 0;
  bool disconnected = false;
  for (auto event = next_event(30s); event; event = next_event(30s)) {
    if (is<link_event::Frame>(event)) ++frames;
    if (is<link_event::Disconnected>(event)) {
      disconnected = true;
      break;
    }
  }
  EXPECT_EQ(program->finish(60s), 0) << program->output();
  EXPECT_TRUE(disconnected);
  EXPECT_EQ(frames, 60u) << program->output();
}

}  // namespace
}  // namespace net
