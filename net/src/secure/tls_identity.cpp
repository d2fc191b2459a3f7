/*
 * Creates, stores and loads the desktop's TLS server identity, and turns its DER bytes into a pin
 * and a server configuration. load_or_create_identity first resolves the data folder, then either
 * generates a fresh P-256 key and self-signed certificate in memory or reads the two stored files.
 * When it generates one and storing is wanted, it writes both files, key first. Whichever way the
 * bytes were obtained, the same certificate DER feeds both certificate_pin and make_server_config,
 * so the pin always covers the exact bytes the handshake presents. Errors carry the text of
 * OpenSSL's error queue where it has one, otherwise a fixed fallback.
 */
#include "net/src/secure/tls_identity.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <system_error>

#include "base/file.h"
#include "base/hex.h"
#include "base/random.h"
#include "net/src/secure/secure_stream.h"
#include "platform/win32/known_folders.h"

namespace net {

namespace {

namespace fs = std::filesystem;

constexpr const char* kCertificateFile = "tls-certificate.der";
constexpr const char* kKeyFile = "tls-key.der";

// Deleter that calls an OpenSSL free function, so each owned OpenSSL object is released on every
// early return below.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Freer<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;

// The certificate and key exactly as they are stored on disk: the certificate as X.509 DER, and
// the key as PKCS#8 DER when it is generated here.
struct Identity {
  std::vector<uint8_t> certificate_der;
  std::vector<uint8_t> key_der;
};

// Takes the oldest queued OpenSSL error as the message, so callers must clear the queue before the
// step they report on.
base::Error generator_error(std::string_view fallback) { return base::Error(tls_library_error_text(fallback)); }

// The DER of an OpenSSL object through its i2d function.
template <typename T>
base::Result<std::vector<uint8_t>> to_der(const T* object, int (*i2d)(const T*, unsigned char**), std::string_view what) {
  // The first call, with no output buffer, only measures the encoding; zero or a negative result
  // means the object cannot be encoded.
  int length = i2d(object, nullptr);
  if (length <= 0) return base::fail(generator_error(what));
  std::vector<uint8_t> der(static_cast<size_t>(length));
  unsigned char* out = der.data();
  // The second call writes into `der` and advances `out`; a length different from the measured one
  // is treated as a failure rather than as a partial encoding.
  if (i2d(object, &out) != length) return base::fail(generator_error(what));
  return der;
}

base::Result<Identity> generate_identity() {
  // Clears errors left over from earlier calls on this thread, so a failure below reports its own
  // cause.
  ERR_clear_error();
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::fail(generator_error("cannot generate the key pair"));

  X509Ptr certificate(X509_new());
  if (!certificate) return base::fail(generator_error("cannot create the certificate"));
  X509* x = certificate.get();

  // A random positive serial number of 127 bits.
  std::array<uint8_t, 16> serial_bytes{};
  // Sixteen random bytes with the top bit of the first one cleared give a value below 2^127, which
  // stays positive when it is read as a signed ASN.1 integer.
  TRY(base::fill_random(serial_bytes));
  serial_bytes[0] &= 0x7F;
  BignumPtr serial(BN_bin2bn(serial_bytes.data(), static_cast<int>(serial_bytes.size()), nullptr));

  X509_NAME* name = X509_get_subject_name(x);
  // The steps are chained with && so that the first failure stops the rest; a null `serial` from
  // BN_bin2bn is caught here too. Issuer and subject are the same name, which makes the
  // certificate self-signed, and it carries fixed not-before and not-after times rather than times
  // derived from now.
  bool built = X509_set_version(x, X509_VERSION_3) == 1 && serial &&
               BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) != nullptr &&
               ASN1_TIME_set_string_X509(X509_getm_notBefore(x), "19750101000000Z") == 1 &&
               ASN1_TIME_set_string_X509(X509_getm_notAfter(x), "40960101000000Z") == 1 &&
               X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>("Tovra desktop"), -1, -1, 0) == 1 &&
               X509_set_issuer_name(x, name) == 1 && X509_set_pubkey(x, key.get()) == 1;
  if (!built) return base::fail(generator_error("cannot build the certificate"));

  // Adds one DNS subject alternative name, built from a configuration string with no configuration
  // database.
  ExtensionPtr san(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:tovra.local"));
  if (!san || X509_add_ext(x, san.get(), -1) != 1) return base::fail(generator_error("cannot build the certificate"));
  // Signing comes last, after every field and extension is in place, because any later change
  // would invalidate the signature.
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) return base::fail(generator_error("cannot sign the certificate"));

  // The key is wrapped as PKCS#8 so the stored key file is in one standard encoding;
  // make_server_config also accepts the others.
  Pkcs8Ptr pkcs8(EVP_PKEY2PKCS8(key.get()));
  if (!pkcs8) return base::fail(generator_error("cannot encode the key"));

  Identity identity;
  identity.certificate_der = TRY(to_der<X509>(x, i2d_X509, "cannot encode the certificate"));
  identity.key_der = TRY(to_der<PKCS8_PRIV_KEY_INFO>(pkcs8.get(), i2d_PKCS8_PRIV_KEY_INFO, "cannot encode the key"));
  return identity;
}

