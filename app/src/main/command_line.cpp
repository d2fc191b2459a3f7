#include "app/src/main/command_line.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "app/src/settings/panel.h"
#include "net/src/secure/utf8.h"

namespace shell {

base::Result<Arguments> arguments_as_text(int argc, const char* const* argv) {
  Arguments args;
  args.reserve(static_cast<size_t>(std::max(argc, 0)));
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i] ? std::string_view(argv[i]) : std::string_view();
    if (!net::valid_utf8(arg)) return base::fail(fmt::format("argument {} cannot be converted to text", i));
    args.emplace_back(arg);
  }
  return args;
}

bool has_switch(const Arguments& args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

std::optional<std::string_view> switch_value(const Arguments& args, std::string_view name) {
  auto it = std::find(args.begin(), args.end(), name);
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
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const size_t digits = pos - start;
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
    if (seconds > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  using Duration = std::chrono::steady_clock::duration;
  constexpr auto kMaxSeconds =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count());
  if (seconds >= kMaxSeconds) return Duration::max();
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

std::string help_text() {
  return R"(Usage: tovra [SWITCH]...
Turns a phone into a webcam: scan the QR code of the island window with the phone, and
applications find the camera "Tovra". A second start brings the running Tovra forward.

Switches (whole arguments, in any order; a value is the next argument; others are ignored):
  --bind-ip ADDRESS     announce this IPv4 address of the computer to phones; no hand-off to
                        a running Tovra. 127.0.0.1: free ports, a phone on this computer only
  --pairing-file PATH   write the pairing address (the QR code's text) to PATH
  --expanded            open the island expanded; to a running Tovra: reveal its island
  --settings            open the island with the settings panel; to a running Tovra: reveal
  --minimized           open as the resting pill (wins over --expanded and --settings)
  --compact-fixture     the same as --minimized
  --paused              start with the camera paused
  --test-pattern        show a test picture instead of the phone's video
  --system-theme        follow the desktop's light or dark appearance
  --exit-after SECONDS  quit that many seconds after the start
  --help                print this help and exit
  --version             print the version and exit

Environment:
  LOCALAPPDATA            the data folder (default: $XDG_DATA_HOME, else ~/.local/share)
  TOVRA_TRACE             when set: frame counters of the video and the network every 5 s
  TOVRA_SHARED_NAMESPACE  keeps the frame texture of this run apart from other runs
  COMPUTERNAME            the name phones see (default: the host name)
  DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM, XDG_SESSION_TYPE   the display to open
  HOME, XDG_CONFIG_HOME   find the Pictures and Videos folders (user-dirs.dirs)
  XDG_RUNTIME_DIR, TMPDIR the folder of the instance lock (and of notices without LOCALAPPDATA)
  PATH                    finds xdg-open, which opens folders and notices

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
  if (has_switch(args, kHelpSwitch)) return help_text();
  if (has_switch(args, kVersionSwitch)) return version_text();
  return std::nullopt;
}

std::vector<std::string> unknown_switches(const Arguments& args) {
  constexpr std::string_view kAlone[] = {kExpandedSwitch,  kSettingsSwitch,       kTestPatternSwitch,
                                         kSystemThemeSwitch, kPausedSwitch,       kMinimizedSwitch,
                                         kCompactFixtureSwitch, kHelpSwitch,      kVersionSwitch};
  constexpr std::string_view kWithValue[] = {kBindIpSwitch, kPairingFileSwitch, kExitAfterSwitch};
  std::vector<std::string> unknown;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (std::find(std::begin(kWithValue), std::end(kWithValue), arg) != std::end(kWithValue)) {
      ++i;  // its value
      continue;
    }
    if (std::find(std::begin(kAlone), std::end(kAlone), arg) != std::end(kAlone)) continue;
    if (arg.starts_with("--")) unknown.push_back(arg);
  }
  return unknown;
}

std::string unknown_switch_warning(std::string_view arg) {
  // "--bind-ip=10.0.0.2" is the usual slip: values are arguments of their own.
  const size_t equals = arg.find('=');
  if (equals != std::string_view::npos) {
    const std::string_view name = arg.substr(0, equals);
    if (name == kBindIpSwitch || name == kPairingFileSwitch || name == kExitAfterSwitch) {
      return fmt::format("ignoring unknown switch \"{}\"; give the value as its own argument: {} {}", arg, name,
                         arg.substr(equals + 1));
    }
  }
  return fmt::format("ignoring unknown switch \"{}\" (tovra --help lists the switches)", arg);
}

}  // namespace shell
