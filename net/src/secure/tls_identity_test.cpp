/*
 * GoogleTest checks of the TLS identity. They cover where and how the certificate and key are
 * stored, when a new pair replaces them, which stored encodings are refused or accepted, and the
 * certificate's fields. They also check that the server configuration serves only TLS 1.3 and
 * presents the pinned certificate. Most tests use a fixture that points LOCALAPPDATA at a fresh
 * temporary folder, so load_or_create_identity reads and writes only there. The file names below
 * repeat the ones in tls_identity.cpp.
 */
#include "net/src/secure/tls_identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/env.h"
#include "base/file.h"
#include "base/testing/temp_folder.h"
#include "net/src/secure/tls_test_support.h"

namespace net {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> read_bytes(const fs::path& path) { return base::read_file(path).value(); }

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Returns null when the bytes are not a certificate; callers assert on that.
X509Ptr parse_certificate(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Two-pass i2d: the first call measures the encoding, the second one writes it.
std::vector<uint8_t> der_of(X509* x) {
  std::vector<uint8_t> der(static_cast<size_t>(i2d_X509(x, nullptr)));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  return der;
}

// A self-signed certificate for any key, to try key encodings other than our own.
std::vector<uint8_t> self_signed(EVP_PKEY* key) {
  X509Ptr x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  X509_set_pubkey(x.get(), key);
  X509_sign(x.get(), key, EVP_sha256());
  return der_of(x.get());
}

// The traditional encoding of a key: SEC1 for EC keys, PKCS#1 for RSA keys.
std::vector<uint8_t> traditional_der(EVP_PKEY* key) {
  // i2d_PrivateKey writes the key type's own structure rather than PKCS#8, which is what the
  // loader must also accept.
  std::vector<uint8_t> der(static_cast<size_t>(i2d_PrivateKey(key, nullptr)));
  unsigned char* p = der.data();
  i2d_PrivateKey(key, &p);
  return der;
}

// A fresh LOCALAPPDATA for every test.
class TlsIdentityFiles : public ::testing::Test {
 protected:
  // The variable is set before any test code runs, so identity_folder resolves to `folder_` under
  // the temporary root.
  void SetUp() override {
    local_.emplace("LOCALAPPDATA", root_.path().string());
    folder_ = root_.path() / "Tovra";
    certificate_ = folder_ / "tls-certificate.der";
    key_ = folder_ / "tls-key.der";
  }
  // Restores the previous LOCALAPPDATA at the end of each test, so later tests do not see a
  // removed temporary folder.
  void TearDown() override { local_.reset(); }

  base::testing::TempFolder root_;
  fs::path folder_, certificate_, key_;
  // Held in an optional so it can be created in SetUp, after `root_` has its path.
  std::optional<base::ScopedEnvVar> local_;
};

// The pin must equal the SHA-256 of the certificate file as it is stored, and must have 64
// lower-case hexadecimal characters.
TEST_F(TlsIdentityFiles, FirstStartStoresKeyAndCertificateAndPinsTheCertificate) {
  auto identity = load_or_create_identity(Loopback::No);
  ASSERT_TRUE(identity) << identity.error().chain();
  ASSERT_TRUE(fs::exists(certificate_));
  ASSERT_TRUE(fs::exists(key_));
  EXPECT_EQ(identity->pin, certificate_pin(read_bytes(certificate_)).value());
  EXPECT_EQ(identity->pin.size(), 64u);
  EXPECT_EQ(identity->pin.find_first_not_of("0123456789abcdef"), std::string::npos);
#ifndef _WIN32
  // The private key is for the owner only, and so is its certificate (on Windows the access
  // list of base's file tests).
  for (const auto& path : {key_, certificate_}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
  }
#endif
  // No temporary file is left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 2);
}

// The key file must be one PKCS#8 structure with nothing after it, and it must be the private key
// of the stored certificate.
TEST_F(TlsIdentityFiles, StoresThePkcs8KeyOfTheCertificate) {
  ASSERT_TRUE(load_or_create_identity(Loopback::No));
  auto key_der = read_bytes(key_);
  const unsigned char* p = key_der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> pkcs8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key_der.size())), PKCS8_PRIV_KEY_INFO_free);
  ASSERT_TRUE(pkcs8);
  EXPECT_EQ(p, key_der.data() + key_der.size());
  PkeyPtr key(EVP_PKCS82PKEY(pkcs8.get()));
  ASSERT_TRUE(key);
  auto certificate = parse_certificate(read_bytes(certificate_));
  ASSERT_TRUE(certificate);
  EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1);
}

