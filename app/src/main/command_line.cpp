/*
 * Turns the raw argv into text arguments and reads the switches from them. arguments_as_text
 * splits "--switch=value" and maps "-h", so every later lookup (has_switch, switch_value,
 * early_answer) can compare whole arguments exactly. unknown_switches and mistyped_switch walk the
 * same list with the switch tables below, each skipping the argument after a switch that takes a
 * value. A switch missing from kAlone or kWithValue is reported as unknown, and one missing from
 * kAll is never suggested.
 */
#include "app/src/main/command_line.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "app/src/settings/panel.h"
#include "net/src/secure/utf8.h"

namespace shell {

namespace {

// The tables are kept by hand: takes_none reads kAlone, takes_value reads kWithValue, and kAll
// gives the order in which mistyped_switch tries names, the first match winning.
constexpr std::string_view kAlone[] = {kExpandedSwitch,   kSettingsSwitch,  kTestPatternSwitch,
                                       kSystemThemeSwitch, kPausedSwitch,   kMinimizedSwitch,
                                       kCompactFixtureSwitch, kHelpSwitch, kVersionSwitch};
constexpr std::string_view kWithValue[] = {kBindIpSwitch, kPairingFileSwitch, kExitAfterSwitch};
constexpr std::string_view kAll[] = {kBindIpSwitch,     kPairingFileSwitch, kExitAfterSwitch,   kExpandedSwitch,
                                     kSettingsSwitch,   kTestPatternSwitch, kSystemThemeSwitch, kPausedSwitch,
                                     kMinimizedSwitch,  kCompactFixtureSwitch, kHelpSwitch,    kVersionSwitch};

bool takes_value(std::string_view arg) {
  return std::find(std::begin(kWithValue), std::end(kWithValue), arg) != std::end(kWithValue);
}

bool takes_none(std::string_view arg) {
  return std::find(std::begin(kAlone), std::end(kAlone), arg) != std::end(kAlone);
}

// A switch's name as it is compared for a slip: no leading dashes, no "=value", lower case,
// without "-" and "_".
std::string slip_key(std::string_view arg) {
  while (arg.starts_with('-')) arg.remove_prefix(1);
  // With no "=", find returns npos and substr keeps the whole name.
  arg = arg.substr(0, arg.find('='));
  std::string key;
  for (char c : arg) {
    if (c == '-' || c == '_') continue;
    // Only ASCII letters are lowered; any other byte is kept as it is.
    key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return key;
}

// Whether one letter added, missing or changed turns `a` into `b`.
bool one_letter_apart(std::string_view a, std::string_view b) {
  // After the swap, `a` is never the longer one, so one test below covers both a missing and an
  // added letter.
  if (a.size() > b.size()) std::swap(a, b);
  if (b.size() - a.size() > 1) return false;
  size_t i = 0;
  while (i < a.size() && a[i] == b[i]) ++i;
  // Equal sizes mean one changed letter. For "bimdip" against "bindip", i stops at 2, and "dip"
  // equals "dip".
  if (a.size() == b.size()) return a.substr(i + 1) == b.substr(i + 1);
  // One letter added. For "bndip" against "bindip", i stops at 1, and "ndip" equals "ndip" once
  // b's extra 'i' is skipped.
  return a.substr(i) == b.substr(i + 1);
}

}  // namespace

base::Result<Arguments> arguments_as_text(int argc, const char* const* argv) {
  Arguments args;
  // A negative argc reserves nothing, and the loop below then runs zero times.
  args.reserve(static_cast<size_t>(std::max(argc, 0)));
  bool value_next = false;
  for (int i = 1; i < argc; ++i) {
    // A null entry is read as an empty argument rather than dereferenced.
    std::string_view arg = argv[i] ? std::string_view(argv[i]) : std::string_view();
    if (!net::valid_utf8(arg)) return base::fail(fmt::format("argument {} cannot be converted to text", i));
    // The argument after a value-taking switch is kept verbatim, even when it is "-h" or contains
    // "=".
    if (value_next) {
      args.emplace_back(arg);
      value_next = false;
      continue;
    }
    const size_t equals = arg.find('=');
    // Only value-taking switches are split, so "--expanded=1" stays whole; mistyped_switch later
    // names "--expanded" for it.
    if (arg.starts_with("--") && equals != std::string_view::npos && takes_value(arg.substr(0, equals))) {
      args.emplace_back(arg.substr(0, equals));
      args.emplace_back(arg.substr(equals + 1));
      continue;
    }
    // When a value-taking switch is the last argument, nothing follows, and switch_value returns
    // none for it.
    value_next = takes_value(arg);
    args.emplace_back(arg == "-h" ? kHelpSwitch : arg);
  }
  return args;
}

bool has_switch(const Arguments& args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

std::optional<std::string_view> switch_value(const Arguments& args, std::string_view name) {
  auto it = std::find(args.begin(), args.end(), name);
  // Only the first occurrence counts, so a repeated switch's later values are ignored.
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return std::string_view(*(it + 1));
}

base::Result<dnssd::Ipv4Address> parse_ipv4(std::string_view text) {
  auto invalid = [] { return base::fail("invalid IPv4 address syntax"); };
  if (text.size() > 15) return invalid();
  dnssd::Ipv4Address address{};
  size_t pos = 0;
  for (size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return invalid();
      ++pos;
    }
    const size_t start = pos;
    unsigned value = 0;
    // A part reads at most three digits, so "1234.0.0.0" stops before the '4', and the dot check
    // then rejects it.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const size_t digits = pos - start;
    // "0" is accepted but "01" or "001" is not; a three-digit value such as 300 fails the range
    // check.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return invalid();
    address[part] = static_cast<uint8_t>(value);
  }
  if (pos != text.size()) return invalid();
  return address;
}

std::optional<std::chrono::steady_clock::duration> parse_exit_after(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // seconds*10+digit stays within uint64 exactly when seconds <= (max-digit)/10, so the test
    // runs before the multiply.
    if (seconds > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  using Duration = std::chrono::steady_clock::duration;
  constexpr auto kMaxSeconds =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count());
  // Values at or above the clock's span in whole seconds return Duration::max(), so the conversion
  // below never overflows the clock's ticks.
  if (seconds >= kMaxSeconds) return Duration::max();
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

// Nothing here reads the switch tables, so a new switch must be added to this text by hand.
std::string help_text() {
  return R"(Usage: tovra [SWITCH]...
Turns a phone into a webcam: scan the QR code of the island window with the phone, and
applications find the camera "Tovra". A second start brings the running Tovra forward.

Switches (in any order; a value is the next argument or follows "="; others are ignored):
  --bind-ip ADDRESS     announce this IPv4 address of the computer to phones; no hand-off to
                        a running Tovra. 127.0.0.1: free ports, a phone on this computer only,
                        and the pairing is not remembered (scan again at every start)
  --pairing-file PATH   write the pairing address (the QR code's text) to PATH
  --expanded            open the island expanded; to a running Tovra: reveal its island
  --settings            open the island with the settings panel; to a running Tovra: reveal
  --minimized           open as the resting pill (wins over --expanded and --settings)
  --paused              start with the camera paused
  --system-theme        follow the desktop's light or dark appearance
  -h, --help            print this help and exit
  --version             print the version and exit

Network: phones reach Tovra on TCP port 49555 (control) and UDP port 49556 (video) of the
announced address, and find it by mDNS (UDP port 5353); a firewall must let these in from the
local network.

For tests (not for everyday use):
  --test-pattern        show a test picture instead of the phone's video
  --exit-after SECONDS  quit that many seconds after the start
  --compact-fixture     the same as --minimized

Environment:
  LOCALAPPDATA            the data folder (default: $XDG_DATA_HOME, else ~/.local/share)
  TOVRA_TRACE             when set: frame counters of the video and the network every 5 s
  TOVRA_SHARED_NAMESPACE  keeps the frame texture of this run apart from other runs
  COMPUTERNAME            the name phones see (default: the host name)
  DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM, XDG_SESSION_TYPE   the display to open
  HOME, XDG_CONFIG_HOME   find the Pictures and Videos folders (user-dirs.dirs)
  XDG_RUNTIME_DIR, TMPDIR the folder of the instance lock (and of notices without LOCALAPPDATA)
  PATH                    finds xdg-open, which opens folders and notices, and the desktop's
                          sound settings (gnome-control-center, systemsettings, pavucontrol, ...)
  XDG_CURRENT_DESKTOP     whose sound settings come first

Files:
  photos        Pictures/Tovra (XDG_PICTURES_DIR), as Tovra-NUMBER.png
  recordings    Videos/Tovra (XDG_VIDEOS_DIR), as Tovra-NUMBER.mp4
  settings      LOCALAPPDATA/Tovra/studio.json
  pairing       LOCALAPPDATA/Tovra: the pairing token and the identity that phones remember
  camera        LOCALAPPDATA/tovra-platform/registry: the camera and its class registration
  logs          standard error only, one line per event; TOVRA_TRACE adds counters
)";
}

std::string version_text() { return fmt::format("Tovra {}\n", settings::kRelease); }

std::optional<std::string> early_answer(const Arguments& args) {
  // Help is checked first, so it wins when both switches are given.
  if (has_switch(args, kHelpSwitch)) return help_text();
  if (has_switch(args, kVersionSwitch)) return version_text();
  return std::nullopt;
}

std::vector<std::string> unknown_switches(const Arguments& args) {
  std::vector<std::string> unknown;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A value is skipped whatever it looks like: "--pairing-file --x" gives no warning. When the
    // switch is last, the skip ends the loop.
    if (takes_value(arg)) {
      ++i;  // its value
      continue;
    }
    if (takes_none(arg)) continue;
    // Single-dash arguments are not reported here; mistyped_switch is what catches "-bind-ip".
    if (arg.starts_with("--")) unknown.push_back(arg);
  }
  return unknown;
}

std::string unknown_switch_warning(std::string_view arg) {
  return fmt::format("ignoring unknown switch \"{}\" (tovra --help lists the switches)", arg);
}

std::optional<std::string> mistyped_switch(const Arguments& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (takes_value(arg)) {
      ++i;  // its value
      continue;
    }
    // Arguments without a dash, such as values that follow no switch, are never taken for slips.
    if (takes_none(arg) || !arg.starts_with('-')) continue;
    const std::string key = slip_key(arg);
    // "-", "--" and "--=x" reduce to an empty key and are passed over.
    if (key.empty()) continue;
    for (std::string_view name : kAll) {
      const std::string wanted = slip_key(name);
      // One letter apart only for names long enough that a slip is likelier than another word.
      if (key == wanted || (wanted.size() >= 5 && one_letter_apart(key, wanted))) {
        return fmt::format("unknown switch \"{}\"; did you mean {}? (tovra --help lists the switches)", arg, name);
      }
    }
  }
  return std::nullopt;
}

}  // namespace shell
