/*
 * The Linux side of the socket layer. Errors are errno values, and each call returns failed()
 * right after the system call fails, so SocketError::last() reads that call's errno. Every socket
 * is created or accepted with SOCK_CLOEXEC, sends pass MSG_NOSIGNAL so a vanished peer gives EPIPE
 * instead of SIGPIPE, and all waits go through poll. The shared calls in socket_calls.cpp come
 * here for set_time_option and accept_system.
 */
#include "base/socket.h"
#include "base/socket_calls.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace base {
namespace socket_calls {

SocketResult<void> set_time_option(SocketHandle socket, int name, std::chrono::microseconds timeout) {
  timeval tv{};
  // Splits the time-out into whole seconds and the remainder: 2'500'000 µs gives 2 s and 500'000
  // µs. Zero stays zero, which the system takes as no time-out.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
  if (::setsockopt(socket, SOL_SOCKET, name, &tv, sizeof tv) != 0) return failed<void>();
  return {};
}

SocketResult<Socket> accept_system(SocketHandle listener, sockaddr* peer, SocketLength* length) {
  // accept4 sets close-on-exec as it creates the descriptor. Linux's accept does not carry the
  // listener's non-blocking flag over and no SOCK_NONBLOCK is passed, so the accepted socket is
  // blocking.
  Socket socket(::accept4(listener, peer, length, SOCK_CLOEXEC));
  // A failed accept4 gives -1, which is kNoSocket, so the Socket tests false and errno is still
  // accept4's.
  if (!socket) return failed<Socket>();
  return socket;
}

}  // namespace socket_calls

using namespace socket_calls;

SocketError SocketError::last() { return SocketError(errno); }

SocketError SocketError::of(SocketCondition condition) {
  switch (condition) {
    // Each condition maps to the errno code that its predicate below tests for.
    case SocketCondition::WouldBlock: return SocketError(EAGAIN);
    case SocketCondition::TimedOut: return SocketError(ETIMEDOUT);
    case SocketCondition::AddressInUse: return SocketError(EADDRINUSE);
  }
  // Reached only for a value outside the enum.
  return SocketError(EINVAL);
}

std::string SocketError::text() const { return std::strerror(code_); }

// EINPROGRESS is included so that a non-blocking connect still under way reads as would_block.
bool SocketError::would_block() const { return code_ == EAGAIN || code_ == EWOULDBLOCK || code_ == EINPROGRESS; }
bool SocketError::interrupted() const { return code_ == EINTR; }
bool SocketError::timed_out() const { return code_ == ETIMEDOUT; }
bool SocketError::message_too_large() const { return code_ == EMSGSIZE; }
bool SocketError::address_in_use() const { return code_ == EADDRINUSE; }

bool SocketError::connection_failed_before_accept() const {
  // What Linux's accept reports for a connection that failed before it was taken.
  switch (code_) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    // Any other code is not taken as a failure of that connection alone.
    default:
      return false;
  }
}

void Socket::reset(SocketHandle handle) {
  // close's own result is ignored; kNoSocket means there is nothing to close.
  if (handle_ != kNoSocket) ::close(handle_);
  handle_ = handle;
}

SocketResult<Socket> open_socket(SocketType type, Blocking blocking, SocketAddress::Family family) {
  int kind = type == SocketType::Stream ? SOCK_STREAM : SOCK_DGRAM;
  // Setting the flags in the type applies them at creation, with no moment before an fcntl in
  // which a started program could inherit the socket.
  kind |= SOCK_CLOEXEC;
  if (blocking == Blocking::No) kind |= SOCK_NONBLOCK;
  // Protocol 0 picks the family's default: TCP for a stream and UDP for a datagram socket.
  Socket socket(::socket(family_of(family), kind, 0));
  if (!socket) return failed<Socket>();
  return socket;
}

SocketResult<size_t> send_bytes(SocketHandle socket, std::span<const uint8_t> bytes) {
  const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (sent < 0) return failed<size_t>();
  return static_cast<size_t>(sent);
}

SocketResult<size_t> receive_bytes(SocketHandle socket, std::span<uint8_t> buffer, bool peek) {
  // recv's 0 at the end of the peer's stream is passed through as 0, not as an error.
  const ssize_t got = ::recv(socket, buffer.data(), buffer.size(), peek ? MSG_PEEK : 0);
  if (got < 0) return failed<size_t>();
  return static_cast<size_t>(got);
}

