/*
 * Tests the phone's control client against a fake desktop running in the same process. Each test
 * starts a fresh FakeDesktop, and its pairing host, port and pin become the client's options.
 * Connecting needs both ends of the TLS handshake, so the phone's calls run on an async thread.
 * Meanwhile the test thread makes the desktop accept, read and answer, each desktop wait bounded
 * to five seconds. The test then joins the phone's future and checks its result.
 */
#include "net/src/phone/control_client.h"

#include <gtest/gtest.h>

#include <future>

#include "net/src/phone/testing/fake_desktop.h"

namespace phone_sim {
namespace {

using namespace std::chrono_literals;
using testing::FakeDesktop;

class ControlClientTest : public ::testing::Test {
 protected:
  // A desktop that fails to start aborts the test here, printing the whole error chain.
  void SetUp() override {
    auto started = FakeDesktop::start();
    ASSERT_TRUE(started) << started.error().chain();
    desktop = std::move(*started);
  }

  // Options that pair with this fixture's desktop; tests copy them and alter one field to make the
  // pairing fail.
  ConnectOptions options() const {
    ConnectOptions o;
    o.host = desktop->pairing().host;
    o.port = desktop->pairing().port;
    o.pin = desktop->pairing().pin;
    return o;
  }

  // Runs the phone's side on another thread while the desktop's side runs here.
  template <typename F>
  auto on_phone(F&& body) {
    // std::launch::async forces a real thread. With deferred launch the body would run only at
    // get(), after accept had already waited for a client that never came.
    return std::async(std::launch::async, std::forward<F>(body));
  }

  std::unique_ptr<FakeDesktop> desktop;
};

TEST_F(ControlClientTest, ConnectsWhenThePinMatches) {
  // The options are captured by value, so the phone thread never touches the fixture.
  auto phone = on_phone([o = options()] { return ControlClient::connect(o); });
  ASSERT_TRUE(desktop->accept(5s));
  auto client = phone.get();
  ASSERT_TRUE(client) << client.error().chain();
  EXPECT_EQ((*client)->server_pin(), desktop->pairing().pin);
}

TEST_F(ControlClientTest, AcceptsThePinInUpperCase) {
  ConnectOptions o = options();
  // Passing each character through unsigned char keeps std::toupper defined for every byte; the
  // test expects the upper-cased pin still to match.
  for (char& c : o.pin) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto phone = on_phone([o] { return ControlClient::connect(o); });
  ASSERT_TRUE(desktop->accept(5s));
  EXPECT_TRUE(phone.get());
}

// A desktop whose certificate is not the one of the QR code gets nothing: the phone closes
// the connection before its first line.
TEST_F(ControlClientTest, RefusesACertificateWithAnotherPin) {
  ConnectOptions o = options();
  // A 64-character pin other than the pairing one.
  o.pin = std::string(64, '0');
  auto phone = on_phone([o] { return ControlClient::connect(o); });
  ASSERT_TRUE(desktop->accept(5s));
  auto client = phone.get();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), "desktop certificate does not match the pairing pin");
  // The full chain also names the pin the desktop's certificate carried, so a failed pairing shows
  // which pin was met.
  EXPECT_NE(client.error().chain().find(desktop->pairing().pin), std::string::npos);
  // The desktop's read fails with an error mentioning the control channel, because the phone
  // closed without sending a line.
  auto first = desktop->read_first_message();
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().chain().find("control channel"), std::string::npos);
}

TEST_F(ControlClientTest, Tls12OnlyClientFailsTheHandshake) {
  ConnectOptions o = options();
  o.versions = TlsVersions::Tls12Only;
  auto phone = on_phone([o] { return ControlClient::connect(o); });
  // Accept itself fails here: the handshake breaks on the desktop side too, so there is no
  // connection to hand over.
  auto accepted = desktop->accept(5s);
  EXPECT_FALSE(accepted);
  auto client = phone.get();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), "TLS handshake");
}

TEST_F(ControlClientTest, ConnectFailsWhenNobodyListens) {
  ConnectOptions o = options();
  // With the listener gone there is no accept to pair with, so connect runs on this thread.
  desktop.reset();  // closes the listener
  auto client = ControlClient::connect(o);
  ASSERT_FALSE(client);
  // The error names the address and port that were tried, the port coming from the pairing
  // options.
  EXPECT_EQ(client.error().text(), "connect to 127.0.0.1 port " + std::to_string(o.port));
}

