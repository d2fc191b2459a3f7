// link-netns-desktop: the desktop's side of the two-host test. Starts the link on the given
// address with the platform's mDNS responder, prints what a pairing QR code would carry, and
// counts the frames the link delivers.
//
//   link-netns-desktop --address A [--frames N] [--timeout-ms T]
//
// Prints "ready tcp=P udp=Q token=T pin=P", then "token-file mode=M same=0|1" (off loopback),
// then for each event "connected NAME", "error TEXT" or "disconnected", and "frames N" once N
// frames came. Exits 0 when the phone disconnects after N frames (at once with N 0), 1 on a
// failed start or at the time-out, 2 for a bad command line. LOCALAPPDATA and COMPUTERNAME come from the environment.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/file.h"
#include "net/src/lib/link_threads.h"
#include "net/src/lib/start_link.h"
#include "platform/win32/known_folders.h"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<dnssd::Ipv4Address> address;
  long frames_wanted = 30;
  long timeout_ms = 120000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view option = argv[i];
    if (option == "--address") {
      in_addr parsed{};
      if (inet_pton(AF_INET, argv[i + 1], &parsed) != 1) return 2;
      dnssd::Ipv4Address a{};
      std::memcpy(a.data(), &parsed, a.size());
      address = a;
    } else if (option == "--frames") {
      frames_wanted = std::strtol(argv[i + 1], nullptr, 10);
    } else if (option == "--timeout-ms") {
      timeout_ms = std::strtol(argv[i + 1], nullptr, 10);
    } else {
      return 2;
    }
  }
  if (!address) return 2;

  auto link = net::start_link(address);
  if (!link) {
    say(fmt::format("error {:#}", link.error()));
    return 1;
  }
  say(fmt::format("ready tcp={} udp={} token={} pin={}", link->tcp_port, link->udp_port, link->token, link->pin));
  if (!net::is_loopback(*address)) {
    const auto file = *win32::local_app_data() / "Tovra" / "pairing-token";
    struct stat st {};
    const bool found = ::stat(file.c_str(), &st) == 0;
    auto content = base::read_text_file(file);
    say(fmt::format("token-file mode={:o} same={}", found ? st.st_mode & 0777 : 0,
                    content && *content == link->token ? 1 : 0));
  }
  // The link's threads are let go; the program checks that they end once told to.
  auto leave = [&link](int code) {
    link = base::fail("stopped");
    if (!net::wait_for_link_threads(std::chrono::seconds(5))) say("the network thread did not end");
    return code;
  };
  if (frames_wanted == 0) return leave(0);

  long frames = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = link->events.recv_until(deadline);
    if (!event) break;
    if (auto* connected = std::get_if<net::link_event::Connected>(&*event)) {
      say("connected " + connected->name);
    } else if (auto* error = std::get_if<net::link_event::Error>(&*event)) {
      say("error " + error->text);
    } else if (std::holds_alternative<net::link_event::Disconnected>(*event)) {
      say("disconnected");
      if (frames >= frames_wanted) return leave(0);
    } else if (std::holds_alternative<net::link_event::Frame>(*event) && ++frames == frames_wanted) {
      say(fmt::format("frames {}", frames));
    }
  }
  say(fmt::format("timed out after {} frames", frames));
  return leave(1);
}
