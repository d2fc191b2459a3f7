// Test support: a fresh Ed25519 release key that signs manifests, and update documents
// built from manifest members.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "app/src/update/crypto.h"

namespace update::testing {

class TestSigner {
 public:
  TestSigner();
  const Ed25519PublicKey& public_key() const { return public_key_; }
  // The signature as 128 lower-case hexadecimal digits.
  std::string sign_hex(std::string_view message) const;
  // {"manifest": <text>, "signature": <its signature>}.
  std::string document(const std::string& manifest_text) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
  Ed25519PublicKey public_key_{};
};

// A manifest that passes every check for host "updates.tovra.test", expiring in 2100.
nlohmann::json good_manifest();

std::string sha256_hex(std::span<const uint8_t> bytes);

}  // namespace update::testing
