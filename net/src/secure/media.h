// Media datagrams: one fragment of one encoded frame per UDP datagram, a 40-byte clear header
// followed by the fragment sealed with ChaCha20-Poly1305 (RFC 8439) under the session's media
// key, the header serving as associated data.
//
// The network thread alone decrypts and parses datagrams; it keeps one `MediaDecryptor` per
// session so that the hot path reuses the cipher context and the caller's buffer. The sealing
// side is the phone's (net/src/secure/media_sealing.h, for the test phone and the tests).
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace net {

inline constexpr std::array<uint8_t, 4> kMediaMagic{'T', 'V', 'R', 'A'};
inline constexpr uint8_t kMediaVersion = 1;
inline constexpr size_t kMediaHeaderSize = 40;
inline constexpr size_t kMediaNonceSize = 12;
inline constexpr size_t kMediaTagSize = 16;
inline constexpr size_t kMediaKeySize = 32;
// A datagram with an empty payload; anything shorter cannot even carry a header and a tag.
inline constexpr size_t kMinMediaDatagram = kMediaHeaderSize + kMediaTagSize;
// Payload bytes of every fragment but a frame's last, so that a full datagram is 1200 bytes.
inline constexpr size_t FRAGMENT_PAYLOAD = 1144;
inline constexpr uint32_t MAX_FRAME_SIZE = 4194304;

// The decoded clear header of one media datagram.
struct MediaHeader {
  uint64_t session = 0;
  uint64_t timestamp_us = 0;
  uint32_t frame_id = 0;
  uint32_t frame_size = 0;
  uint16_t fragment_index = 0;
  uint16_t fragment_count = 0;
  bool hevc = false;
  bool keyframe = false;
  bool operator==(const MediaHeader&) const = default;
};

// A parsed datagram: its header and a view of its decrypted payload.
struct MediaFragment {
  MediaHeader header;
  std::span<const uint8_t> payload;
};

// Fragments of a frame of `frame_size` bytes: the size divided by 1144, rounded up.
constexpr uint32_t fragment_count_for(uint32_t frame_size) {
  return static_cast<uint32_t>((uint64_t{frame_size} + FRAGMENT_PAYLOAD - 1) / FRAGMENT_PAYLOAD);
}

// The nonce of a datagram: the six most significant bytes of the session, then the frame id
// and the fragment index, as they stand in the 40 clear header bytes.
std::array<uint8_t, kMediaNonceSize> media_nonce(std::span<const uint8_t, kMediaHeaderSize> header);

// Authenticates and decrypts datagrams under one session key, reusing one cipher context.
// Not for use by two threads at once.
class MediaDecryptor {
 public:
  // Refuses a key that is not exactly 32 bytes with "invalid media key".
  [[nodiscard]] static base::Result<MediaDecryptor> create(std::span<const uint8_t> key);

  MediaDecryptor(MediaDecryptor&&) noexcept = default;
  MediaDecryptor& operator=(MediaDecryptor&&) noexcept = default;
  MediaDecryptor(const MediaDecryptor&) = delete;
  MediaDecryptor& operator=(const MediaDecryptor&) = delete;
  ~MediaDecryptor() = default;

  // Writes the 40 header bytes followed by the decrypted payload into `out`, which needs room
  // for the datagram's length minus 16 bytes, and returns that prefix of `out`. `out` may be
  // the datagram's own buffer (decryption in place) but must not overlap it otherwise. Refusals:
  // "short encrypted packet" and "video authentication failed"; after a refusal `out` holds
  // no plaintext.
  [[nodiscard]] base::Result<std::span<uint8_t>> decrypt(std::span<const uint8_t> datagram, std::span<uint8_t> out);

 private:
  struct ContextFree {
    void operator()(EVP_CIPHER_CTX* context) const;
  };
  explicit MediaDecryptor(std::unique_ptr<EVP_CIPHER_CTX, ContextFree> context) : context_(std::move(context)) {}

  std::unique_ptr<EVP_CIPHER_CTX, ContextFree> context_;
};

// The header bytes followed by the decrypted payload, in a new buffer of the datagram's length
// minus 16 bytes. Refusals, checked in this order: "short encrypted packet", "invalid media
// key", "video authentication failed".
[[nodiscard]] base::Result<std::vector<uint8_t>> decrypt_media(std::span<const uint8_t> key,
                                                               std::span<const uint8_t> datagram);

// Decodes and checks the header of a decrypted datagram; the payload is a view into `buffer`.
[[nodiscard]] base::Result<MediaFragment> parse_media_header(std::span<const uint8_t> buffer);

// True when a fragment of `payload_length` bytes fits the frame the header describes: a frame
// size of 1 to 4194304, the fragment count that size needs, an index below the count, and 1144
// bytes for every fragment but the last, which carries the rest.
[[nodiscard]] bool check_fragment(const MediaHeader& header, size_t payload_length);

}  // namespace net
