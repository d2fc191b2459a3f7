#include "platform/dnssd/responder.h"

#include "platform/dnssd/avahi_responder.h"

namespace dnssd {

// The one place that picks the platform's responder; CMake builds the avahi one on Linux.
base::Result<std::unique_ptr<Responder>> start_responder(const Ipv4Address& address) {
  return start_avahi_responder(address);
}

}  // namespace dnssd
