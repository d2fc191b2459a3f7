/*
 * Runs the phone's side of the control channel: a non-blocking TCP socket wrapped in OpenSSL, with
 * every wait bounded by `poll` against a deadline. `connect` chains `connect_tcp`, `handshake`
 * (which derives the desktop's pin from its DER certificate) and the pin comparison. Reads go
 * `receive` → `read_line` → `take_line`/`fill`, gathering bytes in `buffer_` until a line feed
 * arrives. `fill` sets `peer_closed_` when the desktop ends the connection; `close` and
 * `wait_for_close` then act on it. Each OpenSSL call is preceded by clearing the error queue and
 * `errno`, so classifying a failure sees only that call's errors.
 */
#include "net/src/phone/control_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "net/src/secure/client_connection.h"
#include "net/src/secure/secure_stream.h"
#include "net/src/secure/tls_identity.h"

namespace phone_sim {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Lines from the desktop are short; anything this long without a line feed is garbage.
constexpr size_t kMaxIncomingLine = 65536;

std::string errno_text(int code) { return std::strerror(code); }

// The oldest queued OpenSSL error, or `fallback`; the queue is left empty.
std::string tls_text(std::string_view fallback) {
  // Takes the oldest queued error, then discards the rest, so later calls start from an empty
  // queue.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  // Truncates to the 256-byte buffer.
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

// Milliseconds left before the deadline for `poll`, clamped to [0, 3 600 000] so it fits an int. A
// deadline 2.5 s away gives 2500, and a past one gives 0, making `poll` return at once.
int remaining_ms(SteadyTime deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
}

// Waits for the socket to become readable or writable; false on time-out.
base::Result<bool> wait_socket(int fd, short events, SteadyTime deadline) {
  // Any event counts as ready, including errors and hang-ups; the caller's next socket or TLS call
  // reports them. EINTR retries with the time recomputed.
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return base::fail(errno_text(errno));
  }
}

base::Result<base::UniqueFd> connect_tcp(const std::string& host, uint16_t port, SteadyTime deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Any address family, and the port is passed as a numeric string.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return base::fail(base::Error(gai_strerror(rc)).context(fmt::format("resolve {}", host)));
  }
  // Frees the address list on every return path.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  std::string last_error = "no address";
  // Tries each resolved address in turn and reports only the last failure. The deadline is shared
  // across all of them, so a slow first address can leave the rest a zero wait.
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Non-blocking so that the connect can be bounded by `poll`.
    base::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd) {
      last_error = errno_text(errno);
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last_error = errno_text(errno);
        continue;
      }
      auto ready = wait_socket(fd.get(), POLLOUT, deadline);
      // A failing `poll` ends the whole attempt instead of moving on to the next address.
      if (!ready) return base::fail(ready.error());
      if (!*ready) {
        last_error = "connection timed out";
        continue;
      }
      // Once the socket is writable, SO_ERROR holds the outcome of the pending connect.
      int error = 0;
      socklen_t length = sizeof(error);
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        last_error = errno_text(error);
        continue;
      }
    }
    // Disables Nagle's algorithm so short control lines go out without delay.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
  }
  return base::fail(base::Error(last_error).context(fmt::format("connect to {} port {}", host, port)));
}

// An end of the connection that the desktop caused: orderly, dropped, or reset.
bool is_connection_end(int ssl_error, unsigned long library_error) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return true;
  if (ssl_error == SSL_ERROR_SYSCALL) return library_error == 0;  // EOF or a socket error
  if (ssl_error == SSL_ERROR_SSL) return ERR_GET_REASON(library_error) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
  return false;
}

}  // namespace

base::Result<std::unique_ptr<ControlClient>> ControlClient::connect(const ConnectOptions& options) {
  std::unique_ptr<ControlClient> client(new ControlClient());
  // This deadline covers only the TCP connect; `handshake` starts a new one of the same length, so
  // a full connect can take about twice `options.timeout`.
  SteadyTime deadline = std::chrono::steady_clock::now() + options.timeout;
  client->socket_ = TRY(connect_tcp(options.host, options.port, deadline));
  // Records both ends of the TCP connection for the media datagrams.
  socklen_t length = sizeof(client->local_);
  ::getsockname(client->socket_.get(), reinterpret_cast<sockaddr*>(&client->local_), &length);
  length = sizeof(client->peer_);
  ::getpeername(client->socket_.get(), reinterpret_cast<sockaddr*>(&client->peer_), &length);
  TRY_CONTEXT(client->handshake(options), "TLS handshake");
  // Only the expected pin is lower-cased before the exact comparison, so it matches only when
  // `server_pin_` is itself lower-case.
  if (options.pin_check == PinCheck::Verify) {
    std::string expected = options.pin;
    for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (client->server_pin_ != expected) {
      // Drops the socket without the closing alert, so nothing at all is sent to a desktop that
      // failed the check.
      client->abort();
      return base::fail(base::Error(fmt::format("the desktop presented {}, the pairing pin is {}", client->server_pin_,
                                                expected))
                            .context("desktop certificate does not match the pairing pin"));
    }
  }
  return client;
}

