/*
 * Refuses starts that could not work, each refusal a single line saying what to do, and decides
 * which of several starts runs. take_turn loops over the instance lock: taking it means run;
 * otherwise, without --bind-ip, it tries a hand-off and, if that fails, sleeps one poll and tries
 * the lock again until kRunningWindowWait has passed since the first look. PlatformInstanceLock
 * keeps the mutex it won for its own lifetime and remembers the owner it lost to.
 */
#include "app/src/main/start_checks.h"

#include <fmt/format.h>

#include "platform/dnssd/avahi_responder.h"
#include "platform/win32/instance_mutex.h"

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

namespace {

class PlatformInstanceLock final : public InstanceLock {
 public:
  base::Result<bool> take() override {
    if (held_) return true;
    auto mutex = TRY(win32::InstanceMutex::create(kInstanceMutexName));
    if (mutex.already_exists()) {
      holder_ = mutex.owner();
      return false;
    }
    // Kept in held_, the mutex stays taken while this lock lives, and later take calls return true
    // at once.
    held_ = std::move(mutex);
    return true;
  }
  std::optional<int64_t> holder() const override { return holder_; }

 private:
  std::optional<win32::InstanceMutex> held_;
  std::optional<int64_t> holder_;
};

base::Error already_running(std::optional<int64_t> holder) {
  const std::string who = holder ? fmt::format("Tovra (process {})", *holder) : "Tovra";
  return base::Error(fmt::format(
      "already running: {} runs for this user and holds the camera; quit it from its tray menu (Quit Tovra) "
      "before starting another",
      who));
}

}  // namespace

std::unique_ptr<InstanceLock> platform_instance_lock() { return std::make_unique<PlatformInstanceLock>(); }

base::Result<StartTurn> take_turn(const Arguments& args, InstanceLock& lock, HandOffCalls& calls,
                                  const base::Clock& clock, const std::function<void(base::Duration)>& sleep) {
  // The deadline is fixed before the first look: 20 s at 25 ms polls allows about 800 rounds.
  const base::TimePoint give_up = clock.now() + kRunningWindowWait;
  for (;;) {
    auto taken = lock.take();
    if (!taken) {
      return base::fail(taken.error().context(
          "cannot start: the guard against a second Tovra of this user cannot be made"));
    }
    if (*taken) return StartTurn::Run;
    // "--bind-ip" runs beside nothing: the camera and the frame texture are the running one's.
    if (has_switch(args, kBindIpSwitch)) return base::fail(already_running(lock.holder()));
    if (hand_off(args, calls) == HandOff::HandedOff) return StartTurn::HandedOff;
    // Its window may not be open yet, or it may be ending; ask both again shortly.
    if (clock.now() >= give_up) return base::fail(already_running(lock.holder()));
    sleep(kRunningWindowPoll);
  }
}

}  // namespace shell
