// Checks of the entry that stop a start which could not work, each with one line that says
// what to do instead: an announced address that this computer does not have, and a second
// program of the same user while one runs (the hand-off is skipped with "--bind-ip"); and the
// single-instance turn, which hands a second start off to the running program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/src/main/command_line.h"
#include "app/src/main/handoff.h"
#include "base/clock.h"
#include "base/error.h"
#include "platform/dnssd/responder.h"

namespace shell {

// The "--bind-ip" value as the user typed it, refused: names the value and the form wanted.
std::string invalid_bind_ip_text(std::string_view value);

// Fails when no network interface of this computer carries `address`, so phones could never
// reach what would be announced. Loopback addresses and 0.0.0.0 pass; so does any address when
// the interfaces cannot be listed.
[[nodiscard]] base::Result<void> check_bind_address(const dnssd::Ipv4Address& address);

// The name of the instance mutex that the running program holds.
inline constexpr std::string_view kInstanceMutexName = "Tovra.Instance";

// How long a start waits for the main window of an instance that holds the instance mutex but
// has no window yet (it started a moment before), and how often it looks again meanwhile.
inline constexpr std::chrono::seconds kRunningWindowWait{20};
inline constexpr std::chrono::milliseconds kRunningWindowPoll{25};

// The instance mutex as the start takes it; `platform_instance_lock` gives the platform's.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
  // True once this process holds the mutex (for the rest of its life), false while another
  // process does; an error when it cannot be made at all.
  [[nodiscard]] virtual base::Result<bool> take() = 0;
  // The process that holds it, when known.
  virtual std::optional<int64_t> holder() const = 0;
};

// Holds the mutex it takes until it goes.
std::unique_ptr<InstanceLock> platform_instance_lock();

enum class StartTurn : uint8_t {
  Run,        // this process holds the instance mutex and starts
  HandedOff,  // the running instance was asked to rest or reveal; this process ends with 0
};

// Whether this process runs. The instance mutex decides, so exactly one of two starts that
// come together runs, whichever comes first: the one that takes it runs; without
// "--bind-ip" the other hands off to it (`hand_off`) as soon as its window can be found,
// trying the mutex again meanwhile in case that instance ends. Fails with "already running …"
// with "--bind-ip", or when no window appears within kRunningWindowWait, and with "cannot
// start: …" when the mutex cannot be made (no start runs unguarded). `sleep` waits between
// looks (the clock's time passes).
[[nodiscard]] base::Result<StartTurn> take_turn(const Arguments& args, InstanceLock& lock, HandOffCalls& calls,
                                                const base::Clock& clock,
                                                const std::function<void(base::Duration)>& sleep);

}  // namespace shell
