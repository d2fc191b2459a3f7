// Starting the phone link: the announced address, the TLS control listener and the media
// socket, the pairing token, the TLS identity, the mDNS/DNS-SD announcements and the thread
// "tovra-network". Also the names the computer goes by on the network.
//
// `start_link` runs once per process, on the thread that calls it, before the network thread
// exists; the other functions may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "net/src/lib/link.h"
#include "net/src/lib/network_thread.h"
#include "platform/dnssd/responder.h"

namespace net {

inline constexpr uint16_t kControlPort = 49555;
inline constexpr uint16_t kMediaPort = 49556;
inline constexpr int kMediaReceiveBuffer = 4194304;
inline constexpr size_t kTokenBytes = 32;

struct LinkOptions {
  // The address to announce; none picks the address of the interface with the default route.
  std::optional<dnssd::Ipv4Address> bind_address;
  // How the responder is started: the platform's own unless a test passes a recording one.
  dnssd::ResponderFactory responder_factory = dnssd::start_responder;
  // The network thread's clock; none is the steady clock.
  std::shared_ptr<const base::Clock> clock;
  base::Duration setup_timeout = kConnectionSetupTimeout;
};

// Starts the link as `main` does, with the platform's responder.
[[nodiscard]] base::Result<Link> start_link(std::optional<dnssd::Ipv4Address> bind_address);
[[nodiscard]] base::Result<Link> start_link(LinkOptions options);

// The address to announce: `bind_address` when given, else the local address that a route to
// the outside world would use (found without sending anything), else 127.0.0.1.
dnssd::Ipv4Address choose_address(std::optional<dnssd::Ipv4Address> bind_address);

// Any address whose first octet is 127.
constexpr bool is_loopback(const dnssd::Ipv4Address& address) { return address[0] == 127; }

// The token kept in `file`: the saved one when the file reads as UTF-8 text, or else
// `candidate` in lower-case hexadecimal, written to a new file (mode 0600) that must not exist
// yet (not written when `store` is false: the folder cannot be written). A saved token must be
// 32 bytes of hexadecimal digits once white space around it is trimmed; it is returned as
// stored.
[[nodiscard]] base::Result<std::string> load_or_create_token(const std::filesystem::path& file,
                                                             const std::array<uint8_t, kTokenBytes>& candidate,
                                                             bool store = true);

// `text` without the Unicode white space (White_Space property) at either end; `text` must be
// valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// The ASCII letters, digits and hyphens of `name`, in order, at most 48 of them.
std::string host_label(std::string_view name);

// COMPUTERNAME when set and valid Unicode, "tovra-pc" otherwise. On Linux the host name stands
// in when COMPUTERNAME is not set.
std::string computer_name();
// The rule of `computer_name` applied to a value found (or not).
std::string computer_name_from(const std::optional<std::string>& found);

// "tovra-{label}.local." with the lower-cased host label of `computer`.
std::string host_name_for(std::string_view computer);

}  // namespace net
