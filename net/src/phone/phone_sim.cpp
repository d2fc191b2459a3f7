/*
 * Runs a simulated phone. PhoneSim::run builds a Session on the calling thread, which connects and
 * pairs through the control client and sets up the media sender and encoder. The Session then
 * publishes the desktop's Welcome, sends the configured log lines and loops in stream(). That loop
 * sends encoded test frames as datagrams, sends pings and queued control messages, and handles the
 * desktop's commands. Other threads reach the running Session only through PhoneSim: the atomic
 * stop flag, and the outgoing queue, stats, Welcome and finished flag guarded by mutex_. The
 * Session holds references to its owner and the owner's options, so the PhoneSim must outlive run.
 */
#include "net/src/phone/phone_sim.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/diag.h"
#include "net/src/phone/encoder.h"
#include "net/src/phone/media_sender.h"
#include "net/src/phone/test_picture.h"
#include "net/src/secure/media.h"

namespace phone_sim {

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Longest wait for control lines between two looks at the stop flag and the queues.
constexpr Millis kPollSlice{20};

// Clamps a negative difference to 0 so the unsigned result cannot wrap.
uint64_t micros_between(TimePoint from, TimePoint to) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
  return us < 0 ? 0 : static_cast<uint64_t>(us);
}

}  // namespace

// ordered_json keeps the insertion order below, giving one key for each of the 17 counters; the
// dump is indented by two spaces.
std::string PhoneStats::to_json() const {
  nlohmann::ordered_json j;
  j["frames_sent"] = frames_sent;
  j["keyframes_sent"] = keyframes_sent;
  j["datagrams_sent"] = datagrams_sent;
  j["datagrams_dropped"] = datagrams_dropped;
  j["bytes_sent"] = bytes_sent;
  j["send_errors"] = send_errors;
  j["frames_too_large"] = frames_too_large;
  j["keyframe_requests"] = keyframe_requests;
  j["pings_sent"] = pings_sent;
  j["pongs_received"] = pongs_received;
  j["pings_answered"] = pings_answered;
  j["pauses_received"] = pauses_received;
  j["flips_received"] = flips_received;
  j["configures_received"] = configures_received;
  j["stats_received"] = stats_received;
  j["last_receive_drops"] = last_receive_drops;
  j["last_rtt_us"] = last_rtt_us;
  return j.dump(2);
}

// One paired connection: everything `run` builds and uses on its own thread.
class PhoneSim::Session {
 public:
  explicit Session(PhoneSim& owner) : owner_(owner), options_(owner.options_) {}

  // If any step fails before the Welcome is published, welcome_ stays empty. PhoneSim::run still
  // sets finished_, so wait_for_welcome then returns nullopt.
  base::Result<void> run() {
    ConnectOptions connect;
    connect.host = options_.pairing.host;
    connect.port = options_.pairing.port;
    connect.pin = options_.pairing.pin;
    connect.versions = options_.tls;
    connect.timeout = options_.connect_timeout;
    net::control::Hello hello;
    hello.version = 1;
    hello.token = options_.pairing.token;
    hello.name = options_.name;
    hello.codec = options_.codec;
    hello.width = options_.width;
    hello.height = options_.height;
    hello.fps = options_.fps;

    PairedSession paired = TRY(connect_and_hello(connect, hello));
    client_ = std::move(paired.client);
    // The media session and UDP port come from the Welcome, so the sender can only be built after
    // pairing.
    MediaSession media = TRY(media_session_from(paired.welcome, options_.codec));
    sender_ = TRY(MediaSender::create(client_->local_address(), client_->peer_address(), paired.welcome.udp_port, media));
    TRY(open_encoder(options_.width, options_.height, options_.fps));
    base::diagf("phone-sim: paired, session {}, media port {}, streaming {} {}x{} at {} fps", paired.welcome.session,
                paired.welcome.udp_port, net::codec_display_name(options_.codec), options_.width, options_.height,
                options_.fps);
    {
      // Published under the lock; waiters are woken after the lock is released.
      base::MutexLock lock(owner_.mutex_);
      owner_.welcome_ = paired.welcome;
    }
    owner_.welcome_changed_.notify_all();

    // Configured log lines go out in order before the first frame is streamed.
    for (const net::control::Log& log : options_.logs) TRY(client_->send(log));
    return stream();
  }

