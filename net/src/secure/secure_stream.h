// The TLS control connection of one phone: the server connection and its TCP socket behind
// one lock.
//
// Two threads share a stream: the network thread writes messages and shuts the stream down,
// the control reader thread reads lines. A read holds the lock for one attempt only (the
// socket's short receive time-out bounds it) and waits between attempts without it, so a
// writer is held up by at most one read attempt.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/socket.h"

namespace net {

// Whether a failed read or write may succeed when tried again: the socket's time-out expired
// or a TLS record is still incomplete.
enum class IoErrorKind { TimedOut, Other };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  base::Error error;
};

template <typename T>
using IoResult = tl::expected<T, IoError>;

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// A TLS connection made from `config` that reads and writes the socket directly
// (blocking or not, with the socket's time-outs), its role not yet set. It does not own the
// socket. Writes to a peer that has gone fail with an error instead of raising SIGPIPE, and
// calls interrupted by a signal are repeated.
[[nodiscard]] base::Result<SslPtr> new_socket_connection(SSL_CTX& config, base::SocketHandle socket);
// The same as the server's end, the desktop's.
[[nodiscard]] base::Result<SslPtr> new_server_connection(SSL_CTX& config, base::SocketHandle socket);

// The error of a TLS call on `ssl` that returned `result`; a time-out of the socket is
// `IoErrorKind::TimedOut`. Empties the thread's TLS error queue.
IoError tls_io_error(const SSL& ssl, int result);

// The text of the oldest entry of the thread's TLS error queue, or `fallback` when the queue
// is empty; empties the queue.
std::string tls_library_error_text(std::string_view fallback);

using base::ShutdownDirection;

class SecureStream {
 public:
  // `tls` has completed its handshake over `socket`. The clock measures the read retries.
  static std::shared_ptr<SecureStream> create(SslPtr tls, base::Socket socket,
                                              const base::Clock& clock = base::steady_clock());

  SecureStream(const SecureStream&) = delete;
  SecureStream& operator=(const SecureStream&) = delete;

  // Plaintext bytes placed in `buffer`; 0 when the phone closed the TLS session properly.
  // Time-outs are retried for up to 3 seconds before one is returned.
  [[nodiscard]] IoResult<size_t> read(std::span<uint8_t> buffer);

  // The count of bytes taken (all of them); the records they made are on the socket when
  // this returns.
  [[nodiscard]] IoResult<size_t> write(std::span<const uint8_t> bytes);
  [[nodiscard]] IoResult<size_t> write(std::string_view bytes) {
    return write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }

  // True once the phone has closed or reset its end of the connection, whether or not a read
  // has reached that end yet.
  [[nodiscard]] bool peer_closed();

  // Shuts the socket down in that direction; no TLS closing alert is sent.
  [[nodiscard]] base::Result<void> shutdown(ShutdownDirection direction);

  const base::Clock& clock() const { return clock_; }

 private:
  SecureStream(SslPtr tls, base::Socket socket, const base::Clock& clock);

  const base::Clock& clock_;
  base::Mutex mutex_;
  // The socket is declared first so that it closes after the connection.
  base::Socket socket_ GUARDED_BY(mutex_);
  SslPtr tls_ GUARDED_BY(mutex_);
};

}  // namespace net
