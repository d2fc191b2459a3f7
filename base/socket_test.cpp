#include "base/socket.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

const Ipv4Bytes kLoopback{127, 0, 0, 1};

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

Socket listener(Blocking blocking = Blocking::Yes) {
  Socket socket = open_socket(SocketType::Stream, blocking).value();
  EXPECT_TRUE(bind_socket(socket.get(), SocketAddress::ipv4(kLoopback, 0)));
  EXPECT_TRUE(listen_on(socket.get(), 4));
  return socket;
}

struct Connection {
  Socket server;
  Socket client;
};

Connection connect_pair() {
  Socket listening = listener();
  const SocketAddress address = local_address(listening.get()).value();
  Socket client = open_socket(SocketType::Stream).value();
  EXPECT_TRUE(connect_socket(client.get(), address));
  auto accepted = accept_connection(listening.get());
  EXPECT_TRUE(accepted);
  EXPECT_TRUE(accepted->peer.same_host(SocketAddress::ipv4(kLoopback, 0)));
  return {std::move(accepted->socket), std::move(client)};
}

std::string receive_text(SocketHandle socket, size_t size) {
  std::string out(size, '\0');
  size_t done = 0;
  while (done < size) {
    auto got = receive_bytes(socket, std::span(reinterpret_cast<uint8_t*>(out.data()) + done, size - done));
    if (!got || *got == 0) break;
    done += *got;
  }
  out.resize(done);
  return out;
}

// Bytes go both ways; a peer's orderly close is seen before and by the receive.
TEST(Socket, StreamCarriesBytesAndShowsThePeersClose) {
  Connection c = connect_pair();
  ASSERT_EQ(send_bytes(c.client.get(), bytes_of("hello")).value(), 5u);
  EXPECT_EQ(receive_text(c.server.get(), 5), "hello");
  ASSERT_EQ(send_bytes(c.server.get(), bytes_of("back")).value(), 4u);
  EXPECT_EQ(receive_text(c.client.get(), 4), "back");
  EXPECT_FALSE(peer_closed(c.server.get()));

  ASSERT_TRUE(shutdown_socket(c.client.get(), ShutdownDirection::Send));
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    closed = peer_closed(c.server.get());
    if (!closed) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(closed);
  uint8_t byte = 0;
  EXPECT_EQ(receive_bytes(c.server.get(), std::span(&byte, 1)).value(), 0u) << "end of stream";
}

// Nothing to take: a non-blocking accept and a receive past its time-out both say "would block",
// and waiting for a reader times out without an error.
TEST(Socket, NothingYetIsWouldBlockOrATimeout) {
  Socket listening = listener(Blocking::No);
  auto accepted = accept_connection(listening.get());
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().would_block()) << accepted.error().text();

  Connection c = connect_pair();
  ASSERT_TRUE(set_receive_timeout(c.server.get(), 20ms));
  uint8_t byte = 0;
  auto got = receive_bytes(c.server.get(), std::span(&byte, 1));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().would_block()) << got.error().text();
  EXPECT_FALSE(wait_socket(c.server.get(), WaitFor::Read, 10ms).value());
  EXPECT_TRUE(wait_socket(c.server.get(), WaitFor::Write, 10ms).value());
  ASSERT_TRUE(send_bytes(c.client.get(), bytes_of("x")));
  EXPECT_TRUE(wait_socket(c.server.get(), WaitFor::Read, 5000ms).value());
}

// A wait on several sockets ends when any of them can be read, and closing one end of a pair is
// what makes the other readable: the way a sleeping thread is woken.
TEST(Socket, ClosingOneEndOfAPairEndsAWaitOnTheOther) {
  Connection c = connect_pair();
  SocketPair pair = open_socket_pair().value();
  const std::array<SocketHandle, 3> waiting = {c.server.get(), kNoSocket, pair.first.get()};
  EXPECT_FALSE(wait_any_readable(waiting, 10ms).value());

  std::thread closer([&] { pair.second.reset(); });
  EXPECT_TRUE(wait_any_readable(waiting, 5000ms).value());
  closer.join();
  uint8_t byte = 0;
  auto got = receive_bytes(pair.first.get(), std::span(&byte, 1));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, 0u);
  EXPECT_FALSE(wait_socket(c.server.get(), WaitFor::Read, 0ms).value());
}

// A datagram tells where it came from; one larger than the buffer is cut and said to be.
TEST(Socket, DatagramsCarryTheirSender) {
  Socket receiver = open_socket(SocketType::Datagram).value();
  ASSERT_TRUE(bind_socket(receiver.get(), SocketAddress::ipv4(kLoopback, 0)));
  ASSERT_TRUE(set_receive_buffer(receiver.get(), 1 << 20));
  ASSERT_TRUE(set_receive_timeout(receiver.get(), 5s));
  const SocketAddress to = local_address(receiver.get()).value();
  Socket sender = open_socket(SocketType::Datagram).value();
  ASSERT_TRUE(bind_socket(sender.get(), SocketAddress::ipv4(kLoopback, 0)));
  const SocketAddress from = local_address(sender.get()).value();

  ASSERT_EQ(send_datagram(sender.get(), bytes_of("datagram"), to).value(), 8u);
  std::array<uint8_t, 16> buffer{};
  auto got = receive_datagram(receiver.get(), buffer);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size, 8u);
  EXPECT_EQ(got->from, from);
  EXPECT_FALSE(got->from.same_host(SocketAddress::ipv4({127, 0, 0, 2}, from.port)));

  ASSERT_TRUE(send_datagram(sender.get(), bytes_of(std::string(40, 'z')), to));
  auto cut = receive_datagram(receiver.get(), buffer);
  // Linux hands the start over as a whole datagram; Windows fills the buffer and says it was cut.
  if (cut) {
    EXPECT_EQ(cut->size, buffer.size());
  } else {
    EXPECT_TRUE(cut.error().message_too_large()) << cut.error().text();
  }
}

// A port another socket listens on is refused with the condition callers name.
TEST(Socket, AListenedPortIsInUse) {
  Socket first = listener();
  const uint16_t port = local_address(first.get()).value().port;
  Socket second = open_socket(SocketType::Stream).value();
  ASSERT_TRUE(set_reuse_address(second.get()));
  auto bound = bind_socket(second.get(), SocketAddress::ipv4({0, 0, 0, 0}, port));
  if (bound) bound = listen_on(second.get(), 1);
  ASSERT_FALSE(bound);
  EXPECT_TRUE(bound.error().address_in_use()) << bound.error().text();
  EXPECT_FALSE(SocketError::of(SocketCondition::AddressInUse).text().empty());
}

}  // namespace
}  // namespace base
