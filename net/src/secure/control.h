// The control messages exchanged with the phone over the TLS control channel: one compact
// JSON object per line.
//
// `send_control` is called only by the network thread, which owns the order of messages;
// `parse_control` is called by whichever thread holds the session's line reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace net {

class SecureStream;

// The video codec of a session. The enumerator values are the codec bytes of the media
// datagram header.
enum class Codec : uint8_t {
  H264 = 1,
  Hevc = 2,
};

// "h264" or "hevc": the text the control messages carry.
std::string_view codec_json_text(Codec codec);
// "H264" or "Hevc": the form diagnostics print.
std::string_view codec_display_name(Codec codec);

namespace control {

struct PairRequest {
  uint8_t version = 0;
  std::string name;
  bool operator==(const PairRequest&) const = default;
};

struct PairChallenge {
  std::string code;
  bool operator==(const PairChallenge&) const = default;
};

struct PairAccepted {
  std::string host;
  uint16_t port = 0;
  std::string token;
  bool operator==(const PairAccepted&) const = default;
};

struct Hello {
  uint8_t version = 0;
  std::string token;
  std::string name;
  Codec codec = Codec::H264;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  bool operator==(const Hello&) const = default;
};

struct Welcome {
  uint64_t session = 0;
  uint16_t udp_port = 0;
  std::string key;
  std::optional<std::string> name;
  bool operator==(const Welcome&) const = default;
};

struct Ping {
  uint64_t id = 0;
  uint64_t phone_us = 0;
  bool operator==(const Ping&) const = default;
};

struct Pong {
  uint64_t id = 0;
  uint64_t phone_us = 0;
  bool operator==(const Pong&) const = default;
};

struct RequestKeyframe {
  bool operator==(const RequestKeyframe&) const = default;
};

struct Pause {
  bool paused = false;
  bool operator==(const Pause&) const = default;
};

struct Flip {
  bool operator==(const Flip&) const = default;
};

struct Configure {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  bool operator==(const Configure&) const = default;
};

struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

struct Log {
  std::string level;
  std::string message;
  bool operator==(const Log&) const = default;
};

struct Stats {
  uint64_t receive_drops = 0;
  bool operator==(const Stats&) const = default;
};

}  // namespace control

// One control message. The alternatives stand in the order of the message table, so
// `index()` is the message's number.
using Control = std::variant<control::PairRequest, control::PairChallenge, control::PairAccepted, control::Hello,
                             control::Welcome, control::Ping, control::Pong, control::RequestKeyframe, control::Pause,
                             control::Flip, control::Configure, control::Error, control::Log, control::Stats>;

// The "type" text of the message, for example "hello".
std::string_view control_type_text(const Control& message);

// The message's exact line: compact JSON followed by one line feed.
std::string control_line(const Control& message);

// Writes the message's line on the stream, all of it. Errors of the stream pass unchanged;
// a write that takes nothing fails with "failed to write whole buffer".
[[nodiscard]] base::Result<void> send_control(SecureStream& stream, const Control& message);

// Turns one received line (line feed included) into a message, or refuses it with a
// one-line description of the first fault found.
[[nodiscard]] base::Result<Control> parse_control(std::string_view line);

}  // namespace net
