// The pairing address a phone reads from the desktop's QR code:
// "tovra://pair?v=1&host={}&port={}&token={}&pin={}".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace phone_sim {

struct PairingInfo {
  std::string host;   // the desktop's announced address
  uint16_t port = 0;  // its TLS control port
  std::string token;  // the pairing token, as the desktop wrote it (64 hexadecimal digits)
  std::string pin;    // SHA-256 of the desktop's certificate, 64 lower-case hexadecimal digits
  bool operator==(const PairingInfo&) const = default;
};

// Reads a pairing URL. White space around it (a file's line end) is ignored; the scheme and
// the "pair" target must be as the desktop writes them; each of "v", "host", "port", "token"
// and "pin" must be present once; "v" must be 1; values may be percent-encoded; other members
// are ignored. The pin is kept in lower case.
[[nodiscard]] base::Result<PairingInfo> parse_pairing_url(std::string_view url);

// Checks the fields one by one as `parse_pairing_url` does; for values given on the command
// line.
[[nodiscard]] base::Result<PairingInfo> check_pairing(PairingInfo info);

// The URL the desktop shows for these values.
std::string pairing_url(const PairingInfo& info);

}  // namespace phone_sim
