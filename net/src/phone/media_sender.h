// The phone's media socket: seals encoded frames into media datagrams under the session key
// and sends them to the desktop's media port.
//
// One thread uses a sender at a time.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "net/src/secure/control.h"
#include "net/src/secure/media.h"

namespace phone_sim {

struct MediaSession {
  std::array<uint8_t, net::kMediaKeySize> key{};
  uint64_t session = 0;
  net::Codec codec = net::Codec::H264;
};

// The session's key and id from the desktop's `Welcome`; refuses a key that is not 64
// hexadecimal digits.
[[nodiscard]] base::Result<MediaSession> media_session_from(const net::control::Welcome& welcome, net::Codec codec);

class MediaSender {
 public:
  // A UDP socket bound to `local`'s address (any port) and connected to `peer`'s address at
  // `udp_port`: the desktop takes media only from the address of the control connection.
  // A test that plays a stranger passes another local address (127.0.0.2).
  [[nodiscard]] static base::Result<std::unique_ptr<MediaSender>> create(const sockaddr_storage& local,
                                                                         const sockaddr_storage& peer,
                                                                         uint16_t udp_port, const MediaSession& session);

  // The frame's datagrams, in fragment order.
  [[nodiscard]] base::Result<std::vector<std::vector<uint8_t>>> seal(uint32_t frame_id, uint64_t timestamp_us,
                                                                     bool keyframe, std::span<const uint8_t> frame) const;

  // Sends one datagram as it is.
  [[nodiscard]] base::Result<void> send(std::span<const uint8_t> datagram) const;

 private:
  MediaSender(base::UniqueFd socket, const MediaSession& session) : socket_(std::move(socket)), session_(session) {}

  base::UniqueFd socket_;
  MediaSession session_;
};

}  // namespace phone_sim
