// The test phone: pairs with the desktop from its pairing address, streams a moving test
// picture as encrypted media datagrams, keeps the control channel alive with pings, and
// answers the desktop's commands.
//
// `run` blocks on the calling thread until a limit is reached, `stop` is called, or the
// connection fails. `stop`, `send_log`, `set_paused`, `stats` and `wait_for_welcome` may be
// called from any thread while `run` works; the object must outlive `run`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "net/src/phone/control_client.h"
#include "net/src/phone/pairing.h"
#include "net/src/secure/control.h"

namespace phone_sim {

struct PhoneSimOptions {
  PairingInfo pairing;
  std::string name = "Tovra test phone";
  net::Codec codec = net::Codec::H264;
  uint32_t width = 1280;
  uint32_t height = 720;
  uint32_t fps = 30;
  uint32_t bitrate = 0;            // bits per second; 0 picks one for the mode
  uint32_t keyframe_interval = 0;  // frames; 0 means two seconds' worth
  int encoder_threads = 2;
  uint32_t first_frame_id = 0;

  uint64_t max_frames = 0;                  // stop after this many frames sent; 0: no limit
  std::optional<Millis> max_duration;       // stop this long after `Welcome`
  Millis ping_interval{1000};               // 0: never ping (the desktop then gives up after ~9 s)
  uint32_t drop_every = 0;                  // leave out every n-th datagram; 0: none
  bool reorder = false;                     // send each frame's fragments last to first
  std::optional<uint64_t> pause_at_frame;   // send `Pause` true after this many frames
  Millis pause_for{1000};                   // then `Pause` false after this long
  std::vector<net::control::Log> logs;      // sent right after `Welcome`
  TlsVersions tls = TlsVersions::Tls13Only;
  Millis connect_timeout{5000};
  // Called on the streaming thread right after a frame's last datagram was handed to the
  // socket; benchmarks time the path to the desktop from here.
  std::function<void(uint32_t frame_id)> on_frame_sent;
};

struct PhoneStats {
  uint64_t frames_sent = 0;
  uint64_t keyframes_sent = 0;
  uint64_t datagrams_sent = 0;
  uint64_t datagrams_dropped = 0;   // left out on purpose (`drop_every`)
  uint64_t bytes_sent = 0;          // datagram bytes handed to the socket
  uint64_t send_errors = 0;
  uint64_t frames_too_large = 0;    // encoded frames over the 4 MiB limit, not sent
  uint64_t keyframe_requests = 0;   // `RequestKeyframe` received
  uint64_t pings_sent = 0;
  uint64_t pongs_received = 0;
  uint64_t pings_answered = 0;      // `Ping` from the desktop answered with `Pong`
  uint64_t pauses_received = 0;
  uint64_t flips_received = 0;
  uint64_t configures_received = 0;
  uint64_t stats_received = 0;
  uint64_t last_receive_drops = 0;  // from the desktop's last `Stats`
  uint64_t last_rtt_us = 0;         // round trip of the last answered ping

  std::string to_json() const;
  bool operator==(const PhoneStats&) const = default;
};

class PhoneSim {
 public:
  explicit PhoneSim(PhoneSimOptions options);
  PhoneSim(const PhoneSim&) = delete;
  PhoneSim& operator=(const PhoneSim&) = delete;

  // Pairs and streams. Succeeds when a limit is reached or `stop` was called; fails when
  // pairing fails or the desktop ends the connection.
  [[nodiscard]] base::Result<void> run();

  void stop();
  // Queue a `Log` line or a `Pause` for the control channel; `set_paused(true)` also stops
  // the stream until `set_paused(false)`.
  void send_log(std::string level, std::string message);
  void set_paused(bool paused);

  PhoneStats stats() const;
  // The desktop's `Welcome` once paired, waiting at most `timeout` for it; none when pairing
  // has not happened by then or failed.
  std::optional<net::control::Welcome> wait_for_welcome(Millis timeout) const;

 private:
  class Session;

  const PhoneSimOptions options_;
  std::atomic<bool> stop_requested_{false};

  mutable base::Mutex mutex_;
  mutable base::CondVar welcome_changed_;
  PhoneStats stats_ GUARDED_BY(mutex_);
  std::optional<net::control::Welcome> welcome_ GUARDED_BY(mutex_);
  bool finished_ GUARDED_BY(mutex_) = false;
  std::deque<net::Control> outgoing_ GUARDED_BY(mutex_);
};

}  // namespace phone_sim
