/*
 * Starts the desktop side of the link: it picks a local IPv4 address, opens the TCP control
 * listener and the UDP media socket, loads or creates the pairing token and TLS identity,
 * announces both services through a DNS-SD responder, and hands the sockets and channels to a
 * network thread. On a loopback address the kernel picks the ports and the token is kept only in
 * memory; otherwise fixed ports are used and the token is read from or written to a file in the
 * local app data folder. The text, host-label and computer-name helpers feed the token file and
 * the announcement. The returned Link keeps the event receiver, the command sender, the responder
 * and the write end of a wake pipe whose read end goes to the thread.
 */
#include "net/src/lib/start_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/diag.h"
#include "base/file.h"
#include "base/hex.h"
#include "base/random.h"
#include "net/src/lib/link_threads.h"
#include "base/unique_fd.h"
#include "net/src/secure/tls_identity.h"
#include "net/src/secure/utf8.h"
#include "platform/win32/computer_name.h"
#include "platform/win32/known_folders.h"

namespace net {

namespace {

using namespace std::chrono_literals;

// choose_address falls back to this whenever no routed address can be found, which then makes
// start_link take free ports.
constexpr dnssd::Ipv4Address kLoopback{127, 0, 0, 1};
// Set as SO_RCVTIMEO on the media socket, so a receive with no datagram returns after this long;
// it must stay under one second because only the microsecond field is filled.
constexpr auto kMediaReceiveTimeout = 8ms;
constexpr size_t kMaxHostLabel = 48;
constexpr int kListenBacklog = 16;

// port_failure recognises a taken port by comparing against this exact text, so errors that reach
// it must carry strerror's wording unchanged.
std::string errno_text(int code) { return std::strerror(code); }

// The address bytes are copied as they are, since they are already in network order; only the port
// needs htons.
sockaddr_in ipv4_socket_address(const dnssd::Ipv4Address& address, uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  std::memcpy(&out.sin_addr, address.data(), address.size());
  return out;
}

base::Result<void> bind_any(int fd, uint16_t port) {
  sockaddr_in any = ipv4_socket_address({0, 0, 0, 0}, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return base::fail(errno_text(errno));
  return {};
}

base::Result<base::UniqueFd> open_listener(uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::fail(errno_text(errno));
  // Lets a restarted desktop take its port back while connections of the last run linger
  // in TIME_WAIT; a port that another program listens on still fails.
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return base::fail(errno_text(errno));
  TRY(bind_any(fd.get(), port));
  if (::listen(fd.get(), kListenBacklog) != 0) return base::fail(errno_text(errno));
  return fd;
}

// Unlike the listener, this socket stays blocking and relies on the receive timeout set below.
base::Result<base::UniqueFd> open_media_socket(uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::fail(errno_text(errno));
  TRY(bind_any(fd.get(), port));
  const int size = kMediaReceiveBuffer;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) return base::fail(errno_text(errno));
  // Linux caps the buffer at net.core.rmem_max without a word; where allowed the cap is
  // lifted so that a key frame's burst fits as it does on Windows.
  int granted = 0;
  socklen_t length = sizeof granted;
  // Linux reports twice the size it keeps, so this fires only when rmem_max held the request below
  // half of what was asked.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0 && granted < size) {
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      // Not privileged: the smaller buffer stays.
    }
  }
  timeval timeout{0, static_cast<suseconds_t>(std::chrono::microseconds(kMediaReceiveTimeout).count())};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    return base::fail(errno_text(errno));
  }
  return fd;
}

// Reads back the bound port, which is the only way to learn which port the kernel chose after
// binding to port 0.
base::Result<uint16_t> local_port(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return base::fail(errno_text(errno));
  return ntohs(local.sin_port);
}

// The code point at the start of `text` (valid UTF-8) and its length in bytes.
std::pair<char32_t, size_t> decode_first(std::string_view text) {
  // Needs non-empty text; the length is clamped to the text so a cut-off sequence is not read past
  // its end. Example: C3 A9 gives length 2, 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  const auto lead = static_cast<uint8_t>(text[0]);
  const size_t length = std::min(utf8_sequence_length(lead), text.size());
  char32_t point = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
  for (size_t i = 1; i < length; ++i) point = (point << 6) | (static_cast<uint8_t>(text[i]) & 0x3F);
  return {point, length};
}

// The Unicode White_Space set: tab to carriage return, space, NEL, no-break space, and the wider
// spaces and separators.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// "control port 49555", and when another program holds the port, what to do about it: the
// ports are fixed for phones on the network, and only a loopback start takes free ones.
base::Error port_failure(base::Error cause, std::string_view what, uint16_t port, char protocol) {
  // The match is by text, so any other error only gets the port named.
  if (cause.text() != errno_text(EADDRINUSE)) return std::move(cause).context(fmt::format("{} port {}", what, port));
  return std::move(cause).context(fmt::format(
      "{} port {} is taken by another program; quit it (\"ss -{}lnp sport = {}\" names it), or start with "
      "--bind-ip 127.0.0.1 to take free ports for a phone on this computer only",
      what, port, protocol, port));
}

