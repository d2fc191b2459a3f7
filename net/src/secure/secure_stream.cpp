/*
 * Runs TLS over a base socket through a custom OpenSSL BIO and wraps the resulting connection in
 * SecureStream. The BIO sends and receives with base's socket calls, retries interrupted calls,
 * sets OpenSSL's retry flags on would-block, and records the last socket error, which tls_io_error
 * reads to map an SSL_get_error code to an IoErrorKind and a text. new_socket_connection and
 * new_server_connection build an SSL bound to that BIO; SecureStream makes every TLS and socket
 * call under one mutex, and its read retries timed-out attempts for up to three seconds.
 */
#include "net/src/secure/secure_stream.h"

#include <openssl/err.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace net {

namespace {

// A socket BIO of our own: OpenSSL's writes with write(2), which raises SIGPIPE when the
// phone has gone; this one sends through base's sockets, which never raise it. It also keeps
// the error of the last failed call, which the TLS layer may overwrite before the caller looks.
struct SocketBio {
  // The BIO never closes this handle; destroying the BIO frees only this state.
  base::SocketHandle socket = base::kNoSocket;
  // Set once a receive returns zero bytes, and reported through BIO_CTRL_EOF.
  bool eof = false;
  // Reset at the start of every read and write, so it describes only the latest call.
  std::optional<base::SocketError> last_error;
};

SocketBio* socket_bio(BIO* bio) { return static_cast<SocketBio*>(BIO_get_data(bio)); }

// OpenSSL's BIO lengths are int; larger counts are capped at the int maximum.
int clamp_length(size_t length) {
  return static_cast<int>(std::min<size_t>(length, std::numeric_limits<int>::max()));
}

int socket_bio_write(BIO* bio, const char* data, int length) {
  SocketBio* state = socket_bio(bio);
  // Clears flags left by an earlier would-block call before this attempt.
  BIO_clear_retry_flags(bio);
  state->last_error.reset();
  for (;;) {
    auto sent = base::send_bytes(
        state->socket, std::span(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length)));
    if (sent) return clamp_length(*sent);
    // An interrupted send is retried rather than reported.
    if (sent.error().interrupted()) continue;
    state->last_error = sent.error();
    // With the retry flag set, the TLS layer reports WANT_WRITE instead of a failure.
    if (sent.error().would_block()) BIO_set_retry_write(bio);
    return -1;
  }
}

int socket_bio_read(BIO* bio, char* out, int length) {
  SocketBio* state = socket_bio(bio);
  BIO_clear_retry_flags(bio);
  state->last_error.reset();
  for (;;) {
    auto got =
        base::receive_bytes(state->socket, std::span(reinterpret_cast<uint8_t*>(out), static_cast<size_t>(length)));
    // A zero-byte receive is an orderly close by the peer, handled below.
    if (got && *got > 0) return clamp_length(*got);
    if (got) {
      // The TLS layer asks for this to tell an end of stream without close_notify.
      state->eof = true;
      return 0;
    }
    if (got.error().interrupted()) continue;
    state->last_error = got.error();
    if (got.error().would_block()) BIO_set_retry_read(bio);
    return -1;
  }
}

int socket_bio_puts(BIO* bio, const char* text) { return socket_bio_write(bio, text, clamp_length(std::strlen(text))); }

// Unlisted commands return 0; flush returns 1 because writes go straight to the socket.
long socket_bio_ctrl(BIO* bio, int command, long, void* pointer) {
  SocketBio* state = socket_bio(bio);
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return state != nullptr && state->eof ? 1 : 0;
    case BIO_C_GET_FD:
      // OpenSSL's own socket BIOs hold an int, also for a Windows socket.
      if (state == nullptr) return -1;
      if (pointer != nullptr) *static_cast<int*>(pointer) = static_cast<int>(state->socket);
      return static_cast<long>(state->socket);
    default: return 0;
  }
}

// The socket stays unset until new_socket_connection fills it in.
int socket_bio_create(BIO* bio) {
  BIO_set_data(bio, new SocketBio());
  BIO_set_init(bio, 1);
  return 1;
}

int socket_bio_destroy(BIO* bio) {
  if (bio == nullptr) return 0;
  delete socket_bio(bio);
  BIO_set_data(bio, nullptr);
  return 1;
}

// The type is taken once at static initialisation; tls_io_error compares against it before
// treating a BIO's data as a SocketBio.
const int kSocketBioType = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR;

const BIO_METHOD* socket_bio_method() {
  // Built once on first use; if allocation fails, null is kept and every caller sees it.
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(kSocketBioType, "tovra socket");
    if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write(m, socket_bio_write);
    BIO_meth_set_read(m, socket_bio_read);
    BIO_meth_set_puts(m, socket_bio_puts);
    BIO_meth_set_ctrl(m, socket_bio_ctrl);
    BIO_meth_set_create(m, socket_bio_create);
    BIO_meth_set_destroy(m, socket_bio_destroy);
    return m;
  }();
  return method;
}

}  // namespace