SocketResult<size_t> send_datagram(SocketHandle socket, std::span<const uint8_t> datagram, const SocketAddress& to) {
  sockaddr_storage system{};
  const socklen_t length = to_system(to, system);
  // MSG_NOSIGNAL here too, so a send on a connected datagram socket cannot raise a signal.
  const ssize_t sent = ::sendto(socket, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&system), length);
  if (sent < 0) return failed<size_t>();
  return static_cast<size_t>(sent);
}

SocketResult<ReceivedDatagram> receive_datagram(SocketHandle socket, std::span<uint8_t> buffer) {
  sockaddr_storage from{};
  socklen_t length = sizeof from;
  // Without MSG_TRUNC, Linux returns at most the buffer's size for a longer datagram and drops the
  // rest.
  const ssize_t got =
      ::recvfrom(socket, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
  if (got < 0) return failed<ReceivedDatagram>();
  return ReceivedDatagram{static_cast<size_t>(got), from_system(from)};
}

SocketResult<void> shutdown_socket(SocketHandle socket, ShutdownDirection direction) {
  const int how =
      direction == ShutdownDirection::Receive ? SHUT_RD : direction == ShutdownDirection::Send ? SHUT_WR : SHUT_RDWR;
  if (::shutdown(socket, how) != 0) return failed<void>();
  return {};
}

SocketResult<void> set_blocking(SocketHandle socket, Blocking blocking) {
  // Only O_NONBLOCK is changed; the other status flags are written back as they were read.
  int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0) return failed<void>();
  flags = blocking == Blocking::Yes ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  if (::fcntl(socket, F_SETFL, flags) != 0) return failed<void>();
  return {};
}

SocketResult<void> set_reuse_address(SocketHandle socket) { return set_int_option(socket, SOL_SOCKET, SO_REUSEADDR, 1); }

SocketResult<void> set_receive_buffer(SocketHandle socket, int bytes) {
  // Only a failure of the first set is returned; nothing after it can fail the call.
  if (auto set = set_int_option(socket, SOL_SOCKET, SO_RCVBUF, bytes); !set) return set;
  // Linux caps the buffer at net.core.rmem_max without a word; where allowed the cap is lifted.
  int granted = 0;
  socklen_t length = sizeof granted;
  // Linux reports SO_RCVBUF doubled, so the read value falls below the request only when a cap cut
  // it. A request of 1,048,576 under a cap of 200,000 reads 400,000, and the forced set is tried.
  if (::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0 && granted < bytes) {
    // SO_RCVBUFFORCE needs CAP_NET_ADMIN and ignores the cap; its result is dropped.
    if (!set_int_option(socket, SOL_SOCKET, SO_RCVBUFFORCE, bytes)) {
      // Not privileged: the smaller buffer stays.
    }
  }
  return {};
}

SocketResult<bool> wait_socket(SocketHandle socket, WaitFor what, std::chrono::milliseconds timeout) {
  // poll also reports a hang-up or an error without being asked, and that counts as ready, so an
  // ended or failed socket ends the wait.
  pollfd waiting{socket, static_cast<short>(what == WaitFor::Read ? POLLIN : POLLOUT), 0};
  const int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
  if (ready < 0) return failed<bool>();
  // poll gives 0 on time-out; a signal comes back as a failure whose interrupted() is true.
  return ready > 0;
}

SocketResult<bool> wait_any_readable(std::span<const SocketHandle> sockets, std::chrono::milliseconds timeout) {
  std::vector<pollfd> waiting;
  waiting.reserve(sockets.size());
  // poll leaves out a negative descriptor itself.
  for (const SocketHandle socket : sockets) waiting.push_back({socket, POLLIN, 0});
  // Every negative time-out becomes -1, which makes poll wait for ever: -5 ms waits for ever too.
  const int limit = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
  // With no sockets, poll only waits out the time-out and the result is false.
  const int ready = ::poll(waiting.data(), waiting.size(), limit);
  if (ready < 0) return failed<bool>();
  return ready > 0;
}

SocketResult<SocketPair> open_socket_pair() {
  int ends[2] = {-1, -1};
  // A Unix-domain pair: closing one end gives the other its end of stream, which ends a poll on
  // it.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return failed<SocketPair>();
  return SocketPair{Socket(ends[0]), Socket(ends[1])};
}

bool peer_closed(SocketHandle socket) {
  // The peer's FIN or reset marks the socket at once; receives may not have got there yet.
  pollfd state{socket, POLLRDHUP, 0};
  // A zero time-out only reads the state, and a failed poll counts as not closed. POLLRDHUP marks
  // the peer's shutdown of its sending side, and POLLHUP, reported even unasked, marks both
  // directions down, as after a reset; either one counts.
  return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLRDHUP | POLLHUP)) != 0;
}

}  // namespace base
