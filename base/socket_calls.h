#pragma once

// What base's socket files share: the system's socket headers and the few pieces that differ
// between POSIX sockets and Winsock. Only socket_calls.cpp, socket_posix.cpp and socket_win.cpp
// include it.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <chrono>

#include "base/socket.h"

namespace base::socket_calls {

#ifdef _WIN32
using SocketLength = int;
#else
using SocketLength = socklen_t;
#endif

template <typename T>
SocketResult<T> failed() {
  return tl::unexpected(SocketError::last());
}

int family_of(SocketAddress::Family family);
SocketLength to_system(const SocketAddress& address, sockaddr_storage& out);
SocketAddress from_system(const sockaddr_storage& in);

SocketResult<void> set_int_option(SocketHandle socket, int level, int name, int value);

// Each system's own.
SocketResult<void> set_time_option(SocketHandle socket, int name, std::chrono::microseconds timeout);
// Takes a connection off the listener as a blocking socket that child processes do not inherit.
SocketResult<Socket> accept_system(SocketHandle listener, sockaddr* peer, SocketLength* length);

}  // namespace base::socket_calls