 private:
  // Replaces the encoder for a new mode; on failure the current one stays.
  base::Result<void> open_encoder(uint32_t width, uint32_t height, uint32_t fps) {
    EncoderSettings settings;
    settings.codec = options_.codec;
    settings.width = width;
    settings.height = height;
    settings.fps = fps;
    // Defaults are a bitrate from default_bitrate for the mode and a key frame every two seconds;
    // at 30 fps that is every 60 frames.
    settings.bitrate = options_.bitrate != 0 ? options_.bitrate : default_bitrate(width, height, fps);
    settings.keyframe_interval = options_.keyframe_interval != 0 ? options_.keyframe_interval : 2 * fps;
    settings.threads = options_.encoder_threads;
    // TRY returns before the assignment when create fails, so encoder_, picture_ and frame_period_
    // keep the old mode.
    encoder_ = TRY(VideoEncoder::create(settings));
    picture_ = Picture::blank(width, height);
    // One frame's duration; at 30 fps it is 1/30 s, about 33.3 ms.
    frame_period_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
    force_keyframe_ = true;
    return {};
  }

  base::Result<void> stream() {
    // start_ is the zero point for frame timestamps, ping stamps and max_duration, and it is set
    // only once streaming begins, after the Welcome.
    start_ = Clock::now();
    TimePoint next_frame = start_;
    TimePoint next_ping = start_;
    // TimePoint::max, so the std::min calls below ignore a resume that is not scheduled.
    constexpr TimePoint kNever = TimePoint::max();
    TimePoint resume_at = kNever;
    bool scripted_pause_done = false;

    for (;;) {
      // The stop flag is read only here. A stop therefore takes effect within one loop pass, which
      // waits at most kPollSlice plus whatever step is in progress.
      if (owner_.stop_requested_.load()) return {};
      TimePoint now = Clock::now();
      // frames_sent_ counts encoded frames, including frames whose datagrams were all dropped.
      if (options_.max_frames != 0 && frames_sent_ >= options_.max_frames) return {};
      if (options_.max_duration && now - start_ >= *options_.max_duration) return {};

      TRY(send_queued());
      // Fires once: when the frame count reaches pause_at_frame, the phone pauses itself and
      // schedules the resume pause_for later.
      if (options_.pause_at_frame && !scripted_pause_done && frames_sent_ >= *options_.pause_at_frame) {
        scripted_pause_done = true;
        TRY(pause_locally(true));
        resume_at = now + options_.pause_for;
      }
      if (resume_at != kNever && now >= resume_at) {
        resume_at = kNever;
        TRY(pause_locally(false));
      }
      // Each ping is stamped with microseconds since start_. The desktop echoes that stamp in its
      // Pong, which is used for the round-trip time.
      if (options_.ping_interval.count() > 0 && now >= next_ping) {
        TRY(client_->send(net::control::Ping{next_ping_id_++, micros_between(start_, now)}));
        count([](PhoneStats& s) { ++s.pings_sent; });
        next_ping += options_.ping_interval;
        // After a stall the schedule restarts from now instead of sending a burst. With a 1000 ms
        // interval and the loop 3500 ms late, next_ping becomes now + 1000.
        if (next_ping < now) next_ping = now + options_.ping_interval;
      }

      bool streaming = !paused_by_desktop_ && !paused_locally_;
      // The receive below waits until the soonest of these: the next frame (only while streaming),
      // the next ping, a scheduled resume, or kPollSlice.
      TimePoint wake = now + kPollSlice;
      if (streaming) wake = std::min(wake, next_frame);
      if (options_.ping_interval.count() > 0) wake = std::min(wake, next_ping);
      wake = std::min(wake, resume_at);
      // Rounded up, so that the loop sleeps rather than spins through the last millisecond.
      auto wait = std::chrono::ceil<Millis>(wake - now);
      // The ceiling turns 0.3 ms into 1 ms. A deadline already past gives zero or less, which is
      // clamped to 0 for a plain poll.
      auto message = TRY(client_->receive(std::max(Millis{0}, wait)));
      if (message) {
        // After a message the loop starts over, so waiting messages are handled before the next
        // frame is sent.
        TRY(handle(*message));
        continue;
      }

      now = Clock::now();
      if (streaming && now >= next_frame) {
        // The timestamp is the scheduled time rather than now, so frame timestamps stay evenly
        // spaced by frame_period_.
        TRY(send_frame(micros_between(start_, next_frame)));
        next_frame += frame_period_;
        // After a stall, carry on from now instead of sending a burst of late frames.
        if (next_frame + frame_period_ < now) next_frame = now;
      }
      // While paused, next_frame keeps up with now, so the first frame after a resume goes out at
      // once with no backlog.
      if (!streaming) next_frame = std::max(next_frame, now);
    }
  }

  // The queue is swapped out under the lock, so other threads can queue again while these are
  // sent; the order is kept.
  base::Result<void> send_queued() {
    std::deque<net::Control> queued;
    {
      base::MutexLock lock(owner_.mutex_);
      queued.swap(owner_.outgoing_);
    }
    for (const net::Control& message : queued) {
      // A queued Pause also changes the local pause state; every other message is sent as is.
      if (auto* pause = std::get_if<net::control::Pause>(&message)) {
        TRY(pause_locally(pause->paused));
      } else {
        TRY(client_->send(message));
      }
    }
    return {};
  }

