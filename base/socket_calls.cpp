// The socket calls that POSIX sockets and Winsock take alike; socket_posix.cpp and
// socket_win.cpp hold the rest.
#include "base/socket_calls.h"

#include <cstring>

namespace base {
namespace socket_calls {

// Every family other than V6, None included, maps to AF_INET.
int family_of(SocketAddress::Family family) { return family == SocketAddress::Family::V6 ? AF_INET6 : AF_INET; }

SocketLength to_system(const SocketAddress& address, sockaddr_storage& out) {
  // Zeroing the whole storage first leaves the fields not set here at zero, such as the IPv6 flow
  // info and scope id.
  out = {};
  if (address.family == SocketAddress::Family::V6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
    v6.sin6_family = AF_INET6;
    // Only the port is converted to network order; the address bytes are already in network order
    // and are copied as they are.
    v6.sin6_port = htons(address.port);
    std::memcpy(&v6.sin6_addr, address.bytes.data(), 16);
    // The returned length is that of the structure filled, not of sockaddr_storage, and is what
    // bind, connect and sendto are given.
    return sizeof v6;
  }
  // Any family other than V6, None included, is written as IPv4 from the first four bytes.
  auto& v4 = reinterpret_cast<sockaddr_in&>(out);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(address.port);
  std::memcpy(&v4.sin_addr, address.bytes.data(), 4);
  return sizeof v4;
}

SocketAddress from_system(const sockaddr_storage& in) {
  SocketAddress out;
  // A family that is neither IPv4 nor IPv6 leaves the default: family None, zero bytes and port 0.
  if (in.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(in);
    out.family = SocketAddress::Family::V4;
    std::memcpy(out.bytes.data(), &v4.sin_addr, 4);
    out.port = ntohs(v4.sin_port);
  } else if (in.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(in);
    out.family = SocketAddress::Family::V6;
    std::memcpy(out.bytes.data(), &v6.sin6_addr, 16);
    out.port = ntohs(v6.sin6_port);
  }
  return out;
}

// Winsock takes the option's value as char*, POSIX as void*: char* suits both.
SocketResult<void> set_int_option(SocketHandle socket, int level, int name, int value) {
  // failed() reads the thread's error straight after the call, before anything else can change it.
  if (::setsockopt(socket, level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    return failed<void>();
  }
  return {};
}

}  // namespace socket_calls

using namespace socket_calls;

SocketResult<void> bind_socket(SocketHandle socket, const SocketAddress& address) {
  sockaddr_storage system{};
  const SocketLength length = to_system(address, system);
  // The cast is allowed because the storage is large enough for either family and its family field
  // says which.
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&system), length) != 0) return failed<void>();
  return {};
}

SocketResult<void> listen_on(SocketHandle socket, int backlog) {
  if (::listen(socket, backlog) != 0) return failed<void>();
  return {};
}

SocketResult<void> connect_socket(SocketHandle socket, const SocketAddress& address) {
  sockaddr_storage system{};
  const SocketLength length = to_system(address, system);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&system), length) != 0) return failed<void>();
  return {};
}

SocketResult<AcceptedSocket> accept_connection(SocketHandle listener) {
  sockaddr_storage peer{};
  SocketLength length = sizeof peer;
  // The length goes in as the size of the storage and comes back as the size the system wrote for
  // the peer.
  auto socket = accept_system(listener, reinterpret_cast<sockaddr*>(&peer), &length);
  if (!socket) return tl::unexpected(socket.error());
  // The peer is read back from the storage that accept filled.
  return AcceptedSocket{std::move(*socket), from_system(peer)};
}

SocketResult<SocketAddress> local_address(SocketHandle socket) {
  sockaddr_storage local{};
  SocketLength length = sizeof local;
  // For a socket bound to port 0 this gives the port the system chose, which the tests connect to.
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return failed<SocketAddress>();
  return from_system(local);
}

SocketResult<void> socket_error(SocketHandle socket) {
  int code = 0;
  SocketLength length = sizeof code;
  // A failure of getsockopt itself is reported with the thread's last error; a pending code is
  // wrapped as it is, and reading it clears it.
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &length) != 0) return failed<void>();
  if (code != 0) return tl::unexpected(SocketError(code));
  return {};
}

SocketResult<void> set_no_delay(SocketHandle socket, bool on) {
  // TCP_NODELAY turns off Nagle's algorithm, so small writes go out without waiting to be merged.
  return set_int_option(socket, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

SocketResult<void> set_receive_timeout(SocketHandle socket, std::chrono::microseconds timeout) {
  // Each system's set_time_option converts the microseconds to the form its setsockopt takes.
  return set_time_option(socket, SO_RCVTIMEO, timeout);
}

SocketResult<void> set_send_timeout(SocketHandle socket, std::chrono::microseconds timeout) {
  return set_time_option(socket, SO_SNDTIMEO, timeout);
}

}  // namespace base
