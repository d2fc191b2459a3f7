// The desktop's TLS server identity: a self-signed certificate with its key, kept in the
// application data folder, and its pin (the SHA-256 of the certificate's DER) for the
// pairing QR code.
//
// Loaded once by the thread that starts the link, before the network thread exists; the
// server configuration is not changed afterwards.
#pragma once

#include <openssl/ssl.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace net {

struct TlsIdentity {
  // 64 lower-case hexadecimal characters.
  std::string pin;
  // TLS 1.3 only, no client authentication, this one certificate.
  std::shared_ptr<SSL_CTX> server_config;
};

// A loopback start makes a fresh identity in memory and neither reads nor writes files.
enum class Loopback { No, Yes };
// Whether a fresh identity is written to the data folder; without, a stored one is still read
// (a data folder that cannot be written).
enum class StoreIdentity { Yes, No };

// The folder that holds the identity files: "Tovra" in the local application data folder.
[[nodiscard]] base::Result<std::filesystem::path> identity_folder();

[[nodiscard]] base::Result<TlsIdentity> load_or_create_identity(Loopback loopback,
                                                                StoreIdentity store = StoreIdentity::Yes);

// The lower-case hexadecimal SHA-256 of the certificate's DER.
[[nodiscard]] base::Result<std::string> certificate_pin(std::span<const uint8_t> certificate_der);

// The server configuration for a certificate and key in DER (PKCS#8, SEC1 or PKCS#1).
[[nodiscard]] base::Result<std::shared_ptr<SSL_CTX>> make_server_config(std::span<const uint8_t> certificate_der,
                                                                        std::span<const uint8_t> key_der);

}  // namespace net