// A second start must read the stored pair unchanged rather than generating a new one.
TEST_F(TlsIdentityFiles, SecondStartReadsTheSameIdentity) {
  auto first = load_or_create_identity(Loopback::No);
  ASSERT_TRUE(first);
  auto certificate = read_bytes(certificate_);
  auto key = read_bytes(key_);
  auto second = load_or_create_identity(Loopback::No);
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(second->pin, first->pin);
  EXPECT_EQ(read_bytes(certificate_), certificate);
  EXPECT_EQ(read_bytes(key_), key);
}

// The first iteration deletes the certificate and the second deletes the key. In both cases the
// next start must regenerate and rewrite both files, and the new pin must match the new
// certificate file.
TEST_F(TlsIdentityFiles, OneFileAloneMakesANewIdentity) {
  for (bool keep_key : {true, false}) {
    SCOPED_TRACE(keep_key ? "only the key" : "only the certificate");
    auto first = load_or_create_identity(Loopback::No);
    ASSERT_TRUE(first);
    auto old_key = read_bytes(key_);
    auto old_certificate = read_bytes(certificate_);
    fs::remove(keep_key ? certificate_ : key_);
    auto second = load_or_create_identity(Loopback::No);
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_NE(second->pin, first->pin);
    EXPECT_NE(read_bytes(key_), old_key);
    EXPECT_NE(read_bytes(certificate_), old_certificate);
    EXPECT_EQ(second->pin, certificate_pin(read_bytes(certificate_)).value());
  }
}

// Two loopback identities differ from each other and from the stored one. The stored files keep
// their bytes and their modification time, which shows they were not even rewritten with the same
// content.
TEST_F(TlsIdentityFiles, LoopbackStartLeavesStoredFilesAlone) {
  ASSERT_TRUE(load_or_create_identity(Loopback::No));
  auto stored_pin = certificate_pin(read_bytes(certificate_)).value();
  auto certificate = read_bytes(certificate_);
  auto key = read_bytes(key_);
  auto modified = fs::last_write_time(key_);

  auto one = load_or_create_identity(Loopback::Yes);
  auto two = load_or_create_identity(Loopback::Yes);
  ASSERT_TRUE(one);
  ASSERT_TRUE(two);
  EXPECT_NE(one->pin, two->pin);
  EXPECT_NE(one->pin, stored_pin);
  EXPECT_EQ(read_bytes(certificate_), certificate);
  EXPECT_EQ(read_bytes(key_), key);
  EXPECT_EQ(fs::last_write_time(key_), modified);
}

// With a data folder that cannot be written, a stored identity is still the one presented
// (paired phones keep working) and a fresh one is made but not written.
TEST_F(TlsIdentityFiles, WithoutStoringAStoredIdentityIsReadAndAFreshOneIsNotWritten) {
  auto stored = load_or_create_identity(Loopback::No);
  ASSERT_TRUE(stored);
  auto again = load_or_create_identity(Loopback::No, StoreIdentity::No);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(again->pin, stored->pin);

  // With the folder gone and storing off, the start must generate a pair in memory only and must
  // not create the folder.
  fs::remove_all(folder_);
  auto fresh = load_or_create_identity(Loopback::No, StoreIdentity::No);
  ASSERT_TRUE(fresh) << fresh.error().chain();
  EXPECT_NE(fresh->pin, stored->pin);
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(TlsIdentityFiles, LoopbackStartWritesNothing) {
  ASSERT_TRUE(load_or_create_identity(Loopback::Yes));
  EXPECT_FALSE(fs::exists(certificate_));
  EXPECT_FALSE(fs::exists(key_));
}

// Three kinds of bad key file: an empty file, text, and a valid key followed by one extra byte.
// All three must fail with the same fixed message.
TEST_F(TlsIdentityFiles, RefusesAStoredKeyThatIsNoKey) {
  ASSERT_TRUE(load_or_create_identity(Loopback::No));
  auto key = read_bytes(key_);
  const std::string junk_cases[] = {"", "not a key at all", std::string(key.begin(), key.end()) + "x"};
  for (const auto& junk : junk_cases) {
    write_bytes(key_, junk);
    auto identity = load_or_create_identity(Loopback::No);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().text(), "unknown or invalid key format");
  }
  // Nothing is repaired: the bad file stays for the user to remove.
  EXPECT_EQ(base::read_text_file(key_).value(), junk_cases[2]);
}

