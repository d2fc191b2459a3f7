/*
 * Finds a free X display number by binding a listening local socket under that display's abstract
 * name. The first number whose name is free is kept. Clients can connect because the socket
 * listens, but nothing is ever accepted or answered.
 */
#include "platform/win32/testing/silent_display.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

namespace win32::testing {

base::Result<SilentDisplay> SilentDisplay::open() {
  constexpr int kFirst = 900;
  constexpr int kLast = 1900;
  // Tries 900 through 1899; the socket is made anew each round because a failed bind leaves it
  // unusable for the next name.
  for (int number = kFirst; number < kLast; ++number) {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return base::fail(fmt::format("socket: {}", std::strerror(errno)));
    const std::string path = fmt::format("/tmp/.X11-unix/X{}", number);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path[0] stays zero from the value-initialisation, which puts the name in Linux's
    // abstract namespace. The length counts no terminator, since abstract names are matched by
    // length.
    std::memcpy(address.sun_path + 1, path.data(), path.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) {
      // Another process holds this number; the loop tries the next one.
      if (errno == EADDRINUSE) continue;
      return base::fail(fmt::format("bind {}: {}", path, std::strerror(errno)));
    }
    if (::listen(fd.get(), 64) != 0) return base::fail(fmt::format("listen {}: {}", path, std::strerror(errno)));
    // The listening socket moves into the object and stays open as long as it lives.
    return SilentDisplay(std::move(fd), fmt::format(":{}", number));
  }
  return base::fail("no free display number");
}

}  // namespace win32::testing