base::Result<void> ControlClient::handshake(const ConnectOptions& options) {
  ERR_clear_error();
  context_ = SSL_CTX_new(TLS_client_method());
  if (context_ == nullptr) return base::fail(tls_text("cannot create a TLS context"));
  // Minimum and maximum are set to one version, so a Tls12Only client cannot agree to TLS 1.3, and
  // the default client cannot agree to 1.2.
  int version = options.versions == TlsVersions::Tls12Only ? TLS1_2_VERSION : TLS1_3_VERSION;
  SSL_CTX_set_min_proto_version(context_, version);
  SSL_CTX_set_max_proto_version(context_, version);
  // The desktop's certificate is self-signed; trust comes from the pin of the QR code, which
  // is checked once the handshake is done and before anything is sent.
  SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
  // The desktop's socket layer: a write to a desktop that has gone fails instead of raising
  // SIGPIPE.
  ssl_ = TRY(net::new_client_connection(*context_, socket_.get())).release();
  SteadyTime deadline = std::chrono::steady_clock::now() + options.timeout;
  for (;;) {
    ERR_clear_error();
    // Reset so that a non-zero `errno` after SSL_ERROR_SYSCALL comes from this call.
    errno = 0;
    int rc = SSL_connect(ssl_);
    if (rc == 1) break;
    int error = SSL_get_error(ssl_, rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      bool ready = TRY(wait_socket(socket_.get(), error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline));
      if (!ready) return base::fail("timed out");
      continue;
    }
    // SSL_ERROR_SYSCALL with no queued library error: either a socket error, or end-of-file when
    // `errno` stayed 0.
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return base::fail(errno != 0 ? errno_text(errno) : "the desktop closed the connection");
    }
    return base::fail(tls_text("handshake failed"));
  }
  // A borrowed pointer, so it is not freed here.
  X509* certificate = SSL_get0_peer_certificate(ssl_);
  if (certificate == nullptr) return base::fail("the desktop presented no certificate");
  // The first call only measures the DER encoding; the second writes it and advances `cursor`.
  int size = i2d_X509(certificate, nullptr);
  if (size <= 0) return base::fail("unreadable desktop certificate");
  std::vector<uint8_t> der(static_cast<size_t>(size));
  uint8_t* cursor = der.data();
  i2d_X509(certificate, &cursor);
  server_pin_ = TRY(net::certificate_pin(der));
  return {};
}

// `close` runs first because it may still use `ssl_` to send the alert; both free calls accept
// null after an early failure.
ControlClient::~ControlClient() {
  close();
  SSL_free(ssl_);
  SSL_CTX_free(context_);
}

void ControlClient::close() {
  // After `close` or `abort` the socket is empty, so repeated calls do nothing.
  if (!socket_) return;
  // No alert is sent to a desktop that has already ended the connection.
  if (ssl_ != nullptr && !peer_closed_) {
    // Best effort: the closing alert tells the desktop the phone left on purpose.
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  socket_.reset();
}

// Leaves `ssl_` in place; the emptied socket alone makes later calls fail and makes `close` return
// at once.
void ControlClient::abort() { socket_.reset(); }

base::Result<void> ControlClient::write_raw(std::string_view bytes, Millis timeout) {
  if (!socket_ || ssl_ == nullptr) return base::fail("control channel is closed");
  // Empty input succeeds without touching the connection.
  if (bytes.empty()) return {};
  SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int rc = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (rc > 0) return {};
    int error = SSL_get_error(ssl_, rc);
    // TLS may need to read before it can write; each retry passes the same bytes, up to the
    // deadline.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      bool ready = TRY(wait_socket(socket_.get(), error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline));
      if (!ready) return base::fail("control channel write timed out");
      continue;
    }
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return base::fail(base::Error(errno != 0 ? errno_text(errno) : "connection closed").context("control channel write"));
    }
    return base::fail(base::Error(tls_text("TLS failure")).context("control channel write"));
  }
}