// The first identity's key is kept, the certificate is deleted so a second identity is generated,
// and the old key is then written over the new one. Loading must fail with OpenSSL's text for a
// key that does not match the certificate.
TEST_F(TlsIdentityFiles, RefusesAKeyOfAnotherCertificate) {
  ASSERT_TRUE(load_or_create_identity(Loopback::No));
  auto key = read_bytes(key_);
  fs::remove(certificate_);
  ASSERT_TRUE(load_or_create_identity(Loopback::No));
  write_bytes(key_, std::string(key.begin(), key.end()));
  auto identity = load_or_create_identity(Loopback::No);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().text(), "key values mismatch");
}

// The message for a bad certificate comes from OpenSSL, so only its presence is checked.
TEST_F(TlsIdentityFiles, RefusesACertificateThatIsNoCertificate) {
  ASSERT_TRUE(load_or_create_identity(Loopback::No));
  write_bytes(certificate_, "junk");
  auto identity = load_or_create_identity(Loopback::No);
  ASSERT_FALSE(identity);
  EXPECT_FALSE(identity.error().text().empty());
}

// The stored key may also be in the SEC1 (EC) or PKCS#1 (RSA) encoding.
TEST_F(TlsIdentityFiles, ReadsTraditionalKeyEncodings) {
  fs::create_directories(folder_);
  PkeyPtr ec(EVP_EC_gen("P-256"));
  PkeyPtr rsa(EVP_RSA_gen(2048));
  for (EVP_PKEY* key : {ec.get(), rsa.get()}) {
    auto certificate = self_signed(key);
    auto key_der = traditional_der(key);
    write_bytes(certificate_, std::string(certificate.begin(), certificate.end()));
    write_bytes(key_, std::string(key_der.begin(), key_der.end()));
    auto identity = load_or_create_identity(Loopback::No);
    ASSERT_TRUE(identity) << identity.error().chain();
    EXPECT_EQ(identity->pin, certificate_pin(certificate).value());
  }
}

// A directory with a child at the key's path cannot be replaced by a file, so the key write fails.
// Because the key is written first, no certificate file may exist afterwards.
TEST_F(TlsIdentityFiles, KeyIsWrittenBeforeTheCertificate) {
  // A key path that cannot be replaced makes the start fail before the certificate is written.
  fs::create_directories(key_ / "blocker");
  auto identity = load_or_create_identity(Loopback::No);
  ASSERT_FALSE(identity);
  EXPECT_FALSE(fs::exists(certificate_));
}

#ifndef _WIN32
// The Linux stand-in's sources of the folder; Windows always has the shell's.
TEST(TlsIdentity, FailsWithoutTheApplicationDataFolder) {
  // Unsets every variable the folder lookup consults on this platform. Both loopback and normal
  // starts must then fail with the same message.
  base::ScopedEnvVar local("LOCALAPPDATA", std::nullopt);
  base::ScopedEnvVar xdg("XDG_DATA_HOME", std::nullopt);
  base::ScopedEnvVar home("HOME", std::nullopt);
  for (Loopback loopback : {Loopback::No, Loopback::Yes}) {
    auto identity = load_or_create_identity(loopback);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().chain(), "LOCALAPPDATA unavailable");
  }
}
#endif

// With no SHA-256 to be had (this thread's library context offers only the null provider),
// the pin is an error, never the all-zero digest.
TEST(CertificatePin, FailsWhenTheDigestFails) {
  // These bytes are only hashed, so their content does not matter.
  const std::vector<uint8_t> der{0x30, 0x03, 0x02, 0x01, 0x01};
  std::unique_ptr<OSSL_LIB_CTX, decltype(&OSSL_LIB_CTX_free)> empty(OSSL_LIB_CTX_new(), OSSL_LIB_CTX_free);
  ASSERT_TRUE(empty);
  OSSL_PROVIDER* null_provider = OSSL_PROVIDER_load(empty.get(), "null");
  ASSERT_NE(null_provider, nullptr);
  // Swaps this thread's default library context for one that offers no digests. It is restored
  // right after the call, before any assertion can end the test early.
  OSSL_LIB_CTX* previous = OSSL_LIB_CTX_set0_default(empty.get());
  auto pin = certificate_pin(der);
  OSSL_LIB_CTX_set0_default(previous);
  OSSL_PROVIDER_unload(null_provider);
  ASSERT_FALSE(pin) << *pin;
  EXPECT_EQ(pin.error().text(), "certificate pin");

  // With the normal context back, the same bytes give a full 64-character pin.
  EXPECT_EQ(certificate_pin(der).value().size(), 64u);
}

