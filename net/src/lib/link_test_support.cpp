/*
 * Test support for the phone link. ScriptedPhone connects to a running link over TLS and pairs
 * with a Hello, which also prepares its media sender. After that it seals synthetic frames into
 * datagrams and reads the desktop's control messages, adding each message read by any of its
 * helpers to `seen`. LinkTest gives each test a fresh LOCALAPPDATA, starts a link on loopback and,
 * at tear-down, drops it and waits for its threads. `paired_phone` chains connect, pair and the
 * taking of the Connected event.
 */
#include "net/src/lib/link_test_support.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/unique_fd.h"
#include "net/src/lib/link_threads.h"
#include "net/src/secure/media.h"

namespace net::testing {

namespace {

using namespace std::chrono_literals;

}  // namespace

base::Result<std::unique_ptr<ScriptedPhone>> ScriptedPhone::connect(const Link& link,
                                                                   phone_sim::TlsVersions versions) {
  phone_sim::ConnectOptions options;
  options.host = "127.0.0.1";
  options.port = link.tcp_port;
  options.pin = link.pin;
  options.versions = versions;
  options.timeout = 10s;
  // The constructor is private, so the phone is made with `new` here rather than with make_unique.
  std::unique_ptr<ScriptedPhone> phone(new ScriptedPhone());
  phone->client_ = TRY(phone_sim::ControlClient::connect(options));
  // Kept for `sender_from`; `pair` instead uses the port that the Welcome names.
  phone->udp_port_ = link.udp_port;
  return phone;
}

control::Hello ScriptedPhone::good_hello(const Link& link) {
  return control::Hello{1, link.token, "Test phone", Codec::H264, 1280, 720, 30};
}

base::Result<control::Welcome> ScriptedPhone::pair(const control::Hello& hello) {
  TRY(client_->send(hello));
  auto line = TRY(client_->read_line(10s));
  if (!line) return base::fail("no welcome");
  // Stored before parsing, so a line that then fails to parse is still kept.
  welcome_line_ = *line;
  Control message = TRY(parse_control(*line));
  auto* welcome = std::get_if<control::Welcome>(&message);
  if (welcome == nullptr) return base::fail("first answer is not a welcome: " + *line);
  media_ = TRY(phone_sim::media_session_from(*welcome, hello.codec));
  sender_ = TRY(phone_sim::MediaSender::create(client_->local_address(), client_->peer_address(), welcome->udp_port,
                                               media_));
  return *welcome;
}

base::Result<std::unique_ptr<phone_sim::MediaSender>> ScriptedPhone::sender_from(const in_addr& address) const {
  sockaddr_storage local = client_->local_address();
  reinterpret_cast<sockaddr_in&>(local).sin_addr = address;
  return phone_sim::MediaSender::create(local, client_->peer_address(), udp_port_, media_);
}

namespace {

std::vector<uint8_t> synthetic_frame(uint32_t frame_id, size_t size) {
  std::vector<uint8_t> frame(size);
  // Byte i is (i * 31 + frame_id) mod 256; for frame 2, byte 3 is 95.
  for (size_t i = 0; i < size; ++i) frame[i] = static_cast<uint8_t>(i * 31 + frame_id);
  return frame;
}

}  // namespace

base::Result<void> ScriptedPhone::send_frame(uint32_t frame_id, bool keyframe, size_t size,
                                             const std::set<uint16_t>& skip) {
  if (!sender_) return base::fail("not paired");
  // The timestamp grows by 33333 per frame id, so frame 3 gets 99999.
  auto datagrams = TRY(sender_->seal(frame_id, uint64_t{frame_id} * 33333, keyframe, synthetic_frame(frame_id, size)));
  for (size_t i = 0; i < datagrams.size(); ++i) {
    // `skip` holds indexes into the sealed datagrams, in the order that seal returned them.
    if (skip.count(static_cast<uint16_t>(i)) != 0) continue;
    TRY(sender_->send(datagrams[i]));
  }
  return {};
}

base::Result<void> ScriptedPhone::send_frame_with(const phone_sim::MediaSender& sender, uint32_t frame_id,
                                                  bool keyframe, size_t size) {
  auto datagrams = TRY(sender.seal(frame_id, uint64_t{frame_id} * 33333, keyframe, synthetic_frame(frame_id, size)));
  for (const auto& datagram : datagrams) TRY(sender.send(datagram));
  return {};
}

bool ScriptedPhone::closed_within(Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left <= Millis{0}) return false;
    auto message = client_->receive(left);
    // A receive error counts as a close only when its text is exactly the desktop's closing
    // message; any other error gives false.
    if (!message) return message.error().text() == "control channel closed by the desktop";
    // An empty result ends the wait as not closed.
    if (!*message) return false;
    seen.push_back(**message);
  }
}

