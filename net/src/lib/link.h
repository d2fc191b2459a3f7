// The phone link's handle: what the network thread reports, the way to send control messages
// to the connected phone, and what the pairing QR code carries.
//
// The Link's owner (the entry, then the video worker) reads `events` and sends on `commands`;
// the network thread holds the other ends, the second reference to `stop_requested` and the
// other end of the socket pair whose one end is `stop_wake`. Dropping the Link runs `stop_link`,
// which only tells the network thread to stop: closing `stop_wake` ends its wait for a phone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/channel.h"
#include "base/thread.h"
#include "base/socket.h"
#include "net/src/lib/frame_assembler.h"
#include "net/src/secure/control.h"
#include "platform/dnssd/responder.h"

namespace net {

// Capacity of the event channel.
inline constexpr size_t kLinkEventCapacity = 8;

namespace link_event {

// The phone paused or resumed sending.
struct Paused {
  bool paused = false;
};

// A phone session began: the values of the accepted Hello.
struct Connected {
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  Codec codec = Codec::H264;
};

// A reassembled frame that passed the key-frame gate.
struct Frame {
  EncodedFrame frame;
};

// An accepted connection has ended.
struct Disconnected {};

// A video mode (size and frame rate) a phone asked for and the desktop does not take.
struct RefusedMode {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  bool operator==(const RefusedMode&) const = default;
};

// A connection ended with an error, or the listening socket failed: the error's outermost text,
// and the phone's mode when a paired phone was turned away for it.
struct Error {
  std::string text;
  std::optional<RefusedMode> refused_mode{};
};

}  // namespace link_event

using LinkEvent =
    std::variant<link_event::Paused, link_event::Connected, link_event::Frame, link_event::Disconnected, link_event::Error>;

// Connected and Paused wait for room in the event channel; Frame, Disconnected and Error
// never wait and are discarded when it is full.
bool waits_for_room(const LinkEvent& event);

// Sends an event from the network thread by the rule of its kind: waits for room for
// Connected and Paused; otherwise fails with Full when the channel is full (the event is then
// discarded). Fails with Closed when the Link is gone.
tl::expected<void, base::SendError> send_link_event(base::Sender<LinkEvent>& events, LinkEvent event);

// One per process; moved, never copied.
struct Link {
  Link(base::Receiver<LinkEvent> events, base::Sender<Control> commands, std::string token, std::string pin,
       dnssd::Ipv4Address address, uint16_t tcp_port, uint16_t udp_port, std::unique_ptr<dnssd::Responder> responder,
       base::StopFlag stop_requested, base::Socket stop_wake = {});
  Link(Link&& other) noexcept = default;
  // Stops the link held here before taking the other one.
  Link& operator=(Link&& other) noexcept;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link();

  base::Receiver<LinkEvent> events;
  base::Sender<Control> commands;
  std::string token;
  std::string pin;
  dnssd::Ipv4Address address{};
  uint16_t tcp_port = 0;
  uint16_t udp_port = 0;
  std::unique_ptr<dnssd::Responder> responder;
  base::StopFlag stop_requested;
  base::Socket stop_wake;
};

// Sets `stop_requested`, closes `stop_wake`, asks the responder to shut down without waiting,
// and releases the Link's channel ends, texts, flag and responder. Does not wait for the network thread. Safe
// on a Link that was moved from or already stopped; such a Link stays safe to use: its
// `events` report the closed channel and sends on its `commands` fail, both at once.
void stop_link(Link& link);

}  // namespace net
