// Checks of the entry that stop a start which could not work, each with one line that says
// what to do instead: an announced address that this computer does not have, and a second
// program of the same user while one runs (the hand-off is skipped with "--bind-ip").
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "platform/dnssd/responder.h"
#include "platform/win32/instance_mutex.h"

namespace shell {

// The "--bind-ip" value as the user typed it, refused: names the value and the form wanted.
std::string invalid_bind_ip_text(std::string_view value);

// Fails when no network interface of this computer carries `address`, so phones could never
// reach what would be announced. Loopback addresses and 0.0.0.0 pass; so does any address when
// the interfaces cannot be listed.
[[nodiscard]] base::Result<void> check_bind_address(const dnssd::Ipv4Address& address);

// The name of the instance mutex that the running program holds.
inline constexpr std::string_view kInstanceMutexName = "Tovra.Instance";

// Takes the instance mutex for the life of the process. Fails with "already running …" when
// another process holds it; none (the start goes on without it) when it cannot be made.
[[nodiscard]] base::Result<std::optional<win32::InstanceMutex>> claim_instance();

}  // namespace shell
