/*
 * Builds the 40-byte clear header of a media datagram and seals datagrams with ChaCha20-Poly1305.
 * A file-local Sealer keys one cipher context once; each seal sets only the nonce taken from the
 * header, feeds the 40 header bytes as associated data, encrypts the payload into the bytes after
 * a copy of the header, and appends the 16-byte tag. seal_media seals one datagram from header
 * bytes as given, while seal_frame cuts a frame into 1144-byte fragments, encodes a header for
 * each and seals them in index order with a single Sealer.
 */
#include "net/src/secure/media_sealing.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace net {
namespace {

// Larger than any valid datagram (the payload length is 16 bits) and safe for OpenSSL's int
// lengths.
constexpr size_t kMaxSealedPayload = 65535;

// Big-endian: most significant byte first, so 500 is stored as 0x01 0xF4; store32 and store64
// build on this from their high and low halves.
void store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void store32(uint8_t* p, uint32_t v) {
  store16(p, static_cast<uint16_t>(v >> 16));
  store16(p + 2, static_cast<uint16_t>(v));
}
void store64(uint8_t* p, uint64_t v) {
  store32(p, static_cast<uint32_t>(v >> 32));
  store32(p + 4, static_cast<uint32_t>(v));
}

struct ContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using ContextPtr = std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>;

// Seals datagrams under one key, keeping one cipher context for all of them.
class Sealer {
 public:
  static base::Result<Sealer> create(std::span<const uint8_t> key) {
    if (key.size() != kMediaKeySize) return base::fail("invalid media key");
    ContextPtr context(EVP_CIPHER_CTX_new());
    // Only the cipher and key are set here, with no nonce; seal supplies the nonce for each
    // datagram.
    if (!context || EVP_EncryptInit_ex2(context.get(), EVP_chacha20_poly1305(), key.data(), nullptr, nullptr) != 1) {
      return base::fail("media encryption failed");
    }
    return Sealer(std::move(context));
  }

  base::Result<std::vector<uint8_t>> seal(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
    if (header.size() != kMediaHeaderSize) return base::fail("invalid media header");
    if (payload.size() > kMaxSealedPayload) return base::fail("media payload too long");
    // Room for header, payload and tag: a 500-byte payload gives a 556-byte datagram.
    std::vector<uint8_t> datagram(kMinMediaDatagram + payload.size());
    std::memcpy(datagram.data(), header.data(), kMediaHeaderSize);
    const auto nonce = media_nonce(header.first<kMediaHeaderSize>());
    EVP_CIPHER_CTX* ctx = context_.get();
    int written = 0;
    // Passing a null cipher and key keeps the key and replaces only the nonce; an update with a
    // null output buffer takes the header as associated data rather than encrypting it.
    bool ok = EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &written, header.data(), static_cast<int>(kMediaHeaderSize)) == 1;
    // An empty payload skips encryption, but the tag still authenticates the header.
    if (ok && !payload.empty()) {
      ok = EVP_EncryptUpdate(ctx, datagram.data() + kMediaHeaderSize, &written, payload.data(),
                             static_cast<int>(payload.size())) == 1;
    }
    int tail = 0;
    // The final call emits no bytes for this stream cipher, so the tag lands at the same offset,
    // filling the last 16 bytes.
    ok = ok && EVP_EncryptFinal_ex(ctx, datagram.data() + kMediaHeaderSize + payload.size(), &tail) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kMediaTagSize),
                             datagram.data() + kMediaHeaderSize + payload.size()) == 1;
    // Any failing step gives this one error, and the partly written datagram is dropped.
    if (!ok) return base::fail("media encryption failed");
    return datagram;
  }

 private:
  explicit Sealer(ContextPtr context) : context_(std::move(context)) {}
  ContextPtr context_;
};

}  // namespace

// Offsets: magic 0 to 3, version 4, key-frame flag 5 (0 or 1), codec 6 (2 for HEVC, else 1),
// header length 7, session 8, frame id 16, fragment index 20, fragment count 22, timestamp 24,
// frame size 32, payload length 36.
std::array<uint8_t, kMediaHeaderSize> encode_media_header(const MediaHeader& header, uint16_t payload_length) {
  // Zero-initialised so bytes 38 and 39, which nothing writes, stay zero.
  std::array<uint8_t, kMediaHeaderSize> out{};
  uint8_t* p = out.data();
  std::memcpy(p, kMediaMagic.data(), kMediaMagic.size());
  p[4] = kMediaVersion;
  p[5] = header.keyframe ? 1 : 0;
  p[6] = header.hevc ? 2 : 1;
  p[7] = kMediaHeaderSize;
  store64(p + 8, header.session);
  store32(p + 16, header.frame_id);
  store16(p + 20, header.fragment_index);
  store16(p + 22, header.fragment_count);
  store64(p + 24, header.timestamp_us);
  store32(p + 32, header.frame_size);
  store16(p + 36, payload_length);
  return out;
}

base::Result<std::vector<uint8_t>> seal_media(std::span<const uint8_t> key, std::span<const uint8_t> header,
                                              std::span<const uint8_t> payload) {
  // A Sealer is created per call, so the key is checked before the header or payload.
  auto sealer = TRY(Sealer::create(key));
  return sealer.seal(header, payload);
}

base::Result<std::vector<std::vector<uint8_t>>> seal_frame(std::span<const uint8_t> key, const MediaHeader& frame,
                                                           std::span<const uint8_t> data) {
  // The key is checked before the frame size: a bad key with empty data yields "invalid media
  // key".
  auto sealer = TRY(Sealer::create(key));
  if (data.empty() || data.size() > MAX_FRAME_SIZE) return base::fail("invalid frame size");
  MediaHeader header = frame;
  header.frame_size = static_cast<uint32_t>(data.size());
  // A 3000-byte frame gives 3 fragments; the 4194304-byte maximum gives 3667, which fits the
  // 16-bit count.
  const uint32_t count = fragment_count_for(header.frame_size);
  header.fragment_count = static_cast<uint16_t>(count);
  std::vector<std::vector<uint8_t>> datagrams;
  datagrams.reserve(count);
  for (uint32_t index = 0; index < count; ++index) {
    header.fragment_index = static_cast<uint16_t>(index);
    // Fragment `index` starts at index times 1144 and takes at most 1144 bytes: for 3000 bytes,
    // fragment 2 starts at 2288 and takes the remaining 712.
    const auto payload = data.subspan(index * FRAGMENT_PAYLOAD, std::min(FRAGMENT_PAYLOAD, data.size() - index * FRAGMENT_PAYLOAD));
    const auto clear = encode_media_header(header, static_cast<uint16_t>(payload.size()));
    // A failure on any fragment discards every datagram sealed so far.
    datagrams.push_back(TRY(sealer.seal(clear, payload)));
  }
  return datagrams;
}

}  // namespace net
