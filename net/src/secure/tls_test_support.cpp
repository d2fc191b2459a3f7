/*
 * Helpers for TLS tests: a manual clock, and real loopback TCP connections with a completed TLS
 * handshake. handshake() runs the client in a thread and the server on the calling thread, because
 * each side blocks until the other answers. TlsPair::connect builds on it to wrap the server end
 * in a SecureStream with a short receive time-out. The test then drives the client end through the
 * client_* methods. SteppingClock lets a test run actions at chosen readings of that clock.
 */
#include "net/src/secure/tls_test_support.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "base/env.h"
#include "base/testing/temp_folder.h"
#include "net/src/secure/tls_identity.h"

namespace net::testing {

base::TimePoint SteppingClock::now() const {
  // Each reading advances the clock by one step: readings 0, 1, 2 with a 10 ms step give 0, 10 and
  // 20 ms. Actions whose time has come run during the reading that reaches it, so an action at 15
  // ms runs on the third reading.
  last_ = step_ * readings_++;
  for (size_t i = 0; i < pending_.size();) {
    // Each action is removed before it runs, so it runs once even if it schedules more. The index
    // is not advanced after an erase, because the next action has moved into slot i.
    if (pending_[i].when <= last_) {
      auto action = std::move(pending_[i].action);
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
      action();
    } else {
      ++i;
    }
  }
  // Offset by one hour, so no reading equals a default-constructed time point.
  return base::TimePoint{} + std::chrono::hours(1) + last_;
}

// The action runs on the first reading at or after `when`, counted from the clock's zero.
void SteppingClock::at(base::Duration when, std::function<void()> action) {
  pending_.push_back({when, std::move(action)});
}

namespace {

void set_timeouts(base::SocketHandle socket, std::chrono::milliseconds receive, std::chrono::milliseconds send) {
  // An ASSERT failure only returns from this helper, but it still marks the test as failed.
  ASSERT_TRUE(base::set_receive_timeout(socket, receive));
  ASSERT_TRUE(base::set_send_timeout(socket, send));
}

// A connected pair of loopback TCP sockets: {server end, client end}.
std::pair<base::Socket, base::Socket> tcp_pair() {
  // Binding to port 0 lets the system pick a free port, which local_address then reports. The
  // connect completes through the listen backlog before accept is called.
  base::Socket listener = base::open_socket(base::SocketType::Stream).value();
  EXPECT_TRUE(base::bind_socket(listener.get(), base::SocketAddress::ipv4({127, 0, 0, 1}, 0)));
  EXPECT_TRUE(base::listen_on(listener.get(), 1));
  const base::SocketAddress address = base::local_address(listener.get()).value();
  base::Socket client = base::open_socket(base::SocketType::Stream).value();
  EXPECT_TRUE(base::connect_socket(client.get(), address));
  auto server = base::accept_connection(listener.get());
  EXPECT_TRUE(server);
  // A failed accept returns an empty server socket and leaves the failure recorded by EXPECT_TRUE
  // above.
  if (!server) return {base::Socket(), std::move(client)};
  return {std::move(server->socket), std::move(client)};
}

}  // namespace

Handshake handshake(SSL_CTX& server_config, ClientOptions options) {
  Handshake h;
  auto [server_socket, client_socket] = tcp_pair();
  h.server_socket = std::move(server_socket);
  h.client_socket = std::move(client_socket);
  // Generous time-outs: a handshake never waits this long unless something is broken.
  set_timeouts(h.server_socket.get(), std::chrono::milliseconds(10000), std::chrono::milliseconds(10000));
  set_timeouts(h.client_socket.get(), std::chrono::milliseconds(10000), std::chrono::milliseconds(10000));

  // The client does not verify the certificate; tests compare the presented DER themselves.
  h.client_config.reset(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(h.client_config.get(), options.min_version);
  SSL_CTX_set_max_proto_version(h.client_config.get(), options.max_version);
  SSL_CTX_set_verify(h.client_config.get(), SSL_VERIFY_NONE, nullptr);
  h.client.reset(SSL_new(h.client_config.get()));
  // OpenSSL keeps a socket in an int, a Windows one too.
  SSL_set_fd(h.client.get(), static_cast<int>(h.client_socket.get()));

  // h is captured by reference, so the thread must be joined before h is returned.
  std::thread client_side([&h] {
    h.client_ok = SSL_connect(h.client.get()) == 1;
    if (!h.client_ok) {
      // The server stops waiting once the client is gone.
      static_cast<void>(base::shutdown_socket(h.client_socket.get(), base::ShutdownDirection::Both));
    }
    // OpenSSL's error queue is per thread, so the client thread clears its own queue before it
    // ends.
    ERR_clear_error();
  });

  auto server = new_server_connection(server_config, h.server_socket.get());
  if (server) {
    h.server = std::move(*server);
    // Clears leftovers so tls_io_error reads only SSL_accept's errors.
    ERR_clear_error();
    int result = SSL_accept(h.server.get());
    h.server_ok = result == 1;
    if (!h.server_ok) h.server_error = tls_io_error(*h.server, result).error.text();
  } else {
    h.server_error = server.error().text();
  }
  // Shutting the socket down makes a client still inside SSL_connect fail at once instead of
  // waiting for its 10-second time-out.
  if (!h.server_ok) static_cast<void>(base::shutdown_socket(h.server_socket.get(), base::ShutdownDirection::Both));
  client_side.join();
  return h;
}

std::unique_ptr<TlsPair> TlsPair::connect(SSL_CTX& server_config, const base::Clock& clock) {
  Handshake h = handshake(server_config);
  EXPECT_TRUE(h.server_ok) << h.server_error;
  EXPECT_TRUE(h.client_ok);
  if (!h.server_ok || !h.client_ok) return nullptr;
  // The short 10 ms receive time-out makes each SecureStream read attempt return quickly, as the
  // stream expects.
  set_timeouts(h.server_socket.get(), std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  auto pair = std::unique_ptr<TlsPair>(new TlsPair());
  // The raw handle is kept before the socket moves into the stream, so client_write can still wait
  // on it.
  pair->server_socket_ = h.server_socket.get();
  pair->server = SecureStream::create(std::move(h.server), std::move(h.server_socket), clock);
  pair->client_ = std::move(h.client);
  pair->client_socket_ = std::move(h.client_socket);
  pair->client_config_ = std::move(h.client_config);
  return pair;
}

void TlsPair::client_write(std::string_view bytes, Reader reader) {
  size_t written = 0;
  ASSERT_EQ(SSL_write_ex(client_.get(), bytes.data(), bytes.size(), &written), 1);
  ASSERT_EQ(written, bytes.size());
  if (reader == Reader::AlreadyWaiting) return;
  // Waits up to 5 seconds until the server socket has bytes to read, so a server read that follows
  // finds them.
  ASSERT_TRUE(base::wait_socket(server_socket_, base::WaitFor::Read, std::chrono::seconds(5)).value_or(false));
}

std::string TlsPair::client_read(size_t count) {
  std::string out(count, '\0');
  size_t done = 0;
  while (done < count) {
    size_t got = 0;
    // Stops at the first failed read, such as a closed connection or a time-out, and returns the
    // bytes gathered so far, which may be fewer than `count`.
    if (SSL_read_ex(client_.get(), out.data() + done, count - done, &got) != 1) break;
    done += got;
  }
  out.resize(done);
  return out;
}

// Sends the TLS closing alert without closing the socket.
void TlsPair::client_close_notify() { SSL_shutdown(client_.get()); }

void TlsPair::client_drop() {
  // Closing the socket outright would answer the unread session tickets with a reset.
  static_cast<void>(base::shutdown_socket(client_socket_.get(), base::ShutdownDirection::Send));
}

void TlsPair::client_close() {
  // The TLS connection is freed before its socket is closed, because it does not own the socket.
  client_.reset();
  client_socket_.reset();
}

std::shared_ptr<SSL_CTX> loopback_server_config() {
  // A loopback start still resolves the data folder, so it gets a temporary one. The configuration
  // is held in memory, so it outlives the folder, which is removed on return.
  base::testing::TempFolder folder;
  base::ScopedEnvVar local("LOCALAPPDATA", folder.path().string());
  auto identity = load_or_create_identity(Loopback::Yes);
  EXPECT_TRUE(identity) << identity.error().text();
  return identity ? identity->server_config : nullptr;
}

}  // namespace net::testing
