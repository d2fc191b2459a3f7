// The phone's end of the TLS control connection: connect, check the desktop's certificate
// against the pin of the QR code, and exchange control lines.
//
// Besides the test phone itself, the desktop's tests use it to play a misbehaving phone: a
// client capped at TLS 1.2, raw first lines, or a connection that says nothing.
//
// One thread uses a client at a time.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "net/src/secure/control.h"

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace phone_sim {

using Millis = std::chrono::milliseconds;

enum class TlsVersions { Tls13Only, Tls12Only };
enum class PinCheck { Verify, Skip };

struct ConnectOptions {
  std::string host;
  uint16_t port = 0;
  std::string pin;  // 64 hexadecimal digits, either case
  TlsVersions versions = TlsVersions::Tls13Only;
  PinCheck pin_check = PinCheck::Verify;
  Millis timeout{5000};  // for the TCP connect and for the handshake
};

class ControlClient {
 public:
  // Connects, completes the handshake and checks the pin. A certificate whose pin differs
  // is refused ("desktop certificate does not match the pairing pin") before anything is sent.
  [[nodiscard]] static base::Result<std::unique_ptr<ControlClient>> connect(const ConnectOptions& options);
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // The pin of the certificate the desktop presented.
  const std::string& server_pin() const { return server_pin_; }
  // The addresses of the TCP connection; media datagrams go from the local one to the
  // desktop's, which is how the desktop tells the phone's datagrams from others.
  const sockaddr_storage& local_address() const { return local_; }
  const sockaddr_storage& peer_address() const { return peer_; }

  // Writes the bytes as they are, no line feed added.
  [[nodiscard]] base::Result<void> write_raw(std::string_view bytes, Millis timeout = Millis{2000});
  // Writes the message's line.
  [[nodiscard]] base::Result<void> send(const net::Control& message, Millis timeout = Millis{2000});

  // The next line with its line feed, or none when no whole line came within the time-out.
  // Fails with "control channel closed by the desktop" when the desktop ended the connection.
  [[nodiscard]] base::Result<std::optional<std::string>> read_line(Millis timeout);
  // The next line parsed; a line that does not parse is an error.
  [[nodiscard]] base::Result<std::optional<net::Control>> receive(Millis timeout);

  // True when the desktop ends the connection (orderly or not) within the time-out without
  // sending a line; false on time-out; a line that arrives instead is an error.
  [[nodiscard]] base::Result<bool> wait_for_close(Millis timeout);

  // Sends the TLS closing alert and closes the socket; afterwards every call fails.
  void close();
  // Drops the TCP connection without the closing alert.
  void abort();

 private:
  ControlClient() = default;
  base::Result<void> handshake(const ConnectOptions& options);
  // Reads what is available into the buffer, waiting at most until the deadline.
  base::Result<void> fill(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> take_line();

  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  base::UniqueFd socket_;
  sockaddr_storage local_{};
  sockaddr_storage peer_{};
  std::string server_pin_;
  std::string buffer_;  // received bytes not yet returned as lines
  bool peer_closed_ = false;
};

// The first exchange: `Hello`, then the desktop's `Welcome`.
struct PairedSession {
  std::unique_ptr<ControlClient> client;
  net::control::Welcome welcome;
};

// Connects, sends `hello` and waits for `Welcome`. A desktop that refuses closes the
// connection, which fails with "desktop closed the connection instead of answering hello".
[[nodiscard]] base::Result<PairedSession> connect_and_hello(const ConnectOptions& options,
                                                            const net::control::Hello& hello,
                                                            Millis welcome_timeout = Millis{10000});

}  // namespace phone_sim