// Whether the file exists; a failure to tell (other than its absence) is returned.
base::Result<bool> file_exists(const fs::path& path) {
  // The error_code overload of fs::status is used, so no exception escapes; a path that does not
  // exist is reported as false, not as an error.
  std::error_code error;
  fs::file_status status = fs::status(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return base::fail(fmt::format("cannot examine {}: {}", path.string(), error.message()));
  }
  return fs::exists(status);
}

}  // namespace

base::Result<fs::path> identity_folder() {
  std::optional<fs::path> data = win32::local_app_data();
  if (!data) return base::fail("LOCALAPPDATA unavailable");
  return *data / "Tovra";
}

base::Result<std::string> certificate_pin(std::span<const uint8_t> certificate_der) {
  // SHA-256 always yields 32 bytes, which become 64 lower-case hexadecimal characters.
  std::array<uint8_t, 32> digest{};
  unsigned int length = 0;
  ERR_clear_error();
  // A failed digest leaves zeros, which must never reach a QR code as a pin.
  if (EVP_Digest(certificate_der.data(), certificate_der.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    return base::fail(base::Error(tls_library_error_text("SHA-256 unavailable")).context("certificate pin"));
  }
  return base::to_hex(digest, base::HexCase::Lower);
}

base::Result<std::shared_ptr<SSL_CTX>> make_server_config(std::span<const uint8_t> certificate_der,
                                                         std::span<const uint8_t> key_der) {
  ERR_clear_error();
  // d2i advances `key_end` past the bytes it parsed. The empty case is short-circuited so the
  // parser never sees a zero length.
  const unsigned char* key_end = key_der.data();
  PkeyPtr key(key_der.empty() ? nullptr
                              : d2i_AutoPrivateKey(nullptr, &key_end, static_cast<long>(key_der.size())));
  // Bytes after the key's structure mean the file is not one DER key.
  if (!key || key_end != key_der.data() + key_der.size()) {
    // The queue is dropped and a fixed text is returned, so every key that cannot be parsed gives
    // the same message whatever OpenSSL reported.
    ERR_clear_error();
    return base::fail("unknown or invalid key format");
  }

  const unsigned char* certificate_end = certificate_der.data();
  X509Ptr certificate(certificate_der.empty()
                          ? nullptr
                          : d2i_X509(nullptr, &certificate_end, static_cast<long>(certificate_der.size())));
  if (!certificate) return base::fail(tls_library_error_text("invalid certificate"));
  // The pin covers the file's bytes, so they must be exactly what the handshake presents.
  if (certificate_end != certificate_der.data() + certificate_der.size()) {
    return base::fail("invalid certificate: trailing bytes after the certificate");
  }

  // The context is shared through shared_ptr with SSL_CTX_free as its deleter. The connections
  // made from it can hold it for as long as they need it.
  std::shared_ptr<SSL_CTX> config(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!config) return base::fail(tls_library_error_text("cannot create the TLS configuration"));
  SSL_CTX* ctx = config.get();
  // Setting the minimum and the maximum to the same version means a peer offering only TLS 1.2
  // fails the handshake.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return base::fail(tls_library_error_text("cannot limit the TLS configuration to TLS 1.3"));
  }
  // With SSL_VERIFY_NONE on the server, no client certificate is requested.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // The context takes its own references to the certificate and key, so the local owners can free
  // theirs on return. check_private_key refuses a key that does not belong to the certificate,
  // with OpenSSL's own text.
  if (SSL_CTX_use_certificate(ctx, certificate.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return base::fail(tls_library_error_text("certificate and key refused"));
  }
  return config;
}

base::Result<TlsIdentity> load_or_create_identity(Loopback loopback, StoreIdentity store) {
  // The folder is resolved before anything else, so even a loopback start fails when there is no
  // application data folder.
  const fs::path folder = TRY(identity_folder());
  Identity identity;
  if (loopback == Loopback::Yes) {
    // Nothing is stored on a loopback start, so a folder that cannot be made (a read-only
    // disk) changes nothing.
    const base::Result<void> made = base::create_folders(folder);
    static_cast<void>(made);
    identity = TRY(generate_identity());
  } else {
    // When not storing, the folder is not created, so a start that cannot write leaves no empty
    // folder behind.
    if (store == StoreIdentity::Yes) TRY(base::create_folders(folder));
    const fs::path certificate_path = folder / kCertificateFile;
    const fs::path key_path = folder / kKeyFile;
    // Both files must exist for the stored identity to be used. If either is missing, a new pair
    // replaces both, because a lone key or a lone certificate cannot be trusted to match the
    // other. A file that cannot be read fails the start rather than being replaced.
    if (TRY(file_exists(certificate_path)) && TRY(file_exists(key_path))) {
      identity.certificate_der = TRY(base::read_file(certificate_path));
      identity.key_der = TRY(base::read_file(key_path));
    } else {
      identity = TRY(generate_identity());
      if (store == StoreIdentity::Yes) {
        // Each file is replaced whole, so an interrupted start never leaves a truncated one;
        // the key goes first and both stay readable by their owner only.
        TRY(base::replace_file_atomically(key_path, identity.key_der, 0600));
        TRY(base::replace_file_atomically(certificate_path, identity.certificate_der, 0600));
      }
    }
  }

  TlsIdentity result;
  // The pin and the configuration are built from the same DER bytes. A stored file that is invalid
  // fails here, and the file is left untouched.
  result.pin = TRY(certificate_pin(identity.certificate_der));
  result.server_config = TRY(make_server_config(identity.certificate_der, identity.key_der));
  return result;
}

}  // namespace net
