/*
 * Builds the phone's media path. media_session_from turns a desktop Welcome into the key, session
 * id and codec, and create opens a UDP socket connected to the desktop's media port. seal wraps
 * one frame into encrypted datagrams through net::seal_frame, and send writes one datagram.
 * Sealing and sending are separate steps, so a datagram can be sent whether or not seal made it.
 */
#include "net/src/phone/media_sender.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/hex.h"
#include "net/src/secure/media_sealing.h"

namespace phone_sim {

base::Result<MediaSession> media_session_from(const net::control::Welcome& welcome, net::Codec codec) {
  // A malformed hex string and a key of the wrong length get the same error.
  auto key = base::from_hex(welcome.key);
  if (!key || key->size() != net::kMediaKeySize) return base::fail("the desktop sent an invalid media key");
  MediaSession session;
  std::copy(key->begin(), key->end(), session.key.begin());
  session.session = welcome.session;
  session.codec = codec;
  return session;
}

base::Result<std::unique_ptr<MediaSender>> MediaSender::create(const sockaddr_storage& local,
                                                               const sockaddr_storage& peer, uint16_t udp_port,
                                                               const MediaSession& session) {
  if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return base::fail("unknown desktop address family");
  base::UniqueFd fd(::socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::fail(base::Error(std::strerror(errno)).context("media socket"));

  // Port 0 on the local side lets the kernel pick a source port, and the peer's own port is
  // replaced by udp_port.
  sockaddr_storage from = local;
  sockaddr_storage to = peer;
  socklen_t length = 0;
  if (peer.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(from).sin_port = 0;
    reinterpret_cast<sockaddr_in&>(to).sin_port = htons(udp_port);
    length = sizeof(sockaddr_in);
  } else {
    reinterpret_cast<sockaddr_in6&>(from).sin6_port = 0;
    reinterpret_cast<sockaddr_in6&>(to).sin6_port = htons(udp_port);
    length = sizeof(sockaddr_in6);
  }
  // A local address of another family is not bound, which leaves the kernel to choose the source
  // address.
  if (from.ss_family == peer.ss_family && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), length) != 0) {
    return base::fail(base::Error(std::strerror(errno)).context("bind media socket"));
  }
  // Connecting fixes the destination, so send needs no address.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), length) != 0) {
    return base::fail(base::Error(std::strerror(errno)).context("connect media socket"));
  }
  return std::unique_ptr<MediaSender>(new MediaSender(std::move(fd), session));
}

base::Result<std::vector<std::vector<uint8_t>>> MediaSender::seal(uint32_t frame_id, uint64_t timestamp_us,
                                                                  bool keyframe,
                                                                  std::span<const uint8_t> frame) const {
  net::MediaHeader header;
  // The header takes the session id and the codec flag from the session, and everything else from
  // the caller.
  header.session = session_.session;
  header.frame_id = frame_id;
  header.timestamp_us = timestamp_us;
  header.keyframe = keyframe;
  header.hevc = session_.codec == net::Codec::Hevc;
  return net::seal_frame(session_.key, header, frame);
}

base::Result<void> MediaSender::send(std::span<const uint8_t> datagram) const {
  for (;;) {
    // MSG_NOSIGNAL keeps a failing send from raising SIGPIPE; on a datagram socket, a nonnegative
    // result means the whole datagram went out.
    ssize_t sent = ::send(socket_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
    if (sent >= 0) return {};
    // A send interrupted by a signal is retried.
    if (errno == EINTR) continue;
    return base::fail(base::Error(std::strerror(errno)).context("send media datagram"));
  }
}

}  // namespace phone_sim
