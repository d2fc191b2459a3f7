// The Linux responder: avahi-core embedded in the process (no daemon, no D-Bus), announcing
// only on the network interfaces that carry the announced address.
//
// Threads: `register_service` and `shutdown` may be called from any thread; avahi's own
// loop thread runs the state callbacks. The responder's mutex is taken before avahi's loop
// lock, and the callbacks (which run under the loop lock) never take the responder's mutex.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/dnssd/responder.h"

namespace dnssd {

[[nodiscard]] base::Result<std::unique_ptr<Responder>> start_avahi_responder(const Ipv4Address& address);

// The names of the network interfaces that carry `address`: every loopback interface for
// an address in 127.0.0.0/8, otherwise the interfaces that hold it. Empty when none does.
[[nodiscard]] base::Result<std::vector<std::string>> interfaces_carrying(const Ipv4Address& address);

// The instance name as announced: cut to the 63 bytes a DNS label holds, never inside a
// UTF-8 character.
std::string fit_instance_label(std::string name);

// "_tovra._udp.local." split into avahi's service type "_tovra._udp" and domain "local".
struct ServiceType {
  std::string type;
  std::string domain;
};
[[nodiscard]] base::Result<ServiceType> split_service_type(std::string_view service_type);

}  // namespace dnssd
