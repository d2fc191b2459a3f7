/*
 * Gives the test phone a loopback desktop to talk to and decodes what it streams. `start` sets up
 * a temporary app-data folder, an identity, a TCP listener and a UDP media socket, and fills the
 * pairing info. Calls must follow the link's order: `accept`, then `read_first_message`, then
 * `welcome`. `welcome` moves the first line reader onto a helper thread that forwards parsed
 * messages to a channel, which `next_message` drains. `receive_one` decrypts datagrams with the
 * key and session chosen in `welcome`, so media received before `welcome` is discarded.
 * `TestDecoder` wraps libavcodec and reads the frame counter back from each picture.
 */
#include "net/src/phone/testing/fake_desktop.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "base/hex.h"
#include "base/random.h"
#include "net/src/lib/network_thread.h"
#include "net/src/phone/test_picture.h"
#include "net/src/secure/media.h"

namespace phone_sim::testing {

namespace {

// The encoders' per-stream summaries would bury the test output.
[[maybe_unused]] const bool quiet_codecs = [] {
  // The lambda runs once during static initialisation, so the log level is set before any codec is
  // opened.
  av_log_set_level(AV_LOG_ERROR);
  return true;
}();

// Reads `errno` when called, so it must come straight after the failing call, before anything else
// can overwrite it.
base::Error errno_error(std::string_view what) { return base::Error(std::strerror(errno)).context(std::string(what)); }

// Sockets bound with port 0 learn their system-chosen port here; only the IPv4 layout is read.
base::Result<uint16_t> bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return base::fail(errno_error("getsockname"));
  return ntohs(address.sin_port);
}

// The port is left at 0 so the system picks a free one; flags passed in `type`, such as
// `SOCK_NONBLOCK`, are combined with `SOCK_CLOEXEC`.
base::Result<base::UniqueFd> bind_loopback(int type) {
  base::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd) return base::fail(errno_error("socket"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return base::fail(errno_error("bind"));
  return fd;
}

// Splits milliseconds into seconds and microseconds: 8 ms gives 0 s and 8000 µs, and 1500 ms gives
// 1 s and 500000 µs.
void set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

// Compares addresses only, ignoring ports; any family other than `AF_INET` is compared as IPv6.
bool same_ip(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  }
  return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                     &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
}

}  // namespace

TestDecoder::TestDecoder(net::Codec codec) {
  // `Hevc` selects the HEVC decoder; every other codec value selects H.264.
  const AVCodec* decoder = avcodec_find_decoder(codec == net::Codec::Hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  context_ = avcodec_alloc_context3(decoder);
  // Low delay and a single thread let each frame's picture come out of the same `decode` call.
  context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  context_->thread_count = 1;
  avcodec_open2(context_, decoder, nullptr);
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
}

TestDecoder::~TestDecoder() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&context_);
}

base::Result<std::vector<DecodedPicture>> TestDecoder::decode(const std::vector<uint8_t>& frame) {
  // The bytes are copied into a fresh packet, which is unreferenced after sending so the next call
  // can reuse it.
  if (av_new_packet(packet_, static_cast<int>(frame.size())) < 0) return base::fail("packet");
  std::memcpy(packet_->data, frame.data(), frame.size());
  int rc = avcodec_send_packet(context_, packet_);
  av_packet_unref(packet_);
  if (rc < 0) return base::fail("decoder refused the frame");
  std::vector<DecodedPicture> out;
  // Drains every picture the decoder has ready; each frame is unreferenced before the next
  // receive.
  while (avcodec_receive_frame(context_, frame_) == 0) {
    DecodedPicture picture;
    picture.width = frame_->width;
    picture.height = frame_->height;
    // `linesize` is passed as the stride because decoded planes can be padded beyond the picture
    // width.
    picture.counter = read_frame_counter(frame_->data[0], static_cast<size_t>(frame_->linesize[0]),
                                         static_cast<uint32_t>(frame_->width), static_cast<uint32_t>(frame_->height));
    picture.range = frame_->color_range;
    picture.matrix = frame_->colorspace;
    picture.primaries = frame_->color_primaries;
    picture.transfer = frame_->color_trc;
    out.push_back(picture);
    av_frame_unref(frame_);
  }
  return out;
}

