/*
 * Implements the socket calls on Winsock. Each function wraps one or a few Winsock calls and turns
 * a SOCKET_ERROR result or an invalid handle into an error built through failed<T>(). Winsock is
 * started lazily by open_socket; accept_system works on a listener that already exists.
 * SocketError keeps the raw Winsock code and answers the portable questions (would block, timed
 * out, address in use) by comparing it with Winsock codes. The loopback socket pair and the
 * readiness waits are built on top of these wrappers and WSAPoll.
 */
#include "base/socket.h"
#include "base/socket_calls.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <vector>

#include "base/error.h"
#include "base/utf16.h"

namespace base {
namespace {

// Winsock is started once, on the first socket, and never stopped: sockets may live until the
// process ends.
bool start_winsock() {
  // The lambda runs once under C++ static initialisation, which is thread-safe, so concurrent
  // first sockets start Winsock only once. A failed start is remembered, and every later call sees
  // false too.
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Winsock takes lengths as int, so a size above 0x7FFFFFFF (2^31-1) is cut down to it. A 3 GiB
// span is handed over as 2147483647 bytes, and the returned count shows how much was actually
// moved.
int clamp_length(size_t size) { return static_cast<int>(std::min<size_t>(size, 0x7FFFFFFF)); }

}  // namespace

namespace socket_calls {

// Winsock's time-outs are milliseconds in a DWORD; 0 waits for ever, so a shorter positive
// time-out is one millisecond.
SocketResult<void> set_time_option(SocketHandle socket, int name, std::chrono::microseconds timeout) {
  // Rounds up: 1500 µs becomes 2 ms and 1 µs becomes 1 ms, while a zero time-out stays 0.
  DWORD milliseconds = static_cast<DWORD>((timeout.count() + 999) / 1000);
  if (::setsockopt(socket, SOL_SOCKET, name, reinterpret_cast<const char*>(&milliseconds), sizeof milliseconds) != 0) {
    return failed<void>();
  }
  return {};
}

// Fills peer and length as accept does; on entry, length must hold the size of the buffer that
// peer points to.
SocketResult<Socket> accept_system(SocketHandle listener, sockaddr* peer, SocketLength* length) {
  Socket socket(::accept(listener, peer, length));
  if (!socket) return failed<Socket>();
  // An accepted socket takes the listener's properties, its non-blocking mode among them.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket.get()), HANDLE_FLAG_INHERIT, 0);
  // Forcing blocking mode here gives callers a blocking socket whatever mode the listener was in.
  if (auto set = set_blocking(socket.get(), Blocking::Yes); !set) return tl::unexpected(set.error());
  return socket;
}

}  // namespace socket_calls

using namespace socket_calls;

// Reads the thread's last Winsock error, so it must be called right after the failing call, before
// any other Winsock call can overwrite it.
SocketError SocketError::last() { return SocketError(::WSAGetLastError()); }

SocketError SocketError::of(SocketCondition condition) {
  switch (condition) {
    case SocketCondition::WouldBlock: return SocketError(WSAEWOULDBLOCK);
    case SocketCondition::TimedOut: return SocketError(WSAETIMEDOUT);
    case SocketCondition::AddressInUse: return SocketError(WSAEADDRINUSE);
  }
  // A condition not listed above maps to WSAEINVAL.
  return SocketError(WSAEINVAL);
}

std::string SocketError::text() const {
  wchar_t* buffer = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
  // buffer, hence the pointer-to-pointer cast and the LocalFree below. The returned length counts
  // wide characters without the terminator.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code_), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length != 0 && buffer != nullptr) message = from_wide(std::wstring_view(buffer, length));
  if (buffer != nullptr) ::LocalFree(buffer);
  // The code is passed on as an HRESULT made from the Win32 code, together with the system text,
  // which stays empty when the system has no message for the code.
  return platform_call_text(hresult_from_win32(static_cast<uint32_t>(code_)), message);
}

// A receive or send time-out of the socket ends with WSAETIMEDOUT on Windows, where Linux
// answers EAGAIN; both mean "nothing yet".
bool SocketError::would_block() const {
  return code_ == WSAEWOULDBLOCK || code_ == WSAEINPROGRESS || code_ == WSAETIMEDOUT;
}
bool SocketError::interrupted() const { return code_ == WSAEINTR; }
bool SocketError::timed_out() const { return code_ == WSAETIMEDOUT; }
bool SocketError::message_too_large() const { return code_ == WSAEMSGSIZE; }
// WSAEACCES is counted as an address in use too, alongside WSAEADDRINUSE.
bool SocketError::address_in_use() const { return code_ == WSAEADDRINUSE || code_ == WSAEACCES; }

// True only for the listed codes, each about a connection that was reset, aborted or could not be
// reached; every other code, WSAEWOULDBLOCK included, gives false.
bool SocketError::connection_failed_before_accept() const {
  switch (code_) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETDOWN:
    case WSAENOPROTOOPT:
    case WSAEHOSTDOWN:
    case WSAEHOSTUNREACH:
    case WSAEOPNOTSUPP:
    case WSAENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Takes ownership of handle after closing the one held, if any; reset(kNoSocket) just closes the
// current socket.
void Socket::reset(SocketHandle handle) {
  if (handle_ != kNoSocket) ::closesocket(handle_);
  handle_ = handle;
}

SocketResult<Socket> open_socket(SocketType type, Blocking blocking, SocketAddress::Family family) {
  // Cheap after the first call, since start_winsock caches its result.
  if (!start_winsock()) return failed<Socket>();
  const int kind = type == SocketType::Stream ? SOCK_STREAM : SOCK_DGRAM;
  const int protocol = type == SocketType::Stream ? IPPROTO_TCP : IPPROTO_UDP;
  // WSA_FLAG_NO_HANDLE_INHERIT keeps the handle out of child processes. Stream always pairs with
  // TCP and Datagram with UDP.
  Socket socket(::WSASocketW(family_of(family), kind, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!socket) return failed<Socket>();
  if (type == SocketType::Datagram) {
    // Without this an ICMP "port unreachable" for an earlier send fails the next receive.
    BOOL report = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(socket.get(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
  }
  // A new Winsock socket is blocking, so only a non-blocking request needs the ioctl.
  if (blocking == Blocking::No) {
    if (auto set = set_blocking(socket.get(), Blocking::No); !set) return tl::unexpected(set.error());
  }
  return socket;
}

SocketResult<size_t> send_bytes(SocketHandle socket, std::span<const uint8_t> bytes) {
  const int sent = ::send(socket, reinterpret_cast<const char*>(bytes.data()), clamp_length(bytes.size()), 0);
  // A successful send may move fewer bytes than given; the count returned is what was actually
  // sent.
  if (sent == SOCKET_ERROR) return failed<size_t>();
  return static_cast<size_t>(sent);
}

SocketResult<size_t> receive_bytes(SocketHandle socket, std::span<uint8_t> buffer, bool peek) {
  const int got =
      ::recv(socket, reinterpret_cast<char*>(buffer.data()), clamp_length(buffer.size()), peek ? MSG_PEEK : 0);
  if (got == SOCKET_ERROR) return failed<size_t>();
  // Zero on a stream means the peer closed its sending side. With peek the bytes stay queued for
  // the next receive.
  return static_cast<size_t>(got);
}

SocketResult<size_t> send_datagram(SocketHandle socket, std::span<const uint8_t> datagram, const SocketAddress& to) {
  sockaddr_storage system{};
  // to_system fills the storage and returns the length of the address form it used.
  const int length = to_system(to, system);
  const int sent = ::sendto(socket, reinterpret_cast<const char*>(datagram.data()), clamp_length(datagram.size()), 0,
                            reinterpret_cast<const sockaddr*>(&system), length);
  if (sent == SOCKET_ERROR) return failed<size_t>();
  return static_cast<size_t>(sent);
}

SocketResult<ReceivedDatagram> receive_datagram(SocketHandle socket, std::span<uint8_t> buffer) {
  sockaddr_storage from{};
  // length works both ways: it goes in as the storage size and comes back as the size of the
  // sender's address.
  int length = sizeof from;
  const int got = ::recvfrom(socket, reinterpret_cast<char*>(buffer.data()), clamp_length(buffer.size()), 0,
                             reinterpret_cast<sockaddr*>(&from), &length);
  if (got == SOCKET_ERROR) return failed<ReceivedDatagram>();
  return ReceivedDatagram{static_cast<size_t>(got), from_system(from)};
}

SocketResult<void> shutdown_socket(SocketHandle socket, ShutdownDirection direction) {
  // Any direction other than Receive or Send shuts both.
  const int how =
      direction == ShutdownDirection::Receive ? SD_RECEIVE : direction == ShutdownDirection::Send ? SD_SEND : SD_BOTH;
  if (::shutdown(socket, how) != 0) return failed<void>();
  return {};
}

SocketResult<void> set_blocking(SocketHandle socket, Blocking blocking) {
  // FIONBIO takes 1 for non-blocking and 0 for blocking.
  u_long non_blocking = blocking == Blocking::No ? 1 : 0;
  if (::ioctlsocket(socket, FIONBIO, &non_blocking) != 0) return failed<void>();
  return {};
}

// Windows lets a port in TIME_WAIT be bound again without any flag; SO_REUSEADDR there would
// let another program take a port in use. The exclusive flag keeps it to this socket.
SocketResult<void> set_reuse_address(SocketHandle socket) {
  return set_int_option(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
}

SocketResult<void> set_receive_buffer(SocketHandle socket, int bytes) {
  return set_int_option(socket, SOL_SOCKET, SO_RCVBUF, bytes);
}

SocketResult<bool> wait_socket(SocketHandle socket, WaitFor what, std::chrono::milliseconds timeout) {
  WSAPOLLFD waiting{};
  waiting.fd = socket;
  waiting.events = what == WaitFor::Read ? POLLRDNORM : POLLWRNORM;
  // WSAPoll returns the number of ready entries, or 0 when the time-out passes, so true means
  // ready and false means timed out. A negative time-out waits without end.
  const int ready = ::WSAPoll(&waiting, 1, static_cast<INT>(timeout.count()));
  if (ready == SOCKET_ERROR) return failed<bool>();
  return ready > 0;
}

SocketResult<bool> wait_any_readable(std::span<const SocketHandle> sockets, std::chrono::milliseconds timeout) {
  std::vector<WSAPOLLFD> waiting;
  waiting.reserve(sockets.size());
  for (const SocketHandle socket : sockets) {
    // Empty slots are skipped: {kNoSocket, s} polls only s.
    if (socket == kNoSocket) continue;
    WSAPOLLFD entry{};
    entry.fd = socket;
    entry.events = POLLRDNORM;
    waiting.push_back(entry);
  }
  // Any negative time-out becomes -1, WSAPoll's wait without end.
  const INT limit = timeout.count() < 0 ? -1 : static_cast<INT>(timeout.count());
  if (waiting.empty()) {
    // WSAPoll refuses an empty set; nothing can wake this wait but its time.
    ::Sleep(limit < 0 ? INFINITE : static_cast<DWORD>(limit));
    return false;
  }
  const int ready = ::WSAPoll(waiting.data(), static_cast<ULONG>(waiting.size()), limit);
  if (ready == SOCKET_ERROR) return failed<bool>();
  return ready > 0;
}

SocketResult<SocketPair> open_socket_pair() {
  // Port 0 lets the system choose a free loopback port, which is read back through local_address.
  const SocketAddress loopback = SocketAddress::ipv4({127, 0, 0, 1}, 0);
  auto listener = open_socket(SocketType::Stream);
  if (!listener) return tl::unexpected(listener.error());
  if (auto bound = bind_socket(listener->get(), loopback); !bound) return tl::unexpected(bound.error());
  // A backlog of 1 is enough for the single connection. The system queues it, so the blocking
  // connect below completes before accept is called.
  if (auto listening = listen_on(listener->get(), 1); !listening) return tl::unexpected(listening.error());
  auto listening_at = local_address(listener->get());
  if (!listening_at) return tl::unexpected(listening_at.error());
  auto first = open_socket(SocketType::Stream);
  if (!first) return tl::unexpected(first.error());
  if (auto connected = connect_socket(first->get(), *listening_at); !connected) return tl::unexpected(connected.error());
  // The connecting side's own address is what accept must report as the peer.
  auto connected_from = local_address(first->get());
  if (!connected_from) return tl::unexpected(connected_from.error());
  auto accepted = accept_connection(listener->get());
  if (!accepted) return tl::unexpected(accepted.error());
  // Another program on this machine may have connected to the port first: the pair is only
  // the connection made here.
  if (!(accepted->peer == *connected_from)) return tl::unexpected(SocketError(WSAECONNREFUSED));
  // Both sockets come from open_socket with its default arguments; the listener is dropped on
  // return.
  return SocketPair{std::move(*first), std::move(accepted->socket)};
}

bool peer_closed(SocketHandle socket) {
  WSAPOLLFD state{};
  state.fd = socket;
  state.events = POLLRDNORM;
  // A zero time-out makes this an immediate check; no ready entry, or a failed poll, counts as
  // still open.
  if (::WSAPoll(&state, 1, 0) != 1) return false;
  if ((state.revents & (POLLHUP | POLLERR)) != 0) return true;
  if ((state.revents & POLLRDNORM) == 0) return false;
  // Readable: the end of the stream when nothing is left, bytes otherwise.
  char byte = 0;
  const int got = ::recv(socket, &byte, 1, MSG_PEEK);
  // A peek of 0 bytes is an orderly end, and an error other than would-block or time-out is a
  // dropped connection. One byte waiting means the connection is still open; it is only peeked, so
  // it stays for the next read.
  return got == 0 || (got == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK && ::WSAGetLastError() != WSAETIMEDOUT);
}

}  // namespace base