  // Sends the message first; if the send fails, paused_locally_ is left unchanged. Resuming after
  // a pause forces a key frame, but pausing twice does not.
  base::Result<void> pause_locally(bool paused) {
    TRY(client_->send(net::control::Pause{paused}));
    base::diagf("phone-sim: {} the stream", paused ? "pausing" : "resuming");
    if (paused_locally_ && !paused) force_keyframe_ = true;
    paused_locally_ = paused;
    return {};
  }

  // Only a failed Pong send ends the session. A failed Configure is logged and the current mode
  // kept, and unknown types are logged and ignored.
  base::Result<void> handle(const net::Control& message) {
    using namespace net::control;
    if (std::holds_alternative<RequestKeyframe>(message)) {
      base::diag("phone-sim: desktop asked for a key frame");
      force_keyframe_ = true;
      count([](PhoneStats& s) { ++s.keyframe_requests; });
    } else if (auto* pause = std::get_if<Pause>(&message)) {
      base::diagf("phone-sim: desktop asked to {}", pause->paused ? "pause" : "resume");
      // Same resume rule as for a local pause. The two pause flags are separate, and frames flow
      // only when both are clear.
      if (paused_by_desktop_ && !pause->paused) force_keyframe_ = true;
      paused_by_desktop_ = pause->paused;
      count([](PhoneStats& s) { ++s.pauses_received; });
    } else if (std::holds_alternative<Flip>(message)) {
      base::diag("phone-sim: desktop asked to flip cameras");
      count([](PhoneStats& s) { ++s.flips_received; });
    } else if (auto* configure = std::get_if<Configure>(&message)) {
      base::diagf("phone-sim: desktop asked for {}x{} at {} fps", configure->width, configure->height, configure->fps);
      count([](PhoneStats& s) { ++s.configures_received; });
      if (auto reopened = open_encoder(configure->width, configure->height, configure->fps); !reopened) {
        base::diagf("phone-sim: keeping the current mode: {:#}", reopened.error());
      }
    } else if (auto* ping = std::get_if<Ping>(&message)) {
      // The id and phone timestamp are echoed unchanged so the desktop can match the answer to its
      // ping and time it.
      TRY(client_->send(Pong{ping->id, ping->phone_us}));
      count([](PhoneStats& s) { ++s.pings_answered; });
    } else if (auto* pong = std::get_if<Pong>(&message)) {
      uint64_t now_us = micros_between(start_, Clock::now());
      // phone_us is this side's own ping stamp, so now minus it is the round trip; a stamp ahead
      // of now gives 0.
      uint64_t rtt = now_us >= pong->phone_us ? now_us - pong->phone_us : 0;
      count([rtt](PhoneStats& s) {
        ++s.pongs_received;
        s.last_rtt_us = rtt;
      });
    } else if (auto* stats = std::get_if<Stats>(&message)) {
      // Logs only when the desktop's drop count changes, not on every Stats.
      if (stats->receive_drops != last_receive_drops_) {
        base::diagf("phone-sim: desktop reports {} receive drops", stats->receive_drops);
        last_receive_drops_ = stats->receive_drops;
      }
      count([&](PhoneStats& s) {
        ++s.stats_received;
        s.last_receive_drops = stats->receive_drops;
      });
    } else {
      base::diagf("phone-sim: ignoring {} from the desktop", net::control_type_text(message));
    }
    return {};
  }