// Uses the earliest queued error, preferring its reason string over the formatted code, then
// empties the whole queue so later calls start clean.
std::string tls_library_error_text(std::string_view fallback) {
  unsigned long code = ERR_peek_error();
  std::string text;
  if (code == 0) {
    text = fallback;
  } else if (const char* reason = ERR_reason_error_string(code)) {
    text = reason;
  } else {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text = buffer;
  }
  ERR_clear_error();
  return text;
}

IoError tls_io_error(const SSL& ssl, int result) {
  int code = SSL_get_error(&ssl, result);
  std::optional<base::SocketError> last_error;
  // Only a BIO of this file's type is known to hold a SocketBio.
  if (BIO* bio = SSL_get_rbio(&ssl); bio != nullptr && BIO_method_type(bio) == kSocketBioType) {
    last_error = socket_bio(bio)->last_error;
  }
  switch (code) {
    // Would-block is reported as TimedOut, which SecureStream::read retries.
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      ERR_clear_error();
      return {IoErrorKind::TimedOut,
              base::Error(last_error.value_or(base::SocketError::of(base::SocketCondition::WouldBlock)).text())};
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return {IoErrorKind::Other, base::Error("TLS session closed by the peer")};
    case SSL_ERROR_SYSCALL:
      // A syscall failure with a queued library error uses its text; with no socket error
      // recorded, the read hit end of stream without close_notify.
      if (ERR_peek_error() != 0) return {IoErrorKind::Other, base::Error(tls_library_error_text(""))};
      if (!last_error) return {IoErrorKind::Other, base::Error("unexpected end of stream")};
      return {last_error->would_block() || last_error->timed_out() ? IoErrorKind::TimedOut : IoErrorKind::Other,
              base::Error(last_error->text())};
    default:
      return {IoErrorKind::Other, base::Error(tls_library_error_text("TLS failure"))};
  }
}

base::Result<SslPtr> new_socket_connection(SSL_CTX& config, base::SocketHandle socket) {
  // Empties the queue so any failure text comes from this call.
  ERR_clear_error();
  SslPtr ssl(SSL_new(&config));
  if (!ssl) return base::fail(tls_library_error_text("cannot create a TLS connection"));
  const BIO_METHOD* method = socket_bio_method();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return base::fail(tls_library_error_text("cannot create a TLS connection"));
  socket_bio(bio)->socket = socket;
  // With one BIO for both directions the connection takes over a single reference.
  SSL_set_bio(ssl.get(), bio, bio);
  return ssl;
}

base::Result<SslPtr> new_server_connection(SSL_CTX& config, base::SocketHandle socket) {
  SslPtr ssl = TRY(new_socket_connection(config, socket));
  SSL_set_accept_state(ssl.get());
  return ssl;
}

std::shared_ptr<SecureStream> SecureStream::create(SslPtr tls, base::Socket socket, const base::Clock& clock) {
  return std::shared_ptr<SecureStream>(new SecureStream(std::move(tls), std::move(socket), clock));
}

SecureStream::SecureStream(SslPtr tls, base::Socket socket, const base::Clock& clock)
    : clock_(clock), socket_(std::move(socket)), tls_(std::move(tls)) {}

IoResult<size_t> SecureStream::read(std::span<uint8_t> buffer) {
  using namespace std::chrono_literals;
  // The three-second budget counts from the first attempt.
  const base::TimePoint start = clock_.now();
  for (;;) {
    IoResult<size_t> attempt;
    {
      base::MutexLock lock(mutex_);
      ERR_clear_error();
      size_t got = 0;
      int result = SSL_read_ex(tls_.get(), buffer.data(), buffer.size(), &got);
      if (result == 1) {
        attempt = got;
      } else if (SSL_get_error(tls_.get(), result) == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error();
        attempt = 0;
      } else {
        attempt = tl::unexpected(tls_io_error(*tls_, result));
      }
    }
    // Success, end of stream and errors other than a timeout return at once.
    if (attempt || attempt.error().kind != IoErrorKind::TimedOut) return attempt;
    // After three seconds the last timed-out error is returned.
    if (clock_.now() - start >= 3s) return attempt;
    std::this_thread::sleep_for(1ms);
  }
}

IoResult<size_t> SecureStream::write(std::span<const uint8_t> bytes) {
  // An empty write returns 0 without a TLS call.
  if (bytes.empty()) return 0;
  base::MutexLock lock(mutex_);
  ERR_clear_error();
  size_t written = 0;
  // The connection's BIO writes each record straight to the blocking socket, so nothing is
  // left waiting once this returns success.
  int result = SSL_write_ex(tls_.get(), bytes.data(), bytes.size(), &written);
  if (result != 1) return tl::unexpected(tls_io_error(*tls_, result));
  return written;
}

bool SecureStream::peer_closed() {
  base::MutexLock lock(mutex_);
  return base::peer_closed(socket_.get());
}

// Only the socket is shut down; no TLS close_notify is sent here.
base::Result<void> SecureStream::shutdown(ShutdownDirection direction) {
  base::MutexLock lock(mutex_);
  if (auto shut = base::shutdown_socket(socket_.get(), direction); !shut) return base::fail(shut.error().text());
  return {};
}

}  // namespace net