#ifndef _WIN32
// With LOCALAPPDATA unset, the identity files go under XDG_DATA_HOME instead.
TEST(TlsIdentity, FallsBackToTheXdgDataFolder) {
  base::testing::TempFolder root;
  base::ScopedEnvVar local("LOCALAPPDATA", std::nullopt);
  base::ScopedEnvVar xdg("XDG_DATA_HOME", root.path().string());
  ASSERT_TRUE(load_or_create_identity(Loopback::No));
  EXPECT_TRUE(fs::exists(root.path() / "Tovra" / "tls-key.der"));
}
#endif

// Each test gets one generated and stored identity, with the certificate's DER and its parsed
// form.
class GeneratedCertificate : public TlsIdentityFiles {
 protected:
  void SetUp() override {
    TlsIdentityFiles::SetUp();
    ASSERT_TRUE(load_or_create_identity(Loopback::No));
    certificate_der_ = read_bytes(certificate_);
    certificate_x509_ = parse_certificate(certificate_der_);
    ASSERT_TRUE(certificate_x509_);
  }
  std::vector<uint8_t> certificate_der_;
  X509Ptr certificate_x509_;
};

TEST_F(GeneratedCertificate, NamesOnlyTovraLocal) {
  int critical = 0;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate_x509_.get(), NID_subject_alt_name, &critical, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(name->type, GEN_DNS);
  std::string dns(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                  static_cast<size_t>(ASN1_STRING_length(name->d.dNSName)));
  EXPECT_EQ(dns, "tovra.local");
  GENERAL_NAMES_free(names);
}

// Subject and issuer must be equal, the signature must be ECDSA with SHA-256, and the key must be
// on prime256v1, OpenSSL's name for P-256. The certificate must verify with its own key, and its
// validity times must equal the strings set in generate_identity.
TEST_F(GeneratedCertificate, IsASelfSignedP256CertificateFor1975To4096) {
  X509* x = certificate_x509_.get();
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  EVP_PKEY* key = X509_get0_pubkey(x);
  ASSERT_NE(key, nullptr);
  char group[64] = {};
  size_t group_length = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &group_length), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(x, key), 1);

  ASN1_TIME* start = ASN1_TIME_new();
  ASN1_TIME* end = ASN1_TIME_new();
  ASN1_TIME_set_string_X509(start, "19750101000000Z");
  ASN1_TIME_set_string_X509(end, "40960101000000Z");
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(x), start), 0);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(x), end), 0);
  ASN1_TIME_free(start);
  ASN1_TIME_free(end);
}

TEST_F(GeneratedCertificate, ServesTls13WithoutAskingForAClientCertificate) {
  // Loading again reads the files stored by SetUp, so the configuration serves the same
  // certificate as `certificate_der_`.
  auto identity = load_or_create_identity(Loopback::No);
  ASSERT_TRUE(identity);
  auto h = testing::handshake(*identity->server_config);
  ASSERT_TRUE(h.server_ok) << h.server_error;
  ASSERT_TRUE(h.client_ok);
  EXPECT_EQ(SSL_version(h.client.get()), TLS1_3_VERSION);
  // The server presents exactly the stored certificate, so the pin matches what phones see.
  X509Ptr presented(SSL_get1_peer_certificate(h.client.get()));
  ASSERT_TRUE(presented);
  EXPECT_EQ(der_of(presented.get()), certificate_der_);
  EXPECT_EQ(certificate_pin(der_of(presented.get())).value(), identity->pin);
  X509Ptr client_certificate(SSL_get1_peer_certificate(h.server.get()));
  EXPECT_FALSE(client_certificate);
  const unsigned char* protocol = nullptr;
  unsigned int protocol_length = 0;
  // No protocol is selected through ALPN, because the configuration offers none.
  SSL_get0_alpn_selected(h.server.get(), &protocol, &protocol_length);
  EXPECT_EQ(protocol_length, 0u);
}

TEST_F(GeneratedCertificate, RefusesATls12Client) {
  auto identity = load_or_create_identity(Loopback::No);
  ASSERT_TRUE(identity);
  // The client is limited to TLS 1.2 only. Since the server accepts only 1.3, both sides must fail
  // and the server must report a reason.
  auto h = testing::handshake(*identity->server_config, {TLS1_2_VERSION, TLS1_2_VERSION});
  EXPECT_FALSE(h.client_ok);
  EXPECT_FALSE(h.server_ok);
  EXPECT_FALSE(h.server_error.empty());
}

}  // namespace
}  // namespace net
