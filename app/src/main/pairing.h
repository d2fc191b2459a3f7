// The pairing address that the phone scans: its text, the QR symbol that carries it, and the
// optional file that start-up writes it to for tools and tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/dnssd/responder.h"

namespace net {
struct Link;
}

namespace shell {

// The QR symbol of the pairing address: `size` modules a side, row by row, 1 dark and 0 light.
struct PairingQr {
  uint32_t size = 0;
  std::vector<uint8_t> modules;

  bool dark(uint32_t x, uint32_t y) const { return modules[static_cast<size_t>(y) * size + x] != 0; }
  bool operator==(const PairingQr&) const = default;
};

// "tovra://pair?v=1&host={}&port={}&token={}&pin={}": the address in dotted decimal, the TLS
// control port, the token and the pin exactly as held. Nothing is escaped; none of the values
// can hold a character that would need it.
std::string pairing_address(const dnssd::Ipv4Address& address, uint16_t tcp_port, std::string_view token,
                            std::string_view pin);
std::string pairing_address(const net::Link& link);

// One symbol of error-correction level M, the smallest version that holds `text`; fails with
// "pairing QR" when no symbol can.
[[nodiscard]] base::Result<PairingQr> encode_pairing_qr(std::string_view text);

// Writes `text` as the whole file, without a line end: a temporary file in the same folder is
// renamed over `path`, so a reader never sees a part, and the file is readable by its owner
// only, since the address carries the pairing token.
[[nodiscard]] base::Result<void> write_pairing_file(const std::filesystem::path& path, std::string_view text);

}  // namespace shell
