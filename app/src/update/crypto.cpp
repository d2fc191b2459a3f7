/*
 * Wraps OpenSSL's EVP interface. A Sha256 owns one digest context: create initialises it, update
 * feeds it and finish_hex closes it into hex. ed25519_verify builds a key and a context for each
 * call, and both are freed on every return path.
 */
#include "app/src/update/crypto.h"

#include "base/hex.h"

namespace update {

base::Result<Sha256> Sha256::create() {
  std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  // A null context and a failed init both fail, so a Sha256 is never built around an uninitialised
  // context.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return base::fail("SHA-256 is unavailable");
  return Sha256(std::move(ctx));
}

base::Result<void> Sha256::update(std::span<const uint8_t> bytes) {
  if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) return base::fail("SHA-256 update failed");
  return {};
}

base::Result<std::string> Sha256::finish_hex() {
  std::array<uint8_t, 32> digest{};
  unsigned length = 0;
  // A length other than 32 also fails, so the hex is always 64 digits.
  if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1 || length != digest.size())
    return base::fail("SHA-256 finish failed");
  return base::to_hex(digest);
}

bool ed25519_verify(const Ed25519PublicKey& key, std::span<const uint8_t> message, std::span<const uint8_t> signature) {
  // A signature of the wrong length is refused before any OpenSSL object is made.
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, so the digest type is null and the message is checked in one
  // DigestVerify call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace update
