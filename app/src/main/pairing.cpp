/*
 * Builds the pairing address text from a link or from its parts, encodes that text as a row-major
 * grid of QR modules through qrcodegen, and writes it to a file by atomic replacement with
 * owner-only permissions.
 */
#include "app/src/main/pairing.h"

#include <fmt/format.h>
#include <qrcodegen.hpp>

#include "base/file.h"
#include "net/src/lib/link.h"

namespace shell {

std::string pairing_address(const dnssd::Ipv4Address& address, uint16_t tcp_port, std::string_view token,
                            std::string_view pin) {
  return fmt::format("tovra://pair?v=1&host={}.{}.{}.{}&port={}&token={}&pin={}", address[0], address[1], address[2],
                     address[3], tcp_port, token, pin);
}

std::string pairing_address(const net::Link& link) {
  // Passes on the link's own address, port, token and pin unchanged.
  return pairing_address(link.address, link.tcp_port, link.token, link.pin);
}

base::Result<PairingQr> encode_pairing_qr(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  try {
    // A copy, because the segment maker takes a zero-terminated string and a string_view need not
    // end in one.
    const std::string data(text);
    // Level M exactly: the library would otherwise raise the level where the version has room.
    const QrCode code = QrCode::encodeSegments(QrSegment::makeSegments(data.c_str()), QrCode::Ecc::MEDIUM,
                                               QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1, /*boostEcl=*/false);
    PairingQr qr;
    qr.size = static_cast<uint32_t>(code.getSize());
    qr.modules.reserve(static_cast<size_t>(qr.size) * qr.size);
    // Rows are outer and columns inner, so module (x, y) lands at y * size + x, the index
    // PairingQr::dark reads; a version 9 symbol gives 53 * 53 = 2809 entries.
    for (int y = 0; y < code.getSize(); ++y) {
      for (int x = 0; x < code.getSize(); ++x) qr.modules.push_back(code.getModule(x, y) ? 1 : 0);
    }
    return qr;
  } catch (const std::exception&) {
    return base::fail("pairing QR");
  }
}

base::Result<void> write_pairing_file(const std::filesystem::path& path, std::string_view text) {
  return base::replace_file_atomically(path, text, 0600);
}

}  // namespace shell
