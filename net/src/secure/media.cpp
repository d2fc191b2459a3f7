#include "net/src/secure/media.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>

namespace net {
namespace {

constexpr size_t kNonceSize = 12;
constexpr uint8_t kMagic[4] = {'T', 'V', 'R', 'A'};
constexpr uint8_t kVersion = 1;
// Larger than any valid datagram (the payload length is 16 bits) and safe for OpenSSL's int
// lengths.
constexpr size_t kMaxSealedPayload = 65535;

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t load32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t load64(const uint8_t* p) { return (uint64_t{load32(p)} << 32) | load32(p + 4); }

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

// The six most significant bytes of the session, then the frame id and fragment index.
std::array<uint8_t, kNonceSize> nonce_of(const uint8_t* header) {
  std::array<uint8_t, kNonceSize> nonce;
  std::memcpy(nonce.data(), header + 8, 6);
  std::memcpy(nonce.data() + 6, header + 16, 6);
  return nonce;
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
    if (!context || EVP_EncryptInit_ex2(context.get(), EVP_chacha20_poly1305(), key.data(), nullptr, nullptr) != 1) {
      return base::fail("media encryption failed");
    }
    return Sealer(std::move(context));
  }

  base::Result<std::vector<uint8_t>> seal(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
    if (header.size() != kMediaHeaderSize) return base::fail("invalid media header");
    if (payload.size() > kMaxSealedPayload) return base::fail("media payload too long");
    std::vector<uint8_t> datagram(kMinMediaDatagram + payload.size());
    std::memcpy(datagram.data(), header.data(), kMediaHeaderSize);
    const auto nonce = nonce_of(header.data());
    EVP_CIPHER_CTX* ctx = context_.get();
    int written = 0;
    bool ok = EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &written, header.data(), static_cast<int>(kMediaHeaderSize)) == 1;
    if (ok && !payload.empty()) {
      ok = EVP_EncryptUpdate(ctx, datagram.data() + kMediaHeaderSize, &written, payload.data(),
                             static_cast<int>(payload.size())) == 1;
    }
    int tail = 0;
    ok = ok && EVP_EncryptFinal_ex(ctx, datagram.data() + kMediaHeaderSize + payload.size(), &tail) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kMediaTagSize),
                             datagram.data() + kMediaHeaderSize + payload.size()) == 1;
    if (!ok) return base::fail("media encryption failed");
    return datagram;
  }

 private:
  explicit Sealer(ContextPtr context) : context_(std::move(context)) {}
  ContextPtr context_;
};

}  // namespace

void MediaDecryptor::ContextFree::operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }

base::Result<MediaDecryptor> MediaDecryptor::create(std::span<const uint8_t> key) {
  if (key.size() != kMediaKeySize) return base::fail("invalid media key");
  std::unique_ptr<EVP_CIPHER_CTX, ContextFree> context(EVP_CIPHER_CTX_new());
  // The key is set once; every datagram then only sets its nonce.
  if (!context || EVP_DecryptInit_ex2(context.get(), EVP_chacha20_poly1305(), key.data(), nullptr, nullptr) != 1) {
    return base::fail("media decryption failed");
  }
  return MediaDecryptor(std::move(context));
}

base::Result<std::span<uint8_t>> MediaDecryptor::decrypt(std::span<const uint8_t> datagram, std::span<uint8_t> out) {
  if (datagram.size() < kMinMediaDatagram) return base::fail("short encrypted packet");
  const size_t text_size = datagram.size() - kMinMediaDatagram;
  if (text_size > INT_MAX - kMediaHeaderSize) return base::fail("video authentication failed");
  if (out.size() < kMediaHeaderSize + text_size) return base::fail("media buffer too small");

  const uint8_t* header = datagram.data();
  const uint8_t* text = header + kMediaHeaderSize;
  std::array<uint8_t, kMediaTagSize> tag;
  std::memcpy(tag.data(), text + text_size, kMediaTagSize);
  const auto nonce = nonce_of(header);

  // OpenSSL writes the plaintext before it checks the tag, and the tag check itself compares
  // in constant time; on a wrong tag the unverified plaintext is wiped below.
  EVP_CIPHER_CTX* ctx = context_.get();
  uint8_t* plain = out.data() + kMediaHeaderSize;
  int written = 0;
  bool ok = EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &written, header, static_cast<int>(kMediaHeaderSize)) == 1;
  if (ok && text_size > 0) {
    ok = EVP_DecryptUpdate(ctx, plain, &written, text, static_cast<int>(text_size)) == 1;
  }
  int tail = 0;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kMediaTagSize), tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx, plain + text_size, &tail) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain, text_size);
    return base::fail("video authentication failed");
  }
  std::memmove(out.data(), header, kMediaHeaderSize);
  return out.first(kMediaHeaderSize + text_size);
}