  base::Result<void> send_frame(uint64_t timestamp_us) {
    // The picture counter advances on every call, before encoding.
    draw_test_picture(picture_, picture_number_++);
    KeyframeChoice choice = force_keyframe_ ? KeyframeChoice::Force : KeyframeChoice::Auto;
    // Cleared before encoding; the oversize branch below may set it again.
    force_keyframe_ = false;
    std::vector<EncodedFrame> frames = TRY(encoder_->encode(picture_, choice));
    // The encoder may return zero or several frames, and each one sent gets its own frame_id_.
    for (const EncodedFrame& frame : frames) {
      if (frame.data.empty()) continue;
      if (frame.data.size() > net::MAX_FRAME_SIZE) {
        base::diagf("phone-sim: encoded frame of {} bytes is over the limit; not sent", frame.data.size());
        // Forces the next frame to be a key frame, so the stream restarts from a key frame rather
        // than from frames that depend on the skipped one.
        force_keyframe_ = true;
        count([](PhoneStats& s) { ++s.frames_too_large; });
        continue;
      }
      std::vector<std::vector<uint8_t>> datagrams = TRY(sender_->seal(frame_id_, timestamp_us, frame.keyframe, frame.data));
      // With reorder on, a frame of three fragments leaves in the order 2, 1, 0.
      if (options_.reorder) std::reverse(datagrams.begin(), datagrams.end());
      uint64_t sent = 0, dropped = 0, bytes = 0, errors = 0;
      for (const std::vector<uint8_t>& datagram : datagrams) {
        ++datagram_number_;
        // datagram_number_ runs across all frames, so drop_every 4 leaves out the 4th, 8th, 12th
        // datagram of the whole stream.
        if (options_.drop_every != 0 && datagram_number_ % options_.drop_every == 0) {
          ++dropped;
          continue;
        }
        if (auto done = sender_->send(datagram); !done) {
          // Only the first send error of the session is logged; later ones are only counted. None
          // of them stops the stream.
          if (errors == 0 && !reported_send_error_) base::diagf("phone-sim: {:#}", done.error());
          reported_send_error_ = true;
          ++errors;
          continue;
        }
        ++sent;
        bytes += datagram.size();
      }
      // Called only when at least one datagram of the frame reached the socket.
      if (options_.on_frame_sent && sent > 0) options_.on_frame_sent(frame_id_);
      // Advances even when every datagram was dropped, and wraps at 2^32 as a uint32_t.
      ++frame_id_;
      ++frames_sent_;
      // All of this frame's counters change under one lock, so stats() never sees half an update.
      count([&](PhoneStats& s) {
        ++s.frames_sent;
        if (frame.keyframe) ++s.keyframes_sent;
        s.datagrams_sent += sent;
        s.datagrams_dropped += dropped;
        s.bytes_sent += bytes;
        s.send_errors += errors;
      });
    }
    return {};
  }

  // Applies a change to the owner's stats_ under its mutex; every counter update from the
  // streaming thread goes through here.
  template <typename F>
  void count(F&& change) {
    base::MutexLock lock(owner_.mutex_);
    change(owner_.stats_);
  }

  PhoneSim& owner_;
  const PhoneSimOptions& options_;
  std::unique_ptr<ControlClient> client_;
  std::unique_ptr<MediaSender> sender_;
  std::unique_ptr<VideoEncoder> encoder_;
  Picture picture_;
  Clock::duration frame_period_{};
  TimePoint start_;
  // Initialized from options_, which is declared above and therefore already bound.
  uint32_t frame_id_ = options_.first_frame_id;
  uint64_t picture_number_ = 0;
  uint64_t frames_sent_ = 0;
  uint64_t datagram_number_ = 0;
  uint64_t next_ping_id_ = 1;
  uint64_t last_receive_drops_ = 0;
  // Starts true so the very first frame is a key frame.
  bool force_keyframe_ = true;
  bool paused_by_desktop_ = false;
  bool paused_locally_ = false;
  bool reported_send_error_ = false;
};

PhoneSim::PhoneSim(PhoneSimOptions options) : options_(std::move(options)) {}

base::Result<void> PhoneSim::run() {
  // The Session lives only for this call; everything it built is released before finished_ is set.
  base::Result<void> result = Session(*this).run();
  {
    base::MutexLock lock(mutex_);
    // Set on success and on failure alike, so wait_for_welcome stops waiting either way.
    finished_ = true;
  }
  welcome_changed_.notify_all();
  return result;
}

// Atomic, so any thread can set it without the mutex; the stream loop checks it on each pass.
void PhoneSim::stop() { stop_requested_.store(true); }

// Only queued here; the streaming thread sends it on its next pass through send_queued.
void PhoneSim::send_log(std::string level, std::string message) {
  base::MutexLock lock(mutex_);
  outgoing_.push_back(net::control::Log{std::move(level), std::move(message)});
}

// The streaming thread handles this through pause_locally, which tells the desktop and stops or
// resumes frames.
void PhoneSim::set_paused(bool paused) {
  base::MutexLock lock(mutex_);
  outgoing_.push_back(net::control::Pause{paused});
}

PhoneStats PhoneSim::stats() const {
  base::MutexLock lock(mutex_);
  return stats_;
}

// Wakes when welcome_ is set, when run has finished, or at the timeout. It returns welcome_ as it
// stands, which is empty if pairing failed or has not completed.
std::optional<net::control::Welcome> PhoneSim::wait_for_welcome(Millis timeout) const {
  base::MutexLock lock(mutex_);
  welcome_changed_.wait_for(lock, timeout,
                            [this]() REQUIRES(mutex_) { return welcome_.has_value() || finished_; });
  return welcome_;
}

}  // namespace phone_sim
