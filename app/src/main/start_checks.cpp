#include "app/src/main/start_checks.h"

#include <fmt/format.h>

#include "platform/dnssd/avahi_responder.h"

namespace shell {

std::string invalid_bind_ip_text(std::string_view value) {
  return fmt::format(
      "Error: invalid IPv4 address syntax: \"{}\" (--bind-ip takes four numbers from 0 to 255, such as 192.168.1.20)",
      value);
}

base::Result<void> check_bind_address(const dnssd::Ipv4Address& address) {
  if (address[0] == 127) return {};
  // 0.0.0.0 is no address a phone could reach; no interface carries it.
  if (address != dnssd::Ipv4Address{0, 0, 0, 0}) {
    auto carriers = dnssd::interfaces_carrying(address);
    if (!carriers || !carriers->empty()) return {};
  }
  return base::fail(fmt::format(
      "no network interface of this computer has the address {}.{}.{}.{}, so no phone could reach it; give "
      "--bind-ip an address of this computer (\"ip -4 address\" lists them), or leave --bind-ip out",
      address[0], address[1], address[2], address[3]));
}

base::Result<std::optional<win32::InstanceMutex>> claim_instance() {
  auto mutex = win32::InstanceMutex::create(kInstanceMutexName);
  if (!mutex) return std::optional<win32::InstanceMutex>{};
  if (mutex->already_exists()) {
    const std::string who = mutex->owner() ? fmt::format("Tovra (process {})", *mutex->owner()) : "Tovra";
    return base::fail(fmt::format(
        "already running: {} runs for this user and holds the camera; quit it from its tray menu (quit tovra) "
        "before starting another",
        who));
  }
  return std::optional<win32::InstanceMutex>(std::move(*mutex));
}

}  // namespace shell