base::Result<std::vector<uint8_t>> decrypt_media(std::span<const uint8_t> key, std::span<const uint8_t> datagram) {
  if (datagram.size() < kMinMediaDatagram) return base::fail("short encrypted packet");
  auto decryptor = TRY(MediaDecryptor::create(key));
  std::vector<uint8_t> buffer(datagram.size() - kMediaTagSize);
  TRY(decryptor.decrypt(datagram, buffer));
  return buffer;
}

bool check_fragment(const MediaHeader& header, size_t payload_length) {
  if (header.frame_size < 1 || header.frame_size > MAX_FRAME_SIZE) return false;
  const uint32_t count = fragment_count_for(header.frame_size);
  const bool last = uint32_t{header.fragment_index} + 1 == count;
  const size_t expected = last ? header.frame_size - (count - 1) * FRAGMENT_PAYLOAD : FRAGMENT_PAYLOAD;
  return payload_length == expected && header.fragment_count == count && header.fragment_index < header.fragment_count;
}

base::Result<MediaFragment> parse_media_header(std::span<const uint8_t> buffer) {
  const uint8_t* p = buffer.data();
  if (buffer.size() < kMediaHeaderSize || std::memcmp(p, kMagic, sizeof kMagic) != 0 || p[7] != kMediaHeaderSize ||
      p[5] > 1 || p[38] != 0 || p[39] != 0) {
    return base::fail("malformed media header");
  }
  if (p[4] != kVersion) return base::fail("unsupported media version");
  if (p[6] != 1 && p[6] != 2) return base::fail("unknown media codec");

  MediaHeader header;
  header.session = load64(p + 8);
  header.frame_id = load32(p + 16);
  header.fragment_index = load16(p + 20);
  header.fragment_count = load16(p + 22);
  header.timestamp_us = load64(p + 24);
  header.frame_size = load32(p + 32);
  header.hevc = p[6] == 2;
  header.keyframe = p[5] == 1;
  const size_t payload_length = load16(p + 36);

  if (payload_length != buffer.size() - kMediaHeaderSize) return base::fail("media payload length mismatch");
  if (!check_fragment(header, payload_length)) return base::fail("inconsistent media fragment");
  return MediaFragment{header, buffer.subspan(kMediaHeaderSize)};
}

std::array<uint8_t, kMediaHeaderSize> encode_media_header(const MediaHeader& header, uint16_t payload_length) {
  std::array<uint8_t, kMediaHeaderSize> out{};
  uint8_t* p = out.data();
  std::memcpy(p, kMagic, sizeof kMagic);
  p[4] = kVersion;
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
  auto sealer = TRY(Sealer::create(key));
  return sealer.seal(header, payload);
}

base::Result<std::vector<std::vector<uint8_t>>> seal_frame(std::span<const uint8_t> key, const MediaHeader& frame,
                                                           std::span<const uint8_t> data) {
  auto sealer = TRY(Sealer::create(key));
  if (data.empty() || data.size() > MAX_FRAME_SIZE) return base::fail("invalid frame size");
  MediaHeader header = frame;
  header.frame_size = static_cast<uint32_t>(data.size());
  const uint32_t count = fragment_count_for(header.frame_size);
  header.fragment_count = static_cast<uint16_t>(count);
  std::vector<std::vector<uint8_t>> datagrams;
  datagrams.reserve(count);
  for (uint32_t index = 0; index < count; ++index) {
    header.fragment_index = static_cast<uint16_t>(index);
    const auto payload = data.subspan(index * FRAGMENT_PAYLOAD, std::min(FRAGMENT_PAYLOAD, data.size() - index * FRAGMENT_PAYLOAD));
    const auto clear = encode_media_header(header, static_cast<uint16_t>(payload.size()));
    datagrams.push_back(TRY(sealer.seal(clear, payload)));
  }
  return datagrams;
}

}  // namespace net
