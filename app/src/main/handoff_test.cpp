#include "app/src/main/handoff.h"

#include <functional>

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/main/start_checks.h"
#include "base/clock.h"

namespace shell {
namespace {

// Window calls as a script: which window the search finds and every call made.
class ScriptedCalls final : public HandOffCalls {
 public:
  std::optional<uint64_t> found;
  bool property_fails = false;
  std::vector<std::string> log;

  std::optional<uint64_t> find_window(std::string_view title) override {
    log.push_back("find " + std::string(title));
    return found;
  }
  bool set_property(uint64_t window, std::string_view name, intptr_t value) override {
    log.push_back("set " + std::to_string(window) + " " + std::string(name) + "=" + std::to_string(value));
    return !property_fails;
  }
  void restore(uint64_t window) override { log.push_back("restore " + std::to_string(window)); }
};

struct Case {
  std::vector<std::string> args;
  std::optional<uint64_t> found;
  bool property_fails;
  HandOff want;
  std::vector<std::string> calls;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << "args";
  for (const auto& a : c.args) *os << ' ' << a;
  *os << (c.found ? ", window found" : ", no window") << (c.property_fails ? ", property fails" : "");
}

class HandOffTable : public ::testing::TestWithParam<Case> {};

TEST_P(HandOffTable, AsksTheRunningInstanceOrSteps) {
  const Case& c = GetParam();
  ScriptedCalls calls;
  calls.found = c.found;
  calls.property_fails = c.property_fails;
  EXPECT_EQ(hand_off(c.args, calls), c.want);
  EXPECT_EQ(calls.log, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandOffTable,
    ::testing::Values(
        Case{{}, 7, false, HandOff::HandedOff, {"find Tovra", "set 7 Tovra.RestingRequested=1", "restore 7"}},
        Case{{"--expanded"}, 7, false, HandOff::HandedOff, {"find Tovra", "set 7 Tovra.RevealRequested=1", "restore 7"}},
        // "--settings" asks for a reveal only.
        Case{{"--settings", "--minimized"}, 7, false, HandOff::HandedOff,
             {"find Tovra", "set 7 Tovra.RevealRequested=1", "restore 7"}},
        Case{{"--Expanded", "--expanded=1"}, 7, false, HandOff::HandedOff,
             {"find Tovra", "set 7 Tovra.RestingRequested=1", "restore 7"}},
        // A property that cannot be set still restores the window and ends the process.
        Case{{}, 9, true, HandOff::HandedOff, {"find Tovra", "set 9 Tovra.RestingRequested=1", "restore 9"}},
        Case{{"--expanded"}, std::nullopt, false, HandOff::NotFound, {"find Tovra"}},
        // "--bind-ip" makes no search, whatever runs.
        Case{{"--bind-ip", "192.168.1.20"}, 7, false, HandOff::Skipped, {}},
        Case{{"--expanded", "--bind-ip"}, 7, false, HandOff::Skipped, {}}));


// ---------------------------------------------------------------------------------------------
// The single-instance turn: the instance mutex decides who runs, the other hands off.

// The instance mutex as a script: held by process 42 for the first `held_for` tries, then
// free; or not to be made at all.
class ScriptedLock final : public InstanceLock {
 public:
  int held_for = 0;
  bool broken = false;
  int tries = 0;

  base::Result<bool> take() override {
    ++tries;
    if (broken) return base::fail("open /run/user/1000/tovra.Tovra.Instance.lock: Read-only file system");
    return tries > held_for;
  }
  std::optional<int64_t> holder() const override { return 42; }
};

// The window search finds the running instance's window from the `found_at`-th look on.
class LateWindow final : public HandOffCalls {
 public:
  std::optional<int> found_at;
  int looks = 0;
  std::vector<std::string> log;

  std::optional<uint64_t> find_window(std::string_view) override {
    ++looks;
    if (found_at && looks >= *found_at) return 7;
    return std::nullopt;
  }
  bool set_property(uint64_t, std::string_view name, intptr_t) override {
    log.push_back(std::string(name));
    return true;
  }
  void restore(uint64_t) override { log.push_back("restore"); }
};

struct TurnCase {
  const char* name;
  std::vector<std::string> args;
  int held_for;
  bool broken;
  std::optional<int> window_at;
  // The turn, or the error's whole text.
  std::variant<StartTurn, std::string> want;
  std::vector<std::string> calls;
  base::Duration waited;
};
void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }

constexpr int kForever = 1 << 30;

const std::string kAlreadyRunning =
    "already running: Tovra (process 42) runs for this user and holds the camera; quit it from its tray menu (Quit "
    "Tovra) before starting another";

class TurnTable : public ::testing::TestWithParam<TurnCase> {};

TEST_P(TurnTable, ExactlyOneRunsAndTheOtherHandsOff) {
  const TurnCase& c = GetParam();
  ScriptedLock lock;
  lock.held_for = c.held_for;
  lock.broken = c.broken;
  LateWindow calls;
  calls.found_at = c.window_at;
  base::ManualClock clock;
  const base::TimePoint start = clock.now();
  const auto turn = take_turn(c.args, lock, calls, clock, [&](base::Duration d) { clock.advance(d); });
  if (const auto* want = std::get_if<StartTurn>(&c.want)) {
    ASSERT_TRUE(turn) << turn.error().chain();
    EXPECT_EQ(*turn, *want);
  } else {
    ASSERT_FALSE(turn);
    EXPECT_EQ(turn.error().chain(), std::get<std::string>(c.want));
  }
  EXPECT_EQ(calls.log, c.calls);
  EXPECT_EQ(clock.now() - start, c.waited);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TurnTable,
    ::testing::Values(
        // Nobody runs: this one does, without a window search.
        TurnCase{"free", {}, 0, false, 1, StartTurn::Run, {}, {}},
        TurnCase{"free_with_bind_ip", {"--bind-ip", "127.0.0.1"}, 0, false, 1, StartTurn::Run, {}, {}},
        // One runs with its window: hand off at once.
        TurnCase{"running", {"--expanded"}, kForever, false, 1, StartTurn::HandedOff,
                 {"Tovra.RevealRequested", "restore"}, {}},
        // One started a moment before and has no window yet: wait for it, then hand off.
        TurnCase{"window_comes_later", {}, kForever, false, 4, StartTurn::HandedOff, {"Tovra.RestingRequested", "restore"},
                 3 * kRunningWindowPoll},
        // The holder ends before its window came: this one runs after all.
        TurnCase{"holder_ends", {}, 3, false, std::nullopt, StartTurn::Run, {}, 3 * kRunningWindowPoll},
        TurnCase{"no_window_ever", {}, kForever, false, std::nullopt, kAlreadyRunning, {}, kRunningWindowWait},
        // "--bind-ip" runs beside nothing and makes no search.
        TurnCase{"bind_ip_while_one_runs", {"--bind-ip", "127.0.0.1"}, kForever, false, 1, kAlreadyRunning, {}, {}},
        // Never without the guard.
        TurnCase{"guard_cannot_be_made", {}, 0, true, 1,
                 "cannot start: the guard against a second Tovra of this user cannot be made: open "
                 "/run/user/1000/tovra.Tovra.Instance.lock: Read-only file system",
                 {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace shell
