#include "app/src/main/command_line.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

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

}  // namespace shell
