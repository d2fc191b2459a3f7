/*
 * Reads and writes the pairing URL. parse_pairing_url trims the text, checks the fixed prefix and
 * cuts off any fragment. It then splits the query on '&', percent-decodes each name and value, and
 * collects the five known members before passing the result to check_pairing. check_pairing is
 * also used for values given directly. It validates the host, port, token and pin, strips host
 * brackets and lower-cases the pin. pairing_url writes the fields back without any encoding.
 */
#include "net/src/phone/pairing.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <optional>

namespace phone_sim {

namespace {

// Compared byte for byte and case-sensitively, so another scheme, another target or a missing '?'
// is refused.
constexpr std::string_view kPrefix = "tovra://pair?";

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  size_t first = text.find_first_not_of(kBlank);
  // All-blank input gives an empty view, which then fails the prefix check.
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fails on a '%' not followed by two hex digits. '+' stays as it is, and a decoded '%' is not
// decoded again.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Needs two characters after the '%'. For "h%4", i is 1 and i + 2 is 3, which equals the size,
    // so it fails.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

bool is_hex_digits(std::string_view text, size_t count) {
  if (text.size() != count) return false;
  for (char c : text) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

// Accepts only plain decimal 1 to 65535. from_chars into an unsigned refuses a sign, so "-1"
// fails, and trailing text such as "12ab" fails the end check.
base::Result<uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return base::fail(fmt::format("invalid port \"{}\"", text));
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

base::Result<PairingInfo> check_pairing(PairingInfo info) {
  if (info.host.empty()) return base::fail("empty host");
  for (unsigned char c : info.host) {
    // Space, control bytes and DEL are refused. Bytes of 0x80 and above pass, because c is
    // unsigned.
    if (c <= 0x20 || c == 0x7F) return base::fail("invalid host");
  }
  // Strips one pair of brackets, as in "[::1]"; "[]" (size 2) is kept as is. The blank check above
  // has already run on the bracketed form.
  if (info.host.size() > 2 && info.host.front() == '[' && info.host.back() == ']') {
    info.host = info.host.substr(1, info.host.size() - 2);
  }
  if (info.port == 0) return base::fail("invalid port \"0\"");
  if (!is_hex_digits(info.token, 64)) return base::fail("invalid token: expected 64 hexadecimal digits");
  if (!is_hex_digits(info.pin, 64)) return base::fail("invalid pin: expected 64 hexadecimal digits");
  // Only the pin is lower-cased; the token keeps the case it was given in.
  for (char& c : info.pin) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return info;
}

base::Result<PairingInfo> parse_pairing_url(std::string_view url) {
  std::string_view text = trim(url);
  if (text.substr(0, kPrefix.size()) != kPrefix) return base::fail("not a Tovra pairing URL");
  std::string_view query = text.substr(kPrefix.size());
  // The fragment is cut before decoding, so an encoded '#' stays part of a value.
  if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);

  constexpr std::array<std::string_view, 5> kNames = {"v", "host", "port", "token", "pin"};
  std::array<std::optional<std::string>, 5> values;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view member = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty members, from "&&" or a trailing '&', are skipped.
    if (member.empty()) continue;
    // Splits on the first '=', so a value may itself contain '='.
    size_t eq = member.find('=');
    if (eq == std::string_view::npos) return base::fail(fmt::format("pairing URL member \"{}\" has no value", member));
    std::optional<std::string> name = percent_decode(member.substr(0, eq));
    std::optional<std::string> value = percent_decode(member.substr(eq + 1));
    if (!name || !value) return base::fail("pairing URL has a bad percent escape");
    // Unknown names match nothing and are dropped. A known name seen a second time fails.
    for (size_t i = 0; i < kNames.size(); ++i) {
      if (*name != kNames[i]) continue;
      if (values[i]) return base::fail(fmt::format("pairing URL has \"{}\" twice", *name));
      values[i] = std::move(*value);
    }
  }
  // Checked in kNames order, so when several are missing, "v" is reported first.
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (!values[i]) return base::fail(fmt::format("pairing URL is missing \"{}\"", kNames[i]));
  }
  // Must be exactly "1"; "01" is refused.
  if (*values[0] != "1") return base::fail(fmt::format("unsupported pairing version \"{}\"", *values[0]));

  PairingInfo info;
  info.host = std::move(*values[1]);
  // The port is parsed before check_pairing runs, so a bad port is reported ahead of any host,
  // token or pin error.
  info.port = TRY(parse_port(*values[2]));
  info.token = std::move(*values[3]);
  info.pin = std::move(*values[4]);
  return check_pairing(std::move(info));
}

// Fields are inserted as they are, without percent-encoding. A value containing '&', '#' or '%'
// therefore does not read back unchanged.
std::string pairing_url(const PairingInfo& info) {
  return fmt::format("tovra://pair?v=1&host={}&port={}&token={}&pin={}", info.host, info.port, info.token, info.pin);
}

}  // namespace phone_sim