base::Result<std::unique_ptr<FakeDesktop>> FakeDesktop::start() {
  std::unique_ptr<FakeDesktop> desktop(new FakeDesktop());
  desktop->app_data_ = std::make_unique<TempFolder>();
  // Set before the identity is loaded, and kept for the desktop's whole life.
  desktop->app_data_env_ = std::make_unique<base::ScopedEnvVar>("LOCALAPPDATA", desktop->app_data_->path().string());
  desktop->identity_ = TRY(net::load_or_create_identity(net::Loopback::Yes));

  // Non-blocking, so the `accept4` after a successful poll cannot stall.
  desktop->listener_ = TRY(bind_loopback(SOCK_STREAM | SOCK_NONBLOCK));
  if (::listen(desktop->listener_.get(), 4) != 0) return base::fail(errno_error("listen"));
  desktop->media_ = TRY(bind_loopback(SOCK_DGRAM));
  // Receives time out after 8 ms, so `recvfrom` returns -1 and the receive loops get to check
  // their deadlines. The 4 MiB buffer (4 << 20 = 4194304 bytes) holds datagrams that arrive while
  // the test thread is busy.
  set_timeout(desktop->media_.get(), SO_RCVTIMEO, std::chrono::milliseconds(8));
  int size = 4 << 20;
  ::setsockopt(desktop->media_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));

  desktop->pairing_.host = "127.0.0.1";
  desktop->pairing_.port = TRY(bound_port(desktop->listener_.get()));
  desktop->udp_port_ = TRY(bound_port(desktop->media_.get()));
  // 32 random bytes become a 64-character hex token.
  std::vector<uint8_t> token = TRY(base::random_bytes(32));
  desktop->pairing_.token = base::to_hex(token);
  desktop->pairing_.pin = desktop->identity_.pin;
  return desktop;
}

FakeDesktop::~FakeDesktop() {
  if (stream_) {
    // Wakes the reader thread out of its line read.
    [[maybe_unused]] auto ignored = stream_->shutdown(net::ShutdownDirection::Both);
  }
}

base::Result<void> FakeDesktop::accept(std::chrono::milliseconds timeout) {
  pollfd p{listener_.get(), POLLIN, 0};
  // Poll returns 0 on time-out and -1 on error; both are reported as no phone connected.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return base::fail("no phone connected");
  socklen_t length = sizeof(phone_address_);
  // The phone's address is kept so `receive_one` can count datagrams arriving from elsewhere.
  base::UniqueFd socket(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&phone_address_), &length, SOCK_CLOEXEC));
  if (!socket) return base::fail(errno_error("accept"));
  net::SslPtr tls = TRY(net::new_server_connection(*identity_.server_config, socket.get()));
  // The desktop's own handshake and socket settings.
  const base::Clock& clock = base::steady_clock();
  // The handshake deadline comes from `kConnectionSetupTimeout`, not from the caller's `timeout`.
  const base::TimePoint deadline = clock.now() + net::kConnectionSetupTimeout;
  stream_ = TRY(net::accept_phone(std::move(tls), std::move(socket), deadline, clock));
  // One reader is kept for all control lines, so bytes it buffered past the first line still reach
  // the helper thread later.
  first_reader_ = std::make_unique<net::ControlLineReader>(stream_);
  return {};
}

base::Result<net::Control> FakeDesktop::read_first_message() {
  std::string line;
  // Must run after `accept` and before `welcome`, because `welcome` moves `first_reader_` away.
  TRY(net::read_control_line(*first_reader_, line));
  return net::parse_control(line);
}

