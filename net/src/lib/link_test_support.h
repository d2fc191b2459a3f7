// Test helpers for the phone link: a link started on loopback with a recording responder and,
// when asked, a manual clock; and a scripted phone that speaks the control channel through
// the test phone's client and sends media datagrams of synthetic frames.
//
// A fixture and its phones are used by the test's thread only.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/channel.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/testing/temp_folder.h"
#include "net/src/lib/link.h"
#include "net/src/lib/start_link.h"
#include "net/src/phone/control_client.h"
#include "net/src/phone/media_sender.h"
#include "platform/dnssd/recording_responder.h"

namespace net::testing {

using Millis = std::chrono::milliseconds;

using base::testing::TempFolder;

enum class ClockKind { Steady, Manual };

// A scripted phone: the control channel through the test phone's client, and media datagrams
// of synthetic frames sealed with the session's key.
class ScriptedPhone {
 public:
  // Connects to the link on 127.0.0.1 and checks its pin.
  static base::Result<std::unique_ptr<ScriptedPhone>> connect(
      const Link& link, phone_sim::TlsVersions versions = phone_sim::TlsVersions::Tls13Only);

  // A Hello the link accepts: its token, 1280x720 at 30, H.264.
  static control::Hello good_hello(const Link& link);

  phone_sim::ControlClient& control() { return *client_; }

  // Sends `hello` and waits for the `Welcome`, whose raw line is kept; then prepares the media
  // sender, which sends from the control connection's own address.
  base::Result<control::Welcome> pair(const control::Hello& hello);
  const std::string& welcome_line() const { return welcome_line_; }

  // A media sender for this session bound to another local address (127.0.0.2 for example).
  base::Result<std::unique_ptr<phone_sim::MediaSender>> sender_from(const in_addr& address) const;

  // Sends every fragment of a synthetic frame of `size` bytes but those in `skip`.
  base::Result<void> send_frame(uint32_t frame_id, bool keyframe, size_t size = 3000,
                                const std::set<uint16_t>& skip = {});
  base::Result<void> send_frame_with(const phone_sim::MediaSender& sender, uint32_t frame_id, bool keyframe,
                                     size_t size = 3000);

  // The next message of type T, keeping the others in `seen`; none on time-out or failure.
  template <typename T>
  std::optional<T> next(Millis timeout = Millis{10000}) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
      if (left <= Millis{0}) return std::nullopt;
      auto message = client_->receive(left);
      if (!message || !*message) return std::nullopt;
      seen.push_back(**message);
      if (auto* wanted = std::get_if<T>(&**message)) return *wanted;
    }
  }

  // True when the desktop ends the connection within the time-out; lines before that are
  // read and kept in `seen`.
  bool closed_within(Millis timeout);

  // Reads whatever arrives for `duration`; what came is appended to `seen` and returned.
  std::vector<Control> collect(Millis duration);

  // Every message read so far, in order.
  std::vector<Control> seen;

 private:
  ScriptedPhone() = default;

  std::unique_ptr<phone_sim::ControlClient> client_;
  phone_sim::MediaSession media_;
  uint16_t udp_port_ = 0;
  std::unique_ptr<phone_sim::MediaSender> sender_;
  std::string welcome_line_;
};

// A link started on 127.0.0.1 with a fresh LOCALAPPDATA and a recording responder; the end of
// its threads is awaited when the test ends.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the link; `clock` chooses the network thread's clock.
  void start(ClockKind clock = ClockKind::Steady, base::Duration setup_timeout = kConnectionSetupTimeout);
  // Drops the link and waits (up to 10 s) for the network thread and every control reader
  // thread to end, so that none still holds a connection or a port.
  bool stop_and_wait();

  // The next event, or none when no event came within the time-out.
  std::optional<LinkEvent> next_event(Millis timeout = Millis{10000});
  // Events for `duration`.
  std::vector<LinkEvent> events_for(Millis duration);
  // A phone that has paired; the test's Connected is taken from the events.
  std::unique_ptr<ScriptedPhone> paired_phone(const control::Hello* hello = nullptr);

  // Advances the manual clock.
  void advance(base::Duration by) { clock_->advance(by); }

  std::unique_ptr<TempFolder> app_data_;
  std::unique_ptr<base::ScopedEnvVar> app_data_env_;
  std::shared_ptr<base::ManualClock> clock_;
  std::shared_ptr<dnssd::RecordingResponder::Journal> journal_ = std::make_shared<dnssd::RecordingResponder::Journal>();
  std::optional<Link> link_;
};

// Binds a listening TCP socket and a UDP socket to `tcp_port` and `udp_port` on all
// interfaces; true when both ports are free.
bool ports_free(uint16_t tcp_port, uint16_t udp_port);

// The text of an `Error` event, or none for any other event.
std::optional<std::string> error_text(const std::optional<LinkEvent>& event);

}  // namespace net::testing
