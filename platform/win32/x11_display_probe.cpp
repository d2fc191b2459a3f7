/*
 * Tells whether the X server behind a display name answers within one deadline. target_of turns
 * the name into a local socket number or a TCP host and number, or refuses it. probe_x11_display
 * fixes a single deadline that every connect, retry and wait below shares. probe_local or
 * probe_tcp then tries the candidate addresses in order through connect_by. The first socket that
 * connects is handed to ask, which sends the set-up request and waits for anything readable. A
 * connect still pending at the deadline means Silent, and running out of addresses means Unknown.
 */
#include "platform/win32/x11_display_probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace win32 {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

// The TCP port is this plus the display number, so numbers above 65535 - 6000 = 59535 are refused
// by target_of.
constexpr uint16_t kFirstTcpPort = 6000;
// A listener whose queue is full refuses a non-blocking local connect at once; it is asked
// again this often until the deadline.
constexpr std::chrono::milliseconds kFullQueueRetry{20};

// Exactly one of the two is meaningful: `host` is only filled for TCP targets, and `local` targets
// use the number alone.
struct Target {
  bool local = false;
  std::string host;
  int number = 0;
};

// The server a display name points at, or none for forms not probed.
std::optional<Target> target_of(std::string_view name) {
  // A protocol prefix is split off only when the slash is not the first character:
  // "tcp/localhost:5" gives protocol "tcp" and name "localhost:5", while a leading slash is a
  // socket path and is refused below.
  std::string_view protocol;
  if (const size_t slash = name.find('/'); slash != std::string_view::npos && !name.starts_with('/')) {
    protocol = name.substr(0, slash);
    name.remove_prefix(slash + 1);
  }
  if (name.starts_with('/')) return std::nullopt;
  // The last colon splits host from number, so any colon left in the host (DECnet "host::0", IPv6
  // "::1:0") makes the name a form not probed.
  const size_t colon = name.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = name.substr(0, colon);
  if (host.find(':') != std::string_view::npos || host.starts_with('[')) return std::nullopt;
  std::string_view rest = name.substr(colon + 1);
  // The screen part is dropped: ":5.0" and ":5" both give number 5.
  rest = rest.substr(0, std::min(rest.find('.'), rest.size()));
  Target target;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), target.number);
  // Rejects ":" (empty number), ":x" (no digits) and trailing junk; a number too large for int
  // fails through `ec`.
  if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size() || target.number < 0) return std::nullopt;
  // Local when the protocol says unix, or when there is no protocol and the host is empty or
  // "unix".
  if (protocol == "unix" || ((host.empty() || host == "unix") && protocol.empty())) {
    target.local = true;
  } else if (protocol.empty() || protocol == "tcp" || protocol == "inet" || protocol == "inet6") {
    if (host.empty() || target.number > 65535 - kFirstTcpPort) return std::nullopt;
    target.host = std::string(host);
  } else {
    return std::nullopt;
  }
  return target;
}

int remaining_ms(Deadline deadline) {
  // Rounding up keeps 0.3 ms left from becoming a zero time-out that would return before the
  // deadline; anything past the deadline is clamped to 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// Waits for `events` on `fd` until the deadline: the events seen, 0 on time-out.
short wait_for(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    // An interrupted poll is retried with the time left recomputed from the same deadline.
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? p.revents : 0;
  }
}

enum class Connect : uint8_t { Connected, Pending, Failed };

// A non-blocking connect to `address`, finished by the deadline.
Connect connect_by(int fd, const sockaddr* address, socklen_t size, Deadline deadline) {
  // Each retry after EINTR or a full queue calls connect again on the same socket; only
  // EINPROGRESS leads to waiting for writability and reading SO_ERROR for the outcome.
  for (;;) {
    if (::connect(fd, address, size) == 0) return Connect::Connected;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (std::chrono::steady_clock::now() >= deadline) return Connect::Pending;
      std::this_thread::sleep_for(kFullQueueRetry);
      continue;
    }
    if (errno != EINPROGRESS) return Connect::Failed;
    if (wait_for(fd, POLLOUT, deadline) == 0) return Connect::Pending;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return Connect::Failed;
    return Connect::Connected;
  }
}

// The set-up request of protocol 11.0, little-endian, without credentials.
constexpr uint8_t kSetupRequest[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Any readable event counts as an answer, including the peer closing, since poll then reports it
// even though only POLLIN was asked for; a short or failed send gives Unknown.
DisplayAnswer ask(int fd, Deadline deadline) {
  if (::send(fd, kSetupRequest, sizeof kSetupRequest, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kSetupRequest)) {
    return DisplayAnswer::Unknown;
  }
  return wait_for(fd, POLLIN, deadline) == 0 ? DisplayAnswer::Silent : DisplayAnswer::Answers;
}

DisplayAnswer probe_local(int number, Deadline deadline) {
  const std::string path = fmt::format("/tmp/.X11-unix/X{}", number);
  // The abstract name first, as the X libraries try it.
  for (const bool abstract : {true, false}) {
    // Zeroing the address leaves sun_path[0] as the NUL byte that marks the abstract name.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t offset = abstract ? 1 : 0;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    // The abstract name's length is exactly its bytes after the leading NUL, while the file path
    // counts its terminating NUL; for "/tmp/.X11-unix/X5" (17 bytes) both come to the offset plus
    // 18.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return DisplayAnswer::Unknown;
    switch (connect_by(fd.get(), reinterpret_cast<const sockaddr*>(&address), size, deadline)) {
      case Connect::Connected: return ask(fd.get(), deadline);
      // A pending connect ends the probe at once as Silent, without trying the file socket,
      // because the deadline has passed by then.
      case Connect::Pending: return DisplayAnswer::Silent;
      case Connect::Failed: break;
    }
  }
  return DisplayAnswer::Unknown;
}

DisplayAnswer probe_tcp(const std::string& host, int number, Deadline deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The port goes to getaddrinfo as a service string, e.g. display 10 gives "6010".
  const std::string port = std::to_string(kFirstTcpPort + number);
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return DisplayAnswer::Unknown;
  // Frees the address list on every return path below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    base::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    // An address whose family cannot make a socket is skipped rather than ending the probe.
    if (!fd) continue;
    switch (connect_by(fd.get(), a->ai_addr, a->ai_addrlen, deadline)) {
      case Connect::Connected: return ask(fd.get(), deadline);
      case Connect::Pending: return DisplayAnswer::Silent;
      case Connect::Failed: break;
    }
  }
  return DisplayAnswer::Unknown;
}

}  // namespace

DisplayAnswer probe_x11_display(std::string_view display, base::Duration wait) {
  const std::optional<Target> target = target_of(display);
  if (!target) return DisplayAnswer::Unknown;
  const Deadline deadline = std::chrono::steady_clock::now() + wait;
  // The deadline is fixed once here, so all addresses together take at most `wait`.
  return target->local ? probe_local(target->number, deadline) : probe_tcp(target->host, target->number, deadline);
}

std::string silent_display_text(std::string_view display, base::Duration wait) {
  // Whole seconds, truncated: a wait of 200 ms prints "0 s".
  return fmt::format("display \"{}\" takes connections but does not answer (gave up after {} s)", display,
                     std::chrono::duration_cast<std::chrono::seconds>(wait).count());
}

}  // namespace win32
