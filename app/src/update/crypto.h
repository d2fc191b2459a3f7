// SHA-256 and Ed25519 verification through OpenSSL.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace update {

// An incremental SHA-256 (FIPS 180-4).
class Sha256 {
 public:
  [[nodiscard]] static base::Result<Sha256> create();
  [[nodiscard]] base::Result<void> update(std::span<const uint8_t> bytes);
  // The digest as 64 lower-case hexadecimal digits; the state is spent afterwards.
  [[nodiscard]] base::Result<std::string> finish_hex();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  explicit Sha256(std::unique_ptr<EVP_MD_CTX, Free> ctx) : ctx_(std::move(ctx)) {}
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

using Ed25519PublicKey = std::array<uint8_t, 32>;

// True only for a 64-byte signature by the key over exactly `message` (RFC 8032, which also
// refuses a non-canonical S).
bool ed25519_verify(const Ed25519PublicKey& key, std::span<const uint8_t> message, std::span<const uint8_t> signature);

}  // namespace update
