// The mDNS/DNS-SD responder seam: start it, register services, shut it down.
//
// The phone link owns one responder for its lifetime. `shutdown` may be called from any
// thread and does not wait for the responder to finish announcing its goodbyes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace dnssd {

using Ipv4Address = std::array<uint8_t, 4>;

struct ServiceRegistration {
  std::string service_type;    // "_tovra._udp.local."
  std::string instance_name;   // any characters
  std::string host_name;       // "tovra-label.local."
  Ipv4Address address{};       // the one A record of the host
  uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // in order
};

class Responder {
 public:
  virtual ~Responder() = default;
  [[nodiscard]] virtual base::Result<void> register_service(const ServiceRegistration& service) = 0;
  // Asks the responder to stop; the outcome is not reported.
  virtual void shutdown() = 0;
};

// Starts the platform's responder, announcing `address` on the network interface that
// carries it (loopback addresses on the loopback interface only). Start failures carry
// the responder's own text.
[[nodiscard]] base::Result<std::unique_ptr<Responder>> start_responder(const Ipv4Address& address);

// How the phone link starts its responder; tests pass a recording one instead.
using ResponderFactory = std::function<base::Result<std::unique_ptr<Responder>>(const Ipv4Address& address)>;

}  // namespace dnssd
