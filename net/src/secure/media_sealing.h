// The phone's side of the media datagrams: clear headers and sealing, for the test phone, the
// tests, the fuzz targets and the benchmarks. The desktop only opens datagrams
// (net/src/secure/media.h).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "net/src/secure/media.h"

namespace net {

// The 40 clear header bytes of a fragment carrying `payload_length` bytes.
std::array<uint8_t, kMediaHeaderSize> encode_media_header(const MediaHeader& header, uint16_t payload_length);

// Seals a datagram from 40 header bytes, taken as they are, and a payload. Refusals:
// "invalid media key", "invalid media header" (not 40 bytes) and "media payload too long"
// (more than 65535 bytes).
[[nodiscard]] base::Result<std::vector<uint8_t>> seal_media(std::span<const uint8_t> key,
                                                            std::span<const uint8_t> header,
                                                            std::span<const uint8_t> payload);

// Cuts a frame into its fragments and seals each into one datagram, in index order. `frame`
// gives session, frame id, timestamp, codec and key-frame flag; its other fields are ignored.
// Refuses "invalid media key" and a frame of 0 or more than 4194304 bytes ("invalid frame size").
[[nodiscard]] base::Result<std::vector<std::vector<uint8_t>>> seal_frame(std::span<const uint8_t> key,
                                                                         const MediaHeader& frame,
                                                                         std::span<const uint8_t> data);

}  // namespace net