base::Result<void> ControlClient::send(const net::Control& message, Millis timeout) {
  // `control_line` supplies the line, line feed included, so `write_raw` adds nothing.
  return write_raw(net::control_line(message), timeout);
}

// Returns after the first successful read, which appends at most 4096 bytes. A time-out also
// succeeds, adding nothing, and `read_line` detects it from the unchanged buffer.
base::Result<void> ControlClient::fill(SteadyTime deadline) {
  if (!socket_ || ssl_ == nullptr) return base::fail("control channel is closed");
  if (peer_closed_) return base::fail("control channel closed by the desktop");
  for (;;) {
    char chunk[4096];
    ERR_clear_error();
    errno = 0;
    int rc = SSL_read(ssl_, chunk, sizeof(chunk));
    if (rc > 0) {
      buffer_.append(chunk, static_cast<size_t>(rc));
      return {};
    }
    int error = SSL_get_error(ssl_, rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      bool ready = TRY(wait_socket(socket_.get(), error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline));
      if (!ready) return {};
      continue;
    }
    // Saved before any further error-queue call can overwrite them.
    int saved_errno = errno;
    unsigned long library_error = ERR_peek_error();
    if (is_connection_end(error, library_error)) {
      // From now on `fill` fails at once, and `wait_for_close` treats the failure as the desktop
      // closing.
      peer_closed_ = true;
      std::string how = error == SSL_ERROR_ZERO_RETURN ? "TLS session closed"
                        : saved_errno != 0             ? errno_text(saved_errno)
                                                       : "connection dropped";
      ERR_clear_error();
      return base::fail(base::Error(how).context("control channel closed by the desktop"));
    }
    return base::fail(base::Error(tls_text("TLS failure")).context("control channel read"));
  }
}

// Returns through the first line feed and keeps the rest for later: a buffer of "a\nb" yields
// "a\n" and keeps "b".
std::optional<std::string> ControlClient::take_line() {
  size_t end = buffer_.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = buffer_.substr(0, end + 1);
  buffer_.erase(0, end + 1);
  return line;
}

base::Result<std::optional<std::string>> ControlClient::read_line(Millis timeout) {
  SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Lines already buffered are returned without reading again.
    if (auto line = take_line()) return line;
    // Checked only when the buffer holds no line feed, so only an unterminated run longer than
    // 65536 bytes fails.
    if (buffer_.size() > kMaxIncomingLine) return base::fail("control line from the desktop too long");
    size_t before = buffer_.size();
    TRY(fill(deadline));
    // Returns none only when nothing arrived and the deadline has passed. After the deadline,
    // `fill` polls with a zero wait, so partial data keeps draining without blocking.
    if (buffer_.size() == before && std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
}

base::Result<std::optional<net::Control>> ControlClient::receive(Millis timeout) {
  std::optional<std::string> line = TRY(read_line(timeout));
  if (!line) return std::nullopt;
  // A parse failure ends the call; the line is already consumed from the buffer.
  net::Control message = TRY_CONTEXT(net::parse_control(*line), "invalid control line from the desktop");
  return message;
}

base::Result<bool> ControlClient::wait_for_close(Millis timeout) {
  auto line = read_line(timeout);
  if (!line) {
    // A failure after the desktop's end means it closed, reported as true. Other failures pass
    // through.
    if (peer_closed_) return true;
    return base::fail(line.error());
  }
  if (*line) return base::fail(fmt::format("the desktop sent a line instead of closing: {}", **line));
  return false;
}

base::Result<PairedSession> connect_and_hello(const ConnectOptions& options, const net::control::Hello& hello,
                                              Millis welcome_timeout) {
  PairedSession session;
  session.client = TRY(ControlClient::connect(options));
  TRY_CONTEXT(session.client->send(hello), "send hello");
  auto message = session.client->receive(welcome_timeout);
  if (!message) {
    // The desktop's close is recognised by the error text `fill` gives it, and gets its own
    // context for the caller.
    if (message.error().text() == "control channel closed by the desktop") {
      return base::fail(std::move(message).error().context("desktop closed the connection instead of answering hello"));
    }
    return base::fail(std::move(message).error().context("wait for welcome"));
  }
  // Success with no message means the welcome time-out ran out.
  if (!*message) return base::fail("no welcome from the desktop in time");
  // Any message other than `Welcome` is an error that names the type received.
  auto* welcome = std::get_if<net::control::Welcome>(&**message);
  if (welcome == nullptr) {
    return base::fail(fmt::format("expected welcome, the desktop sent {}", net::control_type_text(**message)));
  }
  session.welcome = *welcome;
  return session;
}

}  // namespace phone_sim