base::Result<net::control::Welcome> FakeDesktop::welcome(bool answer_pings) {
  // `key_` and `session_` are set here and checked by `receive_one` for every datagram.
  key_ = TRY(base::random_bytes(32));
  std::vector<uint8_t> session = TRY(base::random_bytes(8));
  // The 8 random bytes are copied directly into the 64-bit session id.
  std::memcpy(&session_, session.data(), sizeof(session_));
  net::control::Welcome welcome{session_, udp_port_, base::to_hex(key_), std::string("fake desktop")};
  TRY(net::send_control(*stream_, welcome));

  auto [sender, receiver] = base::unbounded_channel<net::Control>();
  messages_.emplace(std::move(receiver));
  auto reader = std::shared_ptr<net::ControlLineReader>(std::move(first_reader_));
  auto stream = stream_;
  auto done = reader_done_;
  // The thread holds shared copies of the reader, stream and done flag. It stops when a read, a
  // parse, a pong send or a channel send fails, and then sets the flag that `wait_for_phone_close`
  // polls. Pings are forwarded to the channel even when they are answered.
  reader_ = TRY(base::Thread::spawn("fake-desktop", [reader, stream, done, answer_pings, sender = std::move(sender)]() mutable {
    for (;;) {
      std::string line;
      if (!net::read_control_line(*reader, line)) break;
      auto message = net::parse_control(line);
      if (!message) break;
      if (auto* ping = std::get_if<net::control::Ping>(&*message); ping != nullptr && answer_pings) {
        if (!net::send_control(*stream, net::control::Pong{ping->id, ping->phone_us})) break;
      }
      if (!sender.try_send(std::move(*message))) break;
    }
    done->store(true);
  }));
  return welcome;
}

base::Result<void> FakeDesktop::send(const net::Control& message) { return net::send_control(*stream_, message); }

std::optional<net::Control> FakeDesktop::next_message(std::chrono::milliseconds timeout) {
  // Before `welcome` there is no channel, so this returns none at once.
  if (!messages_) return std::nullopt;
  auto message = messages_->recv_for(timeout);
  if (!message) return std::nullopt;
  return std::move(*message);
}

bool FakeDesktop::wait_for_phone_close(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Checks the flag every 5 ms until the deadline passes.
  while (!reader_done_->load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Only shuts the stream down; `stream_` stays set, so the destructor shuts it down again.
void FakeDesktop::drop_connection() {
  if (stream_) {
    [[maybe_unused]] auto ignored = stream_->shutdown(net::ShutdownDirection::Both);
  }
}

std::optional<ReceivedFrame> FakeDesktop::receive_one() {
  sockaddr_storage from{};
  socklen_t length = sizeof(from);
  // The buffer holds 1201 bytes, so an oversized datagram arrives truncated to 1201 bytes and
  // fails the size check below; `largest_datagram` then records 1201.
  ssize_t got = ::recvfrom(media_.get(), buffer_.data(), buffer_.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
  if (got < 0) return std::nullopt;
  auto size = static_cast<size_t>(got);
  ++counters_.datagrams;
  counters_.largest_datagram = std::max(counters_.largest_datagram, size);
  // Datagrams from another address are counted but still processed.
  if (!same_ip(from, phone_address_)) ++counters_.other_source;
  if (size < net::kMinMediaDatagram || size > 1200) return std::nullopt;
  auto plain = net::decrypt_media(key_, std::span<const uint8_t>(buffer_.data(), size));
  if (!plain) return std::nullopt;
  ++counters_.authenticated;
  auto fragment = net::parse_media_header(*plain);
  // A datagram that authenticates under `key_` but carries another session id is still counted as
  // authenticated before it is dropped.
  if (!fragment || fragment->header.session != session_) return std::nullopt;
  counters_.largest_payload = std::max(counters_.largest_payload, fragment->payload.size());
  auto frame = assembler_.push(fragment->header, fragment->payload, std::chrono::steady_clock::now());
  if (!frame) return std::nullopt;
  ReceivedFrame received{std::move(*frame), 0};
  received.first_fragment_index = received.frame.header.fragment_index;
  return received;
}

std::vector<ReceivedFrame> FakeDesktop::receive_frames(size_t count, std::chrono::milliseconds timeout) {
  std::vector<ReceivedFrame> frames;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each `receive_one` waits at most about one 8 ms receive time-out, so the loop overruns the
  // deadline by roughly that much at most.
  while (frames.size() < count && std::chrono::steady_clock::now() < deadline) {
    if (auto frame = receive_one()) frames.push_back(std::move(*frame));
  }
  return frames;
}

std::vector<ReceivedFrame> FakeDesktop::receive_for(std::chrono::milliseconds duration) {
  std::vector<ReceivedFrame> frames;
  auto deadline = std::chrono::steady_clock::now() + duration;
  // Keeps receiving until the deadline, whatever the number of frames completed.
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto frame = receive_one()) frames.push_back(std::move(*frame));
  }
  return frames;
}

}  // namespace phone_sim::testing
