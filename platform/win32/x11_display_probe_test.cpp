#include "platform/win32/x11_display_probe.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "platform/win32/testing/silent_display.h"

namespace win32 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 200ms;

// A server that takes connections but never says a word is reported as silent, locally and
// over TCP, once the wait is over and not much later.
TEST(X11DisplayProbe, ASilentServerIsReportedWithinTheWait) {
  auto local = testing::SilentDisplay::open();
  ASSERT_TRUE(local) << local.error().text();

  // A TCP listener on 127.0.0.1, port 6000 + n, that never accepts.
  base::UniqueFd tcp;
  int tcp_number = 0;
  for (int n = 700; n < 1000 && !tcp; ++n) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(6000 + n));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd.get(), 8) == 0) {
      tcp = std::move(fd);
      tcp_number = n;
    }
  }
  ASSERT_TRUE(tcp);

  for (const std::string& name : {local->name(), local->name() + ".0", "unix" + local->name(),
                                  "127.0.0.1:" + std::to_string(tcp_number), "tcp/localhost:" + std::to_string(tcp_number)}) {
    SCOPED_TRACE(name);
    const auto started = Clock::now();
    EXPECT_EQ(probe_x11_display(name, kWait), DisplayAnswer::Silent);
    const auto took = Clock::now() - started;
    EXPECT_GE(took, kWait);
    EXPECT_LT(took, kWait + 2s);
  }
  // A full queue of waiting connections is as silent.
  for (int i = 0; i < 70; ++i) static_cast<void>(probe_x11_display(local->name(), 1ms));
  EXPECT_EQ(probe_x11_display(local->name(), kWait), DisplayAnswer::Silent);
}

// A local listener under a free display number that takes one connection, reads the set-up
// request and either answers with one byte or closes; its display name.
std::string answering_display(base::UniqueFd& listener) {
  for (int n = 1900; n < 2900; ++n) {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, path.data(), path.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(fd.get(), 1) == 0) {
      listener = std::move(fd);
      return ":" + std::to_string(n);
    }
  }
  return "";
}

TEST(X11DisplayProbe, AServerThatAnswersOrClosesAnswers) {
  for (const bool closes : {false, true}) {
    SCOPED_TRACE(closes ? "closes" : "answers");
    base::UniqueFd listener;
    const std::string name = answering_display(listener);
    ASSERT_FALSE(name.empty());
    std::string request;
    std::thread server([&] {
      base::UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      char bytes[12];
      size_t got = 0;
      while (got < sizeof bytes) {
        const ssize_t n = ::read(client.get(), bytes + got, sizeof bytes - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      request.assign(bytes, got);
      if (!closes) {
        const char failed = 0;
        static_cast<void>(::write(client.get(), &failed, 1));
      }
    });
    EXPECT_EQ(probe_x11_display(name, 10s), DisplayAnswer::Answers);
    server.join();
    // Protocol 11.0, little-endian, no credentials.
    EXPECT_EQ(request, std::string("l\0\x0b\0\0\0\0\0\0\0\0\0", 12));
  }
}

TEST(X11DisplayProbe, WhatCannotBeProbedIsLeftToTheXLibrary) {
  for (const char* name : {"", ":", "nohost", ":x", "/tmp/launch-abc/org.x:0", "host::0", "[::1]:0", "::1:0",
                           "decnet/host:0", ":1999999"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(probe_x11_display(name, kWait), DisplayAnswer::Unknown);
  }
}

TEST(X11DisplayProbe, TheMessageNamesTheDisplay) {
  EXPECT_EQ(silent_display_text(":99"), "display \":99\" takes connections but does not answer (gave up after 5 s)");
}

}  // namespace
}  // namespace win32
