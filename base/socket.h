// Sockets: one small layer over the system's (POSIX sockets on Linux, Winsock 2 on Windows), so
// that the code above it is written once. IPv4 and IPv6 addresses, TCP and UDP, blocking or
// not, with time-outs. Sockets are never inherited by started programs, and a send to a peer
// that has gone fails with an error instead of raising a signal.
//
// Failures carry the system's own code; the predicates name the conditions that callers tell
// apart, whatever code each system uses for them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace base {

#ifdef _WIN32
using SocketHandle = uintptr_t;  // SOCKET
inline constexpr SocketHandle kNoSocket = ~SocketHandle{0};
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
#endif

// Conditions whose error a caller makes itself, with the system's code and text.
enum class SocketCondition { WouldBlock, TimedOut, AddressInUse };

class SocketError {
 public:
  explicit SocketError(int code) : code_(code) {}
  // The error of the calling thread's last failed socket call.
  static SocketError last();
  static SocketError of(SocketCondition condition);

  int code() const { return code_; }
  // The system's text for the code.
  std::string text() const;

  // Nothing to take or no room now, or a receive or send time-out of the socket expired.
  bool would_block() const;
  bool interrupted() const;
  bool timed_out() const;
  // A datagram larger than the buffer; the buffer holds its start.
  bool message_too_large() const;
  bool address_in_use() const;
  // An accept that failed for the connection alone: it went before it was taken, and the
  // listener may take the next one.
  bool connection_failed_before_accept() const;

  bool operator==(const SocketError&) const = default;

 private:
  int code_;
};

template <typename T>
using SocketResult = tl::expected<T, SocketError>;

using Ipv4Bytes = std::array<uint8_t, 4>;

// An IPv4 or IPv6 address with its port.
struct SocketAddress {
  enum class Family : uint8_t { None, V4, V6 };
  Family family = Family::None;
  std::array<uint8_t, 16> bytes{};  // the first four for IPv4
  uint16_t port = 0;

  static SocketAddress ipv4(const Ipv4Bytes& address, uint16_t port);
  Ipv4Bytes ipv4_bytes() const { return {bytes[0], bytes[1], bytes[2], bytes[3]}; }
  // Same family and host address, whatever the port.
  bool same_host(const SocketAddress& other) const;
  bool operator==(const SocketAddress&) const = default;
};

// An owned socket, closed when the holder goes.
class Socket {
 public:
  Socket() = default;
  explicit Socket(SocketHandle handle) : handle_(handle) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, kNoSocket)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, kNoSocket));
    return *this;
  }
  ~Socket() { reset(); }

  SocketHandle get() const { return handle_; }
  bool valid() const { return handle_ != kNoSocket; }
  explicit operator bool() const { return valid(); }
  SocketHandle release() { return std::exchange(handle_, kNoSocket); }
  void reset(SocketHandle handle = kNoSocket);

 private:
  SocketHandle handle_ = kNoSocket;
};

enum class SocketType { Stream, Datagram };
enum class Blocking { Yes, No };

// A new TCP (stream) or UDP (datagram) socket of the family.
[[nodiscard]] SocketResult<Socket> open_socket(SocketType type, Blocking blocking = Blocking::Yes,
                                               SocketAddress::Family family = SocketAddress::Family::V4);

[[nodiscard]] SocketResult<void> bind_socket(SocketHandle socket, const SocketAddress& address);
[[nodiscard]] SocketResult<void> listen_on(SocketHandle socket, int backlog);
// A non-blocking socket's connect that is under way fails with `would_block()`; wait_socket
// for writing tells when it ended, and socket_error what it gave.
[[nodiscard]] SocketResult<void> connect_socket(SocketHandle socket, const SocketAddress& address);

struct AcceptedSocket {
  Socket socket;  // blocking, whatever the listener is
  SocketAddress peer;
};
[[nodiscard]] SocketResult<AcceptedSocket> accept_connection(SocketHandle listener);

[[nodiscard]] SocketResult<SocketAddress> local_address(SocketHandle socket);
// The error a non-blocking connect ended with, and clears it; none when it succeeded.
[[nodiscard]] SocketResult<void> socket_error(SocketHandle socket);

// Bytes sent, at least one unless `bytes` is empty.
[[nodiscard]] SocketResult<size_t> send_bytes(SocketHandle socket, std::span<const uint8_t> bytes);
// Bytes received; 0 at the end of the peer's stream. `peek` leaves them to the next receive.
[[nodiscard]] SocketResult<size_t> receive_bytes(SocketHandle socket, std::span<uint8_t> buffer, bool peek = false);

[[nodiscard]] SocketResult<size_t> send_datagram(SocketHandle socket, std::span<const uint8_t> datagram,
                                                 const SocketAddress& to);
struct ReceivedDatagram {
  size_t size = 0;
  SocketAddress from;
};
[[nodiscard]] SocketResult<ReceivedDatagram> receive_datagram(SocketHandle socket, std::span<uint8_t> buffer);

enum class ShutdownDirection { Receive, Send, Both };
[[nodiscard]] SocketResult<void> shutdown_socket(SocketHandle socket, ShutdownDirection direction);

[[nodiscard]] SocketResult<void> set_blocking(SocketHandle socket, Blocking blocking);
[[nodiscard]] SocketResult<void> set_no_delay(SocketHandle socket, bool on);
// Lets a restarted server take its port back while connections of the last run linger in
// TIME_WAIT; a port that another program listens on still fails (on Windows the exclusive-
// address flag, which keeps other programs off the port as well).
[[nodiscard]] SocketResult<void> set_reuse_address(SocketHandle socket);
// A zero time-out waits for ever.
[[nodiscard]] SocketResult<void> set_receive_timeout(SocketHandle socket, std::chrono::microseconds timeout);
[[nodiscard]] SocketResult<void> set_send_timeout(SocketHandle socket, std::chrono::microseconds timeout);
// Asks for a receive buffer of `bytes`; where the system caps it below that and the process
// may lift the cap, it is lifted.
[[nodiscard]] SocketResult<void> set_receive_buffer(SocketHandle socket, int bytes);

enum class WaitFor { Read, Write };
// Waits until the socket can be read (or has ended or failed) or written, at most `timeout`
// (none: no wait). True when it is ready.
[[nodiscard]] SocketResult<bool> wait_socket(SocketHandle socket, WaitFor what, std::chrono::milliseconds timeout);

// Waits until one of the sockets can be read (or has ended or failed), at most `timeout`; a
// negative time-out waits for ever. Entries of kNoSocket are left out. True when one is ready.
[[nodiscard]] SocketResult<bool> wait_any_readable(std::span<const SocketHandle> sockets,
                                                   std::chrono::milliseconds timeout);

// Two connected stream sockets, neither inherited. Closing one makes the other readable (its end
// of stream), which ends a wait_any_readable on it: a thread asleep on sockets is woken this
// way. On Windows, whose socket waits take only sockets, a connection over loopback.
struct SocketPair {
  Socket first;
  Socket second;
};
[[nodiscard]] SocketResult<SocketPair> open_socket_pair();

// True once the peer has closed or reset its end of the connection, whether or not a receive
// has reached that end yet. Where the system cannot tell a close behind unread bytes (Windows),
// only a close with nothing left to read counts.
bool peer_closed(SocketHandle socket);

}  // namespace base
