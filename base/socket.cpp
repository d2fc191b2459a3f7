/*
 * SocketAddress helpers that work only on the stored family, bytes and port, without any system
 * call.
 */
#include "base/socket.h"

#include <algorithm>

namespace base {

SocketAddress SocketAddress::ipv4(const Ipv4Bytes& address, uint16_t port) {
  SocketAddress out;
  out.family = Family::V4;
  std::copy(address.begin(), address.end(), out.bytes.begin());
  out.port = port;
  return out;
}

bool SocketAddress::same_host(const SocketAddress& other) const {
  // An address of family None matches nothing, not even another None.
  if (family != other.family || family == Family::None) return false;
  // Only the family's own bytes are compared: for IPv4 the other twelve are ignored.
  const size_t length = family == Family::V4 ? 4 : 16;
  return std::equal(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(length), other.bytes.begin());
}

}  // namespace base
