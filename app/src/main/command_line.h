// The desktop program's command line: the arguments as text and the switches read from them.
//
// Switches are whole arguments compared exactly and case-sensitively, in any order; repeating
// one changes nothing. A switch that takes a value uses the argument right after its first
// occurrence; "--switch=value" is read as the two arguments "--switch" "value", and "-h" as
// "--help". Everything here is pure and runs on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/dnssd/responder.h"

namespace shell {

inline constexpr std::string_view kBindIpSwitch = "--bind-ip";
inline constexpr std::string_view kExpandedSwitch = "--expanded";
inline constexpr std::string_view kSettingsSwitch = "--settings";
inline constexpr std::string_view kTestPatternSwitch = "--test-pattern";
inline constexpr std::string_view kSystemThemeSwitch = "--system-theme";
inline constexpr std::string_view kPairingFileSwitch = "--pairing-file";
inline constexpr std::string_view kPausedSwitch = "--paused";
inline constexpr std::string_view kMinimizedSwitch = "--minimized";
inline constexpr std::string_view kCompactFixtureSwitch = "--compact-fixture";
inline constexpr std::string_view kExitAfterSwitch = "--exit-after";
inline constexpr std::string_view kHelpSwitch = "--help";
inline constexpr std::string_view kVersionSwitch = "--version";

// The arguments after the program's own path, each valid UTF-8 text.
using Arguments = std::vector<std::string>;

// The process's arguments after its path, as text, with "--switch=value" of a switch that takes
// a value split in two and "-h" read as "--help" (not where either is the value of a switch);
// fails with "argument N cannot be converted to text" for the first one that is not valid UTF-8
// (N counts from 1 after the path, which is not read).
[[nodiscard]] base::Result<Arguments> arguments_as_text(int argc, const char* const* argv);

// Whether some argument equals `name`.
bool has_switch(const Arguments& args, std::string_view name);

// The argument right after the first occurrence of `name`: none when `name` is absent or the
// last argument.
std::optional<std::string_view> switch_value(const Arguments& args, std::string_view name);

// Dotted-decimal IPv4: exactly four decimal parts, each 0 to 255, no leading zero on a part of
// two or more digits, nothing else; at most 15 characters. Fails with
// "invalid IPv4 address syntax".
[[nodiscard]] base::Result<dnssd::Ipv4Address> parse_ipv4(std::string_view text);

// The "--exit-after" value: an optional "+", then one or more digits and nothing else, as an
// unsigned 64-bit number of seconds without overflow; none otherwise. The duration saturates
// where whole seconds exceed what the clock can count, which is later than any run.
std::optional<std::chrono::steady_clock::duration> parse_exit_after(std::string_view text);

// What `--help` prints: every switch, the environment the program reads and where its files go.
std::string help_text();
// What `--version` prints: the release the About page shows.
std::string version_text();

// The text that `--help` or `--version` answers with when one of them is an argument (help wins
// when both are); none otherwise. Answered before anything else starts.
std::optional<std::string> early_answer(const Arguments& args);

// The arguments that start with "--" and are no switch of the program, in order; the argument
// after a switch that takes a value is that value, whatever it looks like. The program ignores
// them; these are the ones worth a warning.
std::vector<std::string> unknown_switches(const Arguments& args);
// The warning line for one of them.
std::string unknown_switch_warning(std::string_view arg);

// The refusal of the first argument that looks like a mistyped switch of the program (other dashes,
// "_" for "-", other case, "=value" after a switch that takes none, or one letter added, missing or
// changed: "--bind_ip", "-bind-ip", "--bindip"), naming the switch that was meant; none when there
// is no such argument. A mistyped --bind-ip would otherwise start the program announcing itself
// on the network.
std::optional<std::string> mistyped_switch(const Arguments& args);

}  // namespace shell
