/*
 * Decrypts media datagrams and checks their plaintext headers. A datagram is a header, ciphertext
 * and a tag; MediaDecryptor keeps one ChaCha20-Poly1305 context whose key is set at creation, and
 * decrypt authenticates the header as additional data, derives the nonce from header bytes and
 * writes header plus plaintext into the caller's buffer. decrypt_media wraps one such call with
 * its own decryptor and buffer. parse_media_header validates the fixed header fields, and
 * check_fragment checks that index, count and payload size agree with the frame size.
 */
#include "net/src/secure/media.h"

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>
#include <cstring>

namespace net {
namespace {

// Big-endian reads of 2, 4 and 8 bytes.
uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t load32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t load64(const uint8_t* p) { return (uint64_t{load32(p)} << 32) | load32(p + 4); }

}  // namespace

// Takes header bytes 8 to 13, the high six bytes of the big-endian session, and 16 to 21, the
// frame id and fragment index, making 12 bytes; kMediaNonceSize must be at least 12 for these
// copies.
std::array<uint8_t, kMediaNonceSize> media_nonce(std::span<const uint8_t, kMediaHeaderSize> header) {
  std::array<uint8_t, kMediaNonceSize> nonce;
  std::memcpy(nonce.data(), header.data() + 8, 6);
  std::memcpy(nonce.data() + 6, header.data() + 16, 6);
  return nonce;
}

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
  // The lengths handed to OpenSSL below are int, so header and text together must fit in INT_MAX.
  if (text_size > INT_MAX - kMediaHeaderSize) return base::fail("video authentication failed");
  // `out` receives the header followed by the plaintext, so it needs their combined size; the tag
  // is not copied.
  if (out.size() < kMediaHeaderSize + text_size) return base::fail("media buffer too small");

  const uint8_t* header = datagram.data();
  const uint8_t* text = header + kMediaHeaderSize;
  std::array<uint8_t, kMediaTagSize> tag;
  std::memcpy(tag.data(), text + text_size, kMediaTagSize);
  const auto nonce = media_nonce(std::span<const uint8_t, kMediaHeaderSize>(header, kMediaHeaderSize));

  // OpenSSL writes the plaintext before it checks the tag, and the tag check itself compares
  // in constant time; on a wrong tag the unverified plaintext is wiped below.
  EVP_CIPHER_CTX* ctx = context_.get();
  uint8_t* plain = out.data() + kMediaHeaderSize;
  // The expected tag goes in with the nonce: one pass over the cipher's parameters per
  // datagram instead of two.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), kMediaTagSize),
      OSSL_PARAM_construct_end()};
  int written = 0;
  // With a null output this update feeds the header as additional authenticated data, so a changed
  // header fails the tag check just like changed text.
  bool ok = EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), params) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &written, header, static_cast<int>(kMediaHeaderSize)) == 1;
  // An empty text skips the update, leaving only the header to authenticate.
  if (ok && text_size > 0) {
    ok = EVP_DecryptUpdate(ctx, plain, &written, text, static_cast<int>(text_size)) == 1;
  }
  int tail = 0;
  ok = ok && EVP_DecryptFinal_ex(ctx, plain + text_size, &tail) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain, text_size);
    return base::fail("video authentication failed");
  }
  // The header is copied only after the tag has been verified; memmove allows `out` and the
  // datagram to overlap.
  std::memmove(out.data(), header, kMediaHeaderSize);
  return out.first(kMediaHeaderSize + text_size);
}

base::Result<std::vector<uint8_t>> decrypt_media(std::span<const uint8_t> key, std::span<const uint8_t> datagram) {
  if (datagram.size() < kMinMediaDatagram) return base::fail("short encrypted packet");
  auto decryptor = TRY(MediaDecryptor::create(key));
  // Header plus text, the datagram without its tag: exactly what decrypt writes.
  std::vector<uint8_t> buffer(datagram.size() - kMediaTagSize);
  TRY(decryptor.decrypt(datagram, buffer));
  return buffer;
}

// The frame size must lie in 1..MAX_FRAME_SIZE; every fragment but the last carries exactly
// FRAGMENT_PAYLOAD bytes, the last carries frame_size minus (count − 1) full payloads, and the
// header's count must equal the one derived from the frame size.
bool check_fragment(const MediaHeader& header, size_t payload_length) {
  if (header.frame_size < 1 || header.frame_size > MAX_FRAME_SIZE) return false;
  const uint32_t count = fragment_count_for(header.frame_size);
  const bool last = uint32_t{header.fragment_index} + 1 == count;
  const size_t expected = last ? header.frame_size - (count - 1) * FRAGMENT_PAYLOAD : FRAGMENT_PAYLOAD;
  return payload_length == expected && header.fragment_count == count && header.fragment_index < header.fragment_count;
}

base::Result<MediaFragment> parse_media_header(std::span<const uint8_t> buffer) {
  const uint8_t* p = buffer.data();
  // The order of checks decides the error: structure first (size, magic, header-size byte,
  // keyframe byte above 1, non-zero bytes 38 and 39), then version, then codec; no byte is read
  // until the size check has passed.
  if (buffer.size() < kMediaHeaderSize || std::memcmp(p, kMediaMagic.data(), kMediaMagic.size()) != 0 || p[7] != kMediaHeaderSize ||
      p[5] > 1 || p[38] != 0 || p[39] != 0) {
    return base::fail("malformed media header");
  }
  if (p[4] != kMediaVersion) return base::fail("unsupported media version");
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

  // The declared payload length must equal the bytes after the header exactly, with no slack on
  // either side.
  if (payload_length != buffer.size() - kMediaHeaderSize) return base::fail("media payload length mismatch");
  if (!check_fragment(header, payload_length)) return base::fail("inconsistent media fragment");
  return MediaFragment{header, buffer.subspan(kMediaHeaderSize)};
}

}  // namespace net
