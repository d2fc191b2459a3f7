#include "app/src/main/handoff.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace shell
