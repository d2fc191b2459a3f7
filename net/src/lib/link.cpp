#include "net/src/lib/link.h"

#include <utility>

namespace net {

bool waits_for_room(const LinkEvent& event) {
  return std::holds_alternative<link_event::Connected>(event) || std::holds_alternative<link_event::Paused>(event);
}

tl::expected<void, base::SendError> send_link_event(base::Sender<LinkEvent>& events, LinkEvent event) {
  if (waits_for_room(event)) return events.send(std::move(event));
  return events.try_send(std::move(event));
}

Link::Link(base::Receiver<LinkEvent> events, base::Sender<Control> commands, std::string token, std::string pin,
           dnssd::Ipv4Address address, uint16_t tcp_port, uint16_t udp_port,
           std::unique_ptr<dnssd::Responder> responder, base::StopFlag stop_requested, base::UniqueFd stop_wake)
    : events(std::move(events)),
      commands(std::move(commands)),
      token(std::move(token)),
      pin(std::move(pin)),
      address(address),
      tcp_port(tcp_port),
      udp_port(udp_port),
      responder(std::move(responder)),
      stop_requested(std::move(stop_requested)),
      stop_wake(std::move(stop_wake)) {}

Link& Link::operator=(Link&& other) noexcept {
  if (this != &other) {
    stop_link(*this);
    events = std::move(other.events);
    commands = std::move(other.commands);
    token = std::move(other.token);
    pin = std::move(other.pin);
    address = other.address;
    tcp_port = other.tcp_port;
    udp_port = other.udp_port;
    responder = std::move(other.responder);
    stop_requested = std::move(other.stop_requested);
    stop_wake = std::move(other.stop_wake);
  }
  return *this;
}

Link::~Link() { stop_link(*this); }

void stop_link(Link& link) {
  if (link.stop_requested) link.stop_requested->store(true);
  // After the flag: the network thread wakes to find it set.
  link.stop_wake.reset();
  // The responder says goodbye on its own; its outcome is of no use to anyone here.
  if (link.responder) link.responder->shutdown();

  // Releasing the channel ends closes them: the network thread's sends on `events` then fail,
  // and `commands` reports closed once drained.
  { [[maybe_unused]] auto events = std::move(link.events); }
  { [[maybe_unused]] auto commands = std::move(link.commands); }
  std::string().swap(link.token);
  std::string().swap(link.pin);
  link.stop_requested.reset();
  link.responder.reset();
}

}  // namespace net
