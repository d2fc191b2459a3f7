/*
 * A loopback HTTPS server for tests that makes its own root and leaf certificates, listens on a
 * port the system picks, and answers one connection at a time on a background thread. Each request
 * head and path is recorded, and the response set for that path is sent whole, trickled, cut short
 * or stalled. A stop flag, polled every 20 ms, ends the thread; the destructor sets it and joins.
 */
#include "app/src/update/testing/https_test_server.h"

#include <csignal>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <stdexcept>

namespace update::testing {

namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test HTTPS server: ") + what);
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key make_key() {
  // A fresh P-256 key for each certificate.
  Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  require(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  require(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension");
  X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const std::string& name, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  Cert cert(X509_new(), &X509_free);
  require(cert != nullptr, "certificate");
  // The value 2 means an X.509 version 3 certificate, which is needed to carry the extensions
  // below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour before now until 24 hours after.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  // With no issuer the certificate is self-signed: its own subject is the issuer name and its own
  // key signs it.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject);
  X509_set_pubkey(cert.get(), key);
  X509* issuer_cert = issuer != nullptr ? issuer : cert.get();
  if (ca) {
    add_extension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    // The leaf carries the host as its DNS subject alternative name, which a client's host check
    // matches.
    add_extension(cert.get(), issuer_cert, NID_subject_alt_name, ("DNS:" + name).c_str());
  }
  add_extension(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  require(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The memory BIO's data is not NUL-terminated, so the returned length bounds the copy.
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    // Any other status gets a generic reason phrase.
    default: return "Status";
  }
}

bool write_all(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    // At most 1 MiB per call, since SSL_write takes an int length; any failed write ends the whole
    // send.
    int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

TestCertificates make_test_certificates(const std::string& host) {
  Key ca_key = make_key();
  // Serial 1 for the root and 2 for the leaf; only the root's PEM is returned, for the client to
  // trust, while the leaf and its key stay in the server context.
  Cert ca = make_cert(ca_key.get(), "Tovra Test Root", nullptr, nullptr, 1, true);
  Key leaf_key = make_key();
  Cert leaf = make_cert(leaf_key.get(), host, ca.get(), ca_key.get(), 2, false);
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  require(context != nullptr && SSL_CTX_use_certificate(context.get(), leaf.get()) == 1 &&
              SSL_CTX_use_PrivateKey(context.get(), leaf_key.get()) == 1,
          "server context");
  return {to_pem(ca.get()), context};
}

HttpsTestServer::HttpsTestServer(std::string host, int max_tls_version) : host_(std::move(host)) {
#ifndef _WIN32
  // OpenSSL writes to the socket itself: a client that has gone must not end the test.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  TestCertificates certificates = make_test_certificates(host_);
  ca_pem_ = certificates.ca_pem;
  context_ = certificates.server_context;
  // A nonzero cap lets the handshake use protocols from TLS 1.0 up to max_tls_version, with
  // security level 0 so old ciphers are allowed too.
  if (max_tls_version != 0) {
    SSL_CTX_set_security_level(context_.get(), 0);
    require(SSL_CTX_set_min_proto_version(context_.get(), TLS1_VERSION) == 1 &&
                SSL_CTX_set_max_proto_version(context_.get(), max_tls_version) == 1 &&
                SSL_CTX_set_cipher_list(context_.get(), "DEFAULT:@SECLEVEL=0") == 1,
            "server protocol versions");
  }

  auto listener = base::open_socket(base::SocketType::Stream);
  require(listener.has_value(), "socket");
  listener_ = std::move(*listener);
  // Port 0 lets the system pick a free port; it is read back from the bound socket below.
  require(base::bind_socket(listener_.get(), base::SocketAddress::ipv4({127, 0, 0, 1}, 0)).has_value() &&
              base::listen_on(listener_.get(), 8).has_value(),
          "listen");
  auto address = base::local_address(listener_.get());
  require(address.has_value(), "listen");
  port_ = address->port;
  // The thread starts last, once every member it reads is set.
  thread_ = std::thread([this] { serve(); });
}

HttpsTestServer::~HttpsTestServer() {
  // serve checks the flag every 20 ms, and the trickle and stall modes check it too, so join
  // returns soon after.
  stop_ = true;
  thread_.join();
}

// The client maps the host's port 443 to the loopback port, so the URL keeps its host and the
// certificate still matches.
std::string HttpsTestServer::connect_to() const { return host_ + ":443:127.0.0.1:" + std::to_string(port_); }

void HttpsTestServer::set_response(const std::string& path, TestResponse response) {
  // The lock is needed because the serving thread reads responses_ while tests set them.
  base::MutexLock lock(mutex_);
  responses_[path] = std::move(response);
}

std::vector<std::string> HttpsTestServer::requested_paths() const {
  base::MutexLock lock(mutex_);
  return requested_;
}

std::vector<std::string> HttpsTestServer::request_heads() const {
  base::MutexLock lock(mutex_);
  return heads_;
}

void HttpsTestServer::serve() {
  while (!stop_) {
    auto ready = base::wait_socket(listener_.get(), base::WaitFor::Read, std::chrono::milliseconds(20));
    // A timeout or a wait error just loops back to check the stop flag.
    if (!ready || !*ready) continue;
    auto accepted = base::accept_connection(listener_.get());
    if (!accepted) continue;
    // Connections are answered in turn: the next accept waits until this answer returns.
    answer(accepted->socket.get());
  }
}

void HttpsTestServer::answer(base::SocketHandle socket) {
  (void)base::set_receive_timeout(socket, std::chrono::seconds(5));
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context_.get()), &SSL_free);
  // OpenSSL takes a Windows socket handle through the same call, as an int.
  SSL_set_fd(ssl.get(), static_cast<int>(socket));
  if (SSL_accept(ssl.get()) != 1) return;

  std::string request;
  char buffer[4096];
  // Reads until the blank line that ends the head, or 64 KiB; any request body is ignored.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    int n = SSL_read(ssl.get(), buffer, sizeof(buffer));
    if (n <= 0) return;
    request.append(buffer, static_cast<size_t>(n));
  }
  // The path is the text between the first two spaces: "GET /a HTTP/1.1" gives "/a".
  size_t path_start = request.find(' ') + 1;
  std::string path = request.substr(path_start, request.find(' ', path_start) - path_start);

  // A path with no response set gets 404 "not found".
  TestResponse response{404, "not found"};
  {
    base::MutexLock lock(mutex_);
    requested_.push_back(path);
    heads_.push_back(request.substr(0, request.find("\r\n\r\n")));
    if (auto it = responses_.find(path); it != responses_.end()) response = it->second;
  }
  // Content-Length is always the full body size, so a cut or stalled body falls short of it; each
  // line in response.headers must end with CRLF.
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n" +
                     "Content-Length: " + std::to_string(response.body.size()) + "\r\n" + response.headers +
                     "Connection: close\r\n\r\n";
  if (!write_all(ssl.get(), head)) return;
  std::string_view body = response.body;
  if (response.mode == TestResponse::Body::Whole) {
    // close_notify is sent only after the whole body has been written.
    if (write_all(ssl.get(), body)) SSL_shutdown(ssl.get());
    return;
  }
  if (response.mode == TestResponse::Body::Trickle) {
    // Trickle sends one byte every 100 ms until done or stopped.
    for (size_t i = 0; i < body.size() && !stop_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!write_all(ssl.get(), body.substr(i, 1))) return;
    }
    SSL_shutdown(ssl.get());
    return;
  }
  // CutShort and Stall both send the first half of the body: 5 bytes of 10.
  if (!write_all(ssl.get(), body.substr(0, body.size() / 2))) return;
  if (response.mode == TestResponse::Body::CutShort) return;  // no close_notify: the connection just drops
  // Stall: wait for the client to give up, or for the server to stop.
  while (!stop_) {
    auto ready = base::wait_socket(socket, base::WaitFor::Read, std::chrono::milliseconds(20));
    if (!ready) return;
    if (!*ready) continue;
    auto received = base::receive_bytes(socket, std::span(reinterpret_cast<uint8_t*>(buffer), sizeof(buffer)));
    if (!received || *received == 0) return;
  }
}

}  // namespace update::testing