// Stops the responder of a start that failed after it was started.
struct ResponderGuard {
  std::unique_ptr<dnssd::Responder>& responder;
  bool armed = true;
  // Only an armed guard acts; start_link disarms it once the Link takes the responder.
  ~ResponderGuard() {
    if (armed && responder) {
      responder->shutdown();
      responder.reset();
    }
  }
};

}  // namespace

// An explicit address is used as given; otherwise a probe socket finds the address of the default
// route, and every failed step falls back to loopback.
dnssd::Ipv4Address choose_address(std::optional<dnssd::Ipv4Address> bind_address) {
  if (bind_address) return *bind_address;
  base::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe || !bind_any(probe.get(), 0)) return kLoopback;
  // Connecting a UDP socket sends nothing; it only picks the route and so the local address.
  sockaddr_in target = ipv4_socket_address({192, 0, 2, 1}, 9);
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return kLoopback;
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return kLoopback;
  if (local.ss_family != AF_INET) return kLoopback;
  dnssd::Ipv4Address out{};
  std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in&>(local).sin_addr, out.size());
  // An unspecified local end cannot be announced.
  if (out == dnssd::Ipv4Address{0, 0, 0, 0}) return kLoopback;
  return out;
}

// Leading code points are decoded forwards; at the end the scan steps back over continuation bytes
// (10xxxxxx) to find the last lead byte. Example: bytes 61 62 C2 A0: start 3 is a continuation,
// start 2 decodes to U+00A0, which is white space, so two bytes are removed.
std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    auto [point, length] = decode_first(text);
    if (!white_space(point)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    auto [point, length] = decode_first(text.substr(start));
    if (!white_space(point)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// A readable UTF-8 file must hold, after trimming, hex of exactly kTokenBytes, and that trimmed
// text is returned as written; bad contents are an error and are never replaced. Otherwise the
// candidate's hex is used and written with mode 0600 only when store is set.
base::Result<std::string> load_or_create_token(const std::filesystem::path& file,
                                               const std::array<uint8_t, kTokenBytes>& candidate, bool store) {
  auto saved = base::read_text_file(file);
  if (saved && valid_utf8(*saved)) {
    const std::string_view token = trim_white_space(*saved);
    auto bytes = base::from_hex(token);
    if (!bytes || bytes->size() != kTokenBytes) {
      return base::fail("invalid saved Tovra pairing token; remove the pairing-token file and scan again");
    }
    return std::string(token);
  }
  // Unreadable or missing: a new file, which fails when one of that name exists after all.
  std::string token = base::to_hex(candidate);
  if (store) TRY(base::replace_file_atomically(file, token, 0600, base::Existing::Keep));
  return token;
}

// Keeps ASCII letters, digits and hyphens, drops the rest and stops at 48 kept characters; "Ana's
// PC" gives "AnasPC", and a name with none of these gives an empty label.
std::string host_label(std::string_view name) {
  std::string label;
  for (char c : name) {
    if (label.size() == kMaxHostLabel) break;
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (letter || digit || c == '-') label.push_back(c);
  }
  return label;
}

std::string computer_name_from(const std::optional<std::string>& found) {
  if (found && valid_utf8(*found)) return *found;
  return "tovra-pc";
}

std::string computer_name() { return computer_name_from(win32::computer_name_env()); }

// Lowercases the label: "Ana's PC" becomes "tovra-anaspc.local."; an empty label still gives
// "tovra-.local.".
std::string host_name_for(std::string_view computer) {
  std::string label = host_label(computer);
  for (char& c : label) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return "tovra-" + label + ".local.";
}

base::Result<Link> start_link(std::optional<dnssd::Ipv4Address> bind_address) {
  LinkOptions options;
  options.bind_address = bind_address;
  return start_link(std::move(options));
}

// Steps run in order: address, sockets, token, identity, actual ports, announcement, channels,
// wake pipe, thread. From the responder on, any early return shuts it down through the guard.
base::Result<Link> start_link(LinkOptions options) {
  const dnssd::Ipv4Address address = choose_address(options.bind_address);
  const bool loopback = is_loopback(address);

  const uint16_t control_port = loopback ? 0 : kControlPort;
  const uint16_t media_port = loopback ? 0 : kMediaPort;
  auto listener_opened = open_listener(control_port);
  // The protocol letter picks the ss flag in the hint: t for TCP, u for UDP.
  if (!listener_opened) return base::fail(port_failure(std::move(listener_opened.error()), "control", control_port, 't'));
  base::UniqueFd listener = std::move(*listener_opened);
  auto media_opened = open_media_socket(media_port);
  if (!media_opened) return base::fail(port_failure(std::move(media_opened.error()), "media", media_port, 'u'));
  base::UniqueFd media = std::move(*media_opened);

  // Random bytes are drawn even when a saved token is used later; they are only used when no token
  // can be read.
  std::array<uint8_t, kTokenBytes> candidate{};
  TRY(base::fill_random(candidate));
  std::string token;
  // Cleared when the data folder cannot be written, so neither the token nor the identity is
  // stored this run.
  bool remembered = true;
  if (loopback) {
    token = base::to_hex(candidate);
  } else {
    std::optional<std::filesystem::path> data = win32::local_app_data();
    if (!data) return base::fail("LOCALAPPDATA is needed to remember paired phones");
    const std::filesystem::path folder = *data / "Tovra";
    // A data folder that cannot be written (a read-only disk) does not stop the start: what
    // is stored is read, anything new lives in memory for this run.
    if (auto writable = base::writable_folder(folder); !writable) {
      remembered = false;
      base::diagf("pairing: cannot write to {} ({}); a phone paired now must pair again after Tovra restarts",
                  folder.string(), writable.error());
    }
    token = TRY(load_or_create_token(folder / "pairing-token", candidate, remembered));
  }

  TlsIdentity identity = TRY(load_or_create_identity(loopback ? Loopback::Yes : Loopback::No,
                                                     remembered ? StoreIdentity::Yes : StoreIdentity::No));
  // These differ from kControlPort and kMediaPort only on loopback, where the ports were chosen by
  // the kernel.
  const uint16_t tcp_port = TRY(local_port(listener.get()));
  const uint16_t udp_port = TRY(local_port(media.get()));

  std::unique_ptr<dnssd::Responder> responder = TRY(options.responder_factory(address));
  ResponderGuard guard{responder};
  const std::string instance = computer_name();
  const std::string host = host_name_for(instance);
  // The UDP record's TXT carries the TCP port, so a phone that finds the media service also learns
  // the control port.
  TRY(responder->register_service(dnssd::ServiceRegistration{
      "_tovra._udp.local.", instance, host, address, udp_port,
      {{"v", "1"}, {"tcp", std::to_string(tcp_port)}, {"role", "desktop"}}}));
  TRY(responder->register_service(
      dnssd::ServiceRegistration{"_tovra._tcp.local.", instance, host, address, tcp_port, {{"v", "1"}, {"role", "desktop"}}}));

  auto [events_tx, events_rx] = base::bounded_channel<LinkEvent>(kLinkEventCapacity);
  auto [commands_tx, commands_rx] = base::unbounded_channel<Control>();
  base::StopFlag stop_requested = base::make_stop_flag();
  // The read end goes to the thread as stop_wake and the write end to the Link; both ends are
  // non-blocking.
  int wake_ends[2] = {-1, -1};
  if (::pipe2(wake_ends, O_CLOEXEC | O_NONBLOCK) != 0) return base::fail(base::Error(errno_text(errno)).context("stop pipe"));
  base::UniqueFd wake_read(wake_ends[0]);
  base::UniqueFd wake_write(wake_ends[1]);

  // Without a clock in the options, the aliasing constructor points at the shared steady clock
  // with an empty owner, so nothing is deleted when the last copy goes.
  std::shared_ptr<const base::Clock> clock =
      options.clock ? std::move(options.clock)
                    : std::shared_ptr<const base::Clock>(std::shared_ptr<void>(), &base::steady_clock());
  // The token is copied here, not moved, because the same string is moved into the Link below.
  auto context = std::make_shared<NetworkContext>(NetworkContext{
      .events = std::move(events_tx),
      .commands = std::move(commands_rx),
      .token = token,
      .pin = identity.pin,
      .address = address,
      .tcp_port = tcp_port,
      .udp_port = udp_port,
      .stop_requested = stop_requested,
      .listener = std::move(listener),
      .stop_wake = std::move(wake_read),
      .media_socket = std::move(media),
      .server_config = std::move(identity.server_config),
      .clock = std::move(clock),
      .setup_timeout = options.setup_timeout,
  });

  // The thread body must be copyable; the context travels in a shared holder.
  TRY(spawn_link_thread("tovra-network", [context] { network_thread(std::move(*context)); }));

  // From here the Link owns the responder, so the guard must not shut it down.
  guard.armed = false;
  return Link(std::move(events_rx), std::move(commands_tx), std::move(token), std::move(identity.pin), address,
              tcp_port, udp_port, std::move(responder), std::move(stop_requested), std::move(wake_write));
}

}  // namespace net