TEST_F(ControlClientTest, WritesRawLinesAsTheyAre) {
  auto phone = on_phone([o = options()]() -> base::Result<std::unique_ptr<ControlClient>> {
    // TRY returns a failed result from the lambda at once, so a connect or write error reaches
    // phone.get().
    auto client = TRY(ControlClient::connect(o));
    // The line goes out byte for byte, newline included, and the desktop parses it as its first
    // message.
    TRY(client->write_raw("{\"type\":\"pair_request\",\"version\":1,\"name\":\"x\"}\n"));
    return client;
  });
  ASSERT_TRUE(desktop->accept(5s));
  auto first = desktop->read_first_message();
  ASSERT_TRUE(first) << first.error().chain();
  // The raw JSON's fields map onto PairRequest: version 1, name x.
  EXPECT_EQ(*first, net::Control(net::control::PairRequest{1, "x"}));
  EXPECT_TRUE(phone.get());
}

TEST_F(ControlClientTest, HelloIsAnsweredByWelcome) {
  net::control::Hello hello{1, desktop->pairing().token, "phone", net::Codec::Hevc, 1920, 1080, 60};
  // connect_and_hello connects, sends the hello and waits for the desktop's answer.
  auto phone = on_phone([o = options(), hello] { return connect_and_hello(o, hello); });
  ASSERT_TRUE(desktop->accept(5s));
  auto first = desktop->read_first_message();
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(*first, net::Control(hello));
  // welcome() answers the hello and returns the message it sent, which the phone's session must
  // hold unchanged.
  auto welcome = desktop->welcome();
  ASSERT_TRUE(welcome) << welcome.error().chain();
  auto session = phone.get();
  ASSERT_TRUE(session) << session.error().chain();
  EXPECT_EQ(session->welcome, *welcome);

  // Both ways after that.
  ASSERT_TRUE(session->client->send(net::control::Log{"info", "a\tb"}));
  EXPECT_EQ(desktop->next_message(5s), net::Control(net::control::Log{"info", "a\tb"}));
  ASSERT_TRUE(desktop->send(net::control::Configure{1280, 720, 30}));
  // Configure travels the other way; the phone's receive waits at most five seconds for it.
  auto received = session->client->receive(5000ms);
  ASSERT_TRUE(received) << received.error().chain();
  EXPECT_EQ(*received, net::Control(net::control::Configure{1280, 720, 30}));
}

// A refusing desktop closes the connection without answering; the phone reports that.
TEST_F(ControlClientTest, RefusedHelloSeesTheConnectionClose) {
  // A token that is not the pairing token; the test then plays a refusing desktop by dropping the
  // connection.
  net::control::Hello hello{1, std::string(64, 'a'), "phone", net::Codec::H264, 1280, 720, 30};
  auto phone = on_phone([o = options(), hello] { return connect_and_hello(o, hello); });
  ASSERT_TRUE(desktop->accept(5s));
  ASSERT_TRUE(desktop->read_first_message());
  desktop->drop_connection();
  auto session = phone.get();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().text(), "desktop closed the connection instead of answering hello");
}

TEST_F(ControlClientTest, WaitForCloseTellsClosingFromSilence) {
  // The promise orders the two sides: the desktop drops the connection only after the phone's
  // first, short wait has ended.
  std::promise<void> first_wait_over;
  auto first_wait = first_wait_over.get_future();
  auto phone = on_phone([o = options(), &first_wait_over]() -> base::Result<std::pair<bool, bool>> {
    auto client = TRY(ControlClient::connect(o));
    TRY(client->write_raw("{\"type\":\"flip\"}\n"));
    // Kept as a Result and unwrapped only after set_value, so even a failed wait releases the test
    // thread blocked on first_wait.
    auto closed_early = client->wait_for_close(100ms);
    first_wait_over.set_value();
    // The connection is dropped during this wait, so it should return true well before ten
    // seconds.
    bool closed_later = TRY(client->wait_for_close(10s));
    return std::pair{TRY(std::move(closed_early)), closed_later};
  });
  ASSERT_TRUE(desktop->accept(5s));
  ASSERT_TRUE(desktop->read_first_message());
  first_wait.wait();
  desktop->drop_connection();
  auto closed = phone.get();
  ASSERT_TRUE(closed) << closed.error().chain();
  // Silence for 100 ms is not a close, while the dropped connection is.
  EXPECT_FALSE(closed->first);
  EXPECT_TRUE(closed->second);
}

}  // namespace
}  // namespace phone_sim
