// Test support: an HTTPS server on 127.0.0.1 with a certificate authority of its own. It
// serves one connection at a time from its own thread, answers each path with a scripted
// response and records the paths asked for.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/socket.h"

namespace update::testing {

struct TestResponse {
  enum class Body {
    // The whole body, then a clean close.
    Whole,
    // Content-Length announces the whole body, half of it is sent, then the connection drops.
    CutShort,
    // Half the body is sent, then nothing more until the client goes or the server stops.
    Stall,
    // The body one byte every 100 ms: slow, but never still.
    Trickle,
  };
  int status = 200;
  std::string body;
  Body mode = Body::Whole;
  // Extra header lines, each ending in "\r\n".
  std::string headers;
};

class HttpsTestServer {
 public:
  // A fresh CA and a certificate for `host` signed by it. A `max_tls_version` (TLS1_1_VERSION,
  // ...) caps what the server speaks, with every security level allowed, as an outdated
  // server would.
  explicit HttpsTestServer(std::string host = "updates.tovra.test", int max_tls_version = 0);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  uint16_t port() const { return port_; }
  // The CA certificate, PEM: what a client must trust.
  const std::string& ca_pem() const { return ca_pem_; }
  // "HOST:443:127.0.0.1:PORT", for the client's connect-to list.
  std::string connect_to() const;

  void set_response(const std::string& path, TestResponse response);
  std::vector<std::string> requested_paths() const;
  // The head of each request (request line and header lines), in order.
  std::vector<std::string> request_heads() const;

 private:
  void serve();
  void answer(base::SocketHandle socket);

  std::string host_;
  std::string ca_pem_;
  std::shared_ptr<SSL_CTX> context_;
  base::Socket listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable base::Mutex mutex_;
  std::map<std::string, TestResponse> responses_ GUARDED_BY(mutex_);
  std::vector<std::string> requested_ GUARDED_BY(mutex_);
  std::vector<std::string> heads_ GUARDED_BY(mutex_);
  std::thread thread_;
};

// A certificate authority of its own and a certificate for `host` it signed, as PEM texts;
// also used to build a second, untrusted authority.
struct TestCertificates {
  std::string ca_pem;
  std::shared_ptr<SSL_CTX> server_context;
};
TestCertificates make_test_certificates(const std::string& host);

}  // namespace update::testing
