/*
 * Test signing support: each TestSigner holds a fresh Ed25519 key pair, whose public half the
 * updater is given and whose private half signs manifest texts into update documents. Every
 * failure throws std::runtime_error, so a broken setup ends the test at once.
 */
#include "app/src/update/testing/signer.h"

#include <stdexcept>
#include <vector>

#include "base/hex.h"

namespace update::testing {

TestSigner::TestSigner() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (raw == nullptr) throw std::runtime_error("Ed25519 key generation failed");
  // The shared_ptr frees the key with EVP_PKEY_free, so copies of a signer share one key.
  key_.reset(raw, &EVP_PKEY_free);
  size_t length = public_key_.size();
  // length goes in as the buffer size and comes back as the bytes written; anything but 32 is
  // refused.
  if (EVP_PKEY_get_raw_public_key(raw, public_key_.data(), &length) != 1 || length != 32)
    throw std::runtime_error("Ed25519 public key export failed");
}

std::string TestSigner::sign_hex(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::vector<uint8_t> signature(64);
  size_t length = signature.size();
  // Ed25519 signs the whole message in one pass, so no digest is named and EVP_DigestSign takes
  // the message itself.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, reinterpret_cast<const uint8_t*>(message.data()),
                     message.size()) != 1)
    throw std::runtime_error("Ed25519 signing failed");
  return base::to_hex(signature);
}

std::string TestSigner::document(const std::string& manifest_text) const {
  // The manifest is embedded as a JSON string, so the signature covers exactly the text a reader
  // gets back.
  return nlohmann::json{{"manifest", manifest_text}, {"signature", sign_hex(manifest_text)}}.dump();
}

nlohmann::json good_manifest() {
  return {{"expires_unix", 4102444800u},
          {"version", "0.5.0"},
          {"url", "https://updates.tovra.test/releases/Tovra-Setup-0.5.0.exe"},
          {"size", 1024u},
          {"sha256", std::string(64, 'a')}};
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  auto digest = Sha256::create();
  if (!digest || !digest->update(bytes)) throw std::runtime_error("SHA-256 failed");
  return *digest->finish_hex();
}

}  // namespace update::testing
