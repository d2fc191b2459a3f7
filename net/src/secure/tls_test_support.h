// Test helpers: a real TLS 1.3 connection over loopback between a server connection made
// with our own code and a plain OpenSSL client, and a clock that moves on every reading.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/socket.h"
#include "net/src/secure/secure_stream.h"

namespace net::testing {

// Each reading moves the clock on by `step`. Actions registered with `at` run once, on the
// first reading at or after their time (counted from the clock's start). For use on one
// thread.
class SteppingClock final : public base::Clock {
 public:
  explicit SteppingClock(base::Duration step) : step_(step) {}
  base::TimePoint now() const override;
  void at(base::Duration when, std::function<void()> action);
  // Time passed since the start, as of the last reading.
  base::Duration elapsed() const { return last_; }

 private:
  struct Pending {
    base::Duration when;
    std::function<void()> action;
  };
  base::Duration step_;
  mutable base::Duration last_{};
  mutable int64_t readings_ = 0;
  mutable std::vector<Pending> pending_;
};

struct ClientOptions {
  int min_version = TLS1_3_VERSION;
  int max_version = TLS1_3_VERSION;
};

// The two ends of one loopback TCP connection after a TLS handshake attempt.
struct Handshake {
  bool server_ok = false;
  std::string server_error;
  bool client_ok = false;
  SslPtr server;
  base::Socket server_socket;
  SslPtr client;
  base::Socket client_socket;
  std::shared_ptr<SSL_CTX> client_config;
};

// Connects a client to a server connection made with `new_server_connection`, both on
// blocking sockets, and runs the handshake on both sides.
Handshake handshake(SSL_CTX& server_config, ClientOptions options = {});

// A connected pair whose server end is a `SecureStream` with a 10 ms receive time-out.
class TlsPair {
 public:
  static std::unique_ptr<TlsPair> connect(SSL_CTX& server_config, const base::Clock& clock = base::steady_clock());

  std::shared_ptr<SecureStream> server;

  // Who reads what the client writes: a read that comes later, or a reader already waiting
  // on the server end, which may take the bytes before anyone could see them arrive.
  enum class Reader { Later, AlreadyWaiting };
  // One TLS record per call. For a later reader it returns once the server's socket has bytes
  // to read, so that read never depends on how fast the system delivers on loopback.
  void client_write(std::string_view bytes, Reader reader = Reader::Later);
  // Reads from the client end until `count` bytes arrived (or the connection failed).
  std::string client_read(size_t count);
  // Ends the TLS session properly (close_notify).
  void client_close_notify();
  // Ends the TCP stream (FIN) without the TLS closing alert.
  void client_drop();
  // Closes the client's socket altogether.
  void client_close();

 private:
  SslPtr client_;
  base::Socket client_socket_;
  base::SocketHandle server_socket_ = base::kNoSocket;  // owned by `server`
  std::shared_ptr<SSL_CTX> client_config_;
};

// A fresh identity's server configuration, made in memory.
std::shared_ptr<SSL_CTX> loopback_server_config();

}  // namespace net::testing