std::vector<Control> ScriptedPhone::collect(Millis duration) {
  std::vector<Control> got;
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left <= Millis{0}) break;
    auto message = client_->receive(left);
    // An error or an empty result ends the collection early, and what came so far is returned.
    if (!message || !*message) break;
    got.push_back(**message);
    seen.push_back(**message);
  }
  return got;
}

void LinkTest::SetUp() {
  app_data_ = std::make_unique<TempFolder>();
  // Points LOCALAPPDATA at the test's own folder; TearDown restores the variable before it deletes
  // the folder.
  app_data_env_ = std::make_unique<base::ScopedEnvVar>("LOCALAPPDATA", app_data_->path().string());
}

void LinkTest::TearDown() {
  // Runs first, so that no link thread is still using the folder when it is removed.
  EXPECT_TRUE(stop_and_wait()) << "the network thread or a control reader thread did not end";
  app_data_env_.reset();
  app_data_.reset();
}

void LinkTest::start(ClockKind clock, base::Duration setup_timeout) {
  LinkOptions options;
  options.bind_address = dnssd::Ipv4Address{127, 0, 0, 1};
  options.responder_factory = dnssd::RecordingResponder::factory(journal_);
  if (clock == ClockKind::Manual) {
    clock_ = std::make_shared<base::ManualClock>();
    options.clock = clock_;
  }
  options.setup_timeout = setup_timeout;
  auto started = start_link(std::move(options));
  // On failure this returns from `start` only and leaves `link_` empty.
  ASSERT_TRUE(started) << started.error().chain();
  link_.emplace(std::move(*started));
}

bool LinkTest::stop_and_wait() {
  link_.reset();
  // The network thread ends within about 20 ms, the readers at their next read on the shut
  // stream; the bound is for a loaded machine.
  return wait_for_link_threads(10s);
}

std::optional<LinkEvent> LinkTest::next_event(Millis timeout) {
  auto event = link_->events.recv_for(timeout);
  if (!event) return std::nullopt;
  return std::move(*event);
}

std::vector<LinkEvent> LinkTest::events_for(Millis duration) {
  std::vector<LinkEvent> got;
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (auto event = link_->events.recv_until(deadline)) got.push_back(std::move(*event));
  return got;
}

std::unique_ptr<ScriptedPhone> LinkTest::paired_phone(const control::Hello* hello) {
  auto phone = ScriptedPhone::connect(*link_);
  EXPECT_TRUE(phone) << phone.error().chain();
  if (!phone) return nullptr;
  auto welcome = (*phone)->pair(hello != nullptr ? *hello : ScriptedPhone::good_hello(*link_));
  EXPECT_TRUE(welcome) << welcome.error().chain();
  if (!welcome) return nullptr;
  // Takes one event, which must be Connected, so that later `next_event` calls see only what came
  // after pairing.
  auto connected = next_event();
  EXPECT_TRUE(connected && std::holds_alternative<link_event::Connected>(*connected));
  return std::move(*phone);
}

bool ports_free(uint16_t tcp_port, uint16_t udp_port) {
  auto try_bind = [](int type, uint16_t port) {
    base::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    const int one = 1;
    // Connections of the link may linger in TIME_WAIT; only a live socket on the port counts.
    if (type == SOCK_STREAM) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return false;
    // UDP needs no listen. The socket closes when `fd` leaves scope, so the port is free again
    // once this returns.
    return type != SOCK_STREAM || ::listen(fd.get(), 1) == 0;
  };
  // The UDP port is not tried when the TCP port is taken.
  return try_bind(SOCK_STREAM, tcp_port) && try_bind(SOCK_DGRAM, udp_port);
}

std::optional<std::string> error_text(const std::optional<LinkEvent>& event) {
  if (!event) return std::nullopt;
  if (const auto* error = std::get_if<link_event::Error>(&*event)) return error->text;
  return std::nullopt;
}

}  // namespace net::testing
