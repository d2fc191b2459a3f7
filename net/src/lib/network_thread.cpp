#include "net/src/lib/network_thread.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>

#include "base/diag.h"
#include "base/hex.h"
#include "base/random.h"
#include "net/src/lib/frame_assembler.h"
#include "net/src/lib/link_threads.h"
#include "net/src/secure/media.h"
#include "net/src/secure/utf8.h"
#include "platform/win32/computer_name.h"

namespace net {

namespace {

using namespace std::chrono_literals;

// The longest wait for a phone between two looks at the stop flag and the process's exit when
// one of them cannot wake the wait; a phone that connects ends it at once.
constexpr auto kPhoneWaitLimit = 250ms;
constexpr auto kHandshakeReadTimeout = 3000ms;
constexpr auto kSendTimeout = 1000ms;
constexpr auto kSessionReadTimeout = 10ms;
constexpr auto kKeyframeRequestInterval = 250ms;
constexpr auto kStatsInterval = 1s;
constexpr auto kTraceInterval = 1s;
constexpr size_t kPhoneMessageCapacity = 8;
// One byte more than the largest datagram taken, so that a larger one shows as too large.
constexpr size_t kReceiveBufferSize = 1201;
constexpr size_t kMaxDatagram = 1200;
constexpr size_t kMaxNameBytes = 80;
constexpr size_t kMaxLogCharacters = 500;

std::string errno_text(int code) { return std::strerror(code); }

base::Result<void> set_socket_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return base::fail(errno_text(errno));
  return {};
}

base::Result<void> set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return base::fail(errno_text(errno));
  flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  if (::fcntl(fd, F_SETFL, flags) != 0) return base::fail(errno_text(errno));
  return {};
}

// Errors that Linux's accept reports for a connection that failed before it was taken; the
// listener itself is fine and the next accept may succeed.
bool connection_accept_error(int code) {
  switch (code) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Whether a datagram came from the phone's IP address (any port, same family).
bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

// Both tokens decoded as hexadecimal (no bytes at all when either is malformed), compared
// without stopping at the first difference.
bool tokens_match(std::string_view phone, std::string_view desktop) {
  std::vector<uint8_t> a = base::from_hex(phone).value_or(std::vector<uint8_t>{});
  std::vector<uint8_t> b = base::from_hex(desktop).value_or(std::vector<uint8_t>{});
  if (a.size() != b.size()) return false;
  uint8_t difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference = static_cast<uint8_t>(difference | (a[i] ^ b[i]));
  return difference == 0;
}

bool supported_mode(const control::Hello& hello) {
  const bool size = (hello.width == 3840 && hello.height == 2160) || (hello.width == 1920 && hello.height == 1080) ||
                    (hello.width == 1280 && hello.height == 720);
  return size && (hello.fps == 30 || hello.fps == 60);
}

enum class Next { Continue, End };

// The link was dropped, or the process is exiting and must not end under this thread.
bool stopping(const NetworkContext& link) { return link.stop_requested->load() || process_exiting(); }

}  // namespace

base::Result<control::Hello> check_first_message(const Control& message, std::string_view token) {
  if (std::holds_alternative<control::PairRequest>(message)) {
    return base::fail("scan the desktop QR to establish certificate trust");
  }
  const auto* hello = std::get_if<control::Hello>(&message);
  if (hello == nullptr) return base::fail("expected hello");
  // Both checks run whatever the version, so the time taken says nothing about the token.
  const bool token_ok = tokens_match(hello->token, token);
  if (hello->version != 1 || !token_ok) return base::fail("pairing rejected; scan the desktop QR");
  if (!supported_mode(*hello)) return base::fail("unsupported video mode");
  if (hello->name.size() > kMaxNameBytes) return base::fail("phone name too long");
  return *hello;
}

std::string phone_log_line(const control::Log& log) {
  const std::string_view level = log.level == "error" ? "error" : "info";
  const std::string& in = log.message;
  std::string message;
  message.reserve(std::min(in.size(), kMaxLogCharacters * 4));
  size_t characters = 0;
  for (size_t i = 0; i < in.size() && characters < kMaxLogCharacters; ++characters) {
    const auto lead = static_cast<uint8_t>(in[i]);
    const size_t length = std::min(utf8_sequence_length(lead), in.size() - i);
    const bool control_c0 = length == 1 && (lead < 0x20 || lead == 0x7F);
    // U+0080 to U+009F are C2 80 to C2 9F.
    const bool control_c1 = length == 2 && lead == 0xC2 && static_cast<uint8_t>(in[i + 1]) <= 0x9F;
    if (control_c0 || control_c1) {
      message.push_back(' ');
    } else {
      message.append(in, i, length);
    }
    i += length;
  }
  return fmt::format("phone {}: {}", level, message);
}

std::optional<std::string> welcome_name() {
  std::optional<std::string> name = win32::computer_name_env();
  if (name && !valid_utf8(*name)) return std::nullopt;
  return name;
}

base::Result<std::shared_ptr<SecureStream>> accept_phone(SslPtr tls, base::UniqueFd socket, base::TimePoint deadline,
                                                         const base::Clock& clock) {
  const int fd = socket.get();
  const int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return base::fail(errno_text(errno));
  TRY(set_socket_timeout(fd, SO_RCVTIMEO, kHandshakeReadTimeout));
  TRY(set_socket_timeout(fd, SO_SNDTIMEO, kSendTimeout));

  // The handshake runs on a non-blocking socket and waits in poll, so that besides the
  // 3-second limit per read the whole set-up deadline holds even against a peer that sends
  // one byte at a time.
  TRY(set_blocking(fd, false));
  for (;;) {
    ERR_clear_error();
    const int result = SSL_accept(tls.get());
    if (result == 1) break;
    const int code = SSL_get_error(tls.get(), result);
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
      return base::fail(tls_io_error(*tls, result).error);
    }
    ERR_clear_error();
    const auto limit = code == SSL_ERROR_WANT_READ ? kHandshakeReadTimeout : kSendTimeout;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now());
    if (left <= 0ms) return base::fail(errno_text(ETIMEDOUT));
    pollfd waiting{fd, static_cast<short>(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, limit).count()));
    if (ready < 0 && errno != EINTR) return base::fail(errno_text(errno));
    if (ready == 0) return base::fail(errno_text(ETIMEDOUT));
  }
  TRY(set_blocking(fd, true));
  TRY(set_socket_timeout(fd, SO_RCVTIMEO, kSessionReadTimeout));
  return SecureStream::create(std::move(tls), std::move(socket), clock);
}

void control_reader_thread(std::unique_ptr<ControlLineReader> reader, base::Sender<Control> phone_messages,
                           base::StopFlag closed) {
  for (;;) {
    std::string line;
    if (auto read = read_control_line(*reader, line); !read) {
      base::diagf("control read ended: {:#}", read.error());
      break;
    }
    auto message = parse_control(line);
    if (!message) {
      base::diag("invalid control message");
      break;
    }
    // Full (the network thread has not taken 8 messages) or closed: the reader ends rather
    // than wait, and the session ends with it.
    if (!phone_messages.try_send(std::move(*message))) break;
  }
  closed->store(true);
  reader.reset();
  { [[maybe_unused]] auto released = std::move(phone_messages); }
}

namespace {

// One phone session: from an accepted `Hello` to the end of the connection.
class PhoneSession {
 public:
  PhoneSession(NetworkContext& link, SecureStream& stream, const sockaddr_storage& peer, const control::Hello& hello,
               uint64_t session_id, MediaDecryptor decryptor, base::Receiver<Control> phone_messages,
               base::StopFlag closed)
      : link_(link),
        clock_(*link.clock),
        stream_(stream),
        peer_(peer),
        hevc_(hello.codec == Codec::Hevc),
        session_id_(session_id),
        decryptor_(std::move(decryptor)),
        phone_messages_(std::move(phone_messages)),
        closed_(std::move(closed)),
        buffer_(kReceiveBufferSize),
        trace_(std::getenv("TOVRA_TRACE") != nullptr) {
    const base::TimePoint start = clock_.now();
    last_trace_ = start;
    last_stats_ = start;
    last_keyframe_request_ = start - 1s;
  }

  // Runs session cycles until something ends the session; an error is the session's error.
  // A write that failed because the phone hung up is the phone's ending, as when the control
  // reader sees the end first.
  base::Result<void> run() {
    for (;;) {
      auto next = cycle();
      if (!next) {
        if (phone_hung_up_) return {};
        return tl::unexpected(std::move(next).error());
      }
      if (*next == Next::End) return {};
    }
  }

 private:
  base::Result<Next> cycle() {
    if (stopping(link_)) return Next::End;
    if (closed_->load()) return Next::End;

    base::TimePoint now = clock_.now();
    if (trace_ && now - last_trace_ >= kTraceInterval) {
      base::diagf("video packets={} auth={} valid={} complete={} dropped={}", packets_, auth_, valid_, complete_,
                  assembler_.receive_drops());
      last_trace_ = now;
    }

    while (auto command = link_.commands.try_recv()) TRY(write(*command));

    while (auto message = phone_messages_.try_recv()) TRY(handle(*message));

    if (now - last_stats_ >= kStatsInterval) {
      TRY(write(control::Stats{assembler_.receive_drops()}));
      last_stats_ = now;
    }

    const uint64_t drops_before = assembler_.receive_drops();
    now = clock_.now();
    assembler_.prune(now);

    const auto received = receive(now, drops_before);
    if (!received) return tl::unexpected(received.error());
    switch (*received) {
      case Received::Nothing:
        break;
      case Received::Dropped:
        return Next::Continue;
      case Received::EventsClosed:
        return Next::End;
    }

    if (assembler_.receive_drops() != drops_before || waiting_for_keyframe_) {
      waiting_for_keyframe_ = true;
      const base::TimePoint request_time = clock_.now();
      if (request_time - last_keyframe_request_ > kKeyframeRequestInterval) {
        TRY(write(control::RequestKeyframe{}));
        last_keyframe_request_ = request_time;
      }
    }
    return Next::Continue;
  }

  // Writes one message to the phone and notes whether a failure came from the phone hanging up.
  base::Result<void> write(const Control& message) {
    auto written = send_control(stream_, message);
    if (!written && stream_.peer_closed()) phone_hung_up_ = true;
    return written;
  }

  base::Result<void> handle(const Control& message) {
    if (const auto* log = std::get_if<control::Log>(&message)) {
      base::diag(phone_log_line(*log));
    } else if (const auto* pause = std::get_if<control::Pause>(&message)) {
      if (!send_link_event(link_.events, link_event::Paused{pause->paused})) return base::fail("event channel closed");
    } else if (const auto* ping = std::get_if<control::Ping>(&message)) {
      TRY(write(control::Pong{ping->id, ping->phone_us}));
    }
    // Anything else the phone may not send after Hello, and it is ignored.
    return {};
  }

  enum class Received {
    Nothing,       // no datagram, or one ignored before decryption: the cycle goes on
    Dropped,       // a datagram of the phone that was refused: the cycle ends here
    EventsClosed,  // the Link is gone
  };

  base::Result<Received> receive(base::TimePoint now, uint64_t drops_before) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    const ssize_t got = ::recvfrom(link_.media_socket.get(), buffer_.data(), buffer_.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got < 0) {
      const int code = errno;
      if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR || code == EMSGSIZE) return Received::Nothing;
      return base::fail(errno_text(code));
    }
    const auto size = static_cast<size_t>(got);
    if (!same_address(from, peer_)) return Received::Nothing;
    if (size < kMinMediaDatagram || size > kMaxDatagram) return Received::Nothing;

    ++packets_;
    const std::span<uint8_t> datagram(buffer_.data(), size);
    auto plain = decryptor_.decrypt(datagram, datagram);
    if (!plain) return Received::Dropped;
    ++auth_;
    auto fragment = parse_media_header(*plain);
    if (!fragment) return Received::Dropped;
    if (fragment->header.session != session_id_ || fragment->header.hevc != hevc_) return Received::Dropped;
    ++valid_;

    std::optional<EncodedFrame> frame = assembler_.push(fragment->header, fragment->payload, now);
    if (!frame) return Received::Nothing;
    ++complete_;

    const bool passes =
        frame->header.keyframe || (assembler_.receive_drops() == drops_before && !waiting_for_keyframe_);
    if (!passes) {
      waiting_for_keyframe_ = true;
      return Received::Nothing;
    }
    auto sent = link_.events.try_send(link_event::Frame{std::move(*frame)});
    if (sent) {
      waiting_for_keyframe_ = false;
    } else if (sent.error() == base::SendError::Full) {
      waiting_for_keyframe_ = true;
    } else {
      return Received::EventsClosed;
    }
    return Received::Nothing;
  }

  NetworkContext& link_;
  const base::Clock& clock_;
  SecureStream& stream_;
  const sockaddr_storage peer_;
  const bool hevc_;
  const uint64_t session_id_;
  MediaDecryptor decryptor_;
  base::Receiver<Control> phone_messages_;
  base::StopFlag closed_;
  FrameAssembler assembler_;
  std::vector<uint8_t> buffer_;
  uint64_t packets_ = 0;
  uint64_t auth_ = 0;
  uint64_t valid_ = 0;
  uint64_t complete_ = 0;
  base::TimePoint last_trace_;
  base::TimePoint last_stats_;
  base::TimePoint last_keyframe_request_;
  bool waiting_for_keyframe_ = true;
  bool phone_hung_up_ = false;
  const bool trace_;
};

// The network thread's state between phones.
class NetworkThread {
 public:
  explicit NetworkThread(NetworkContext& context) : link_(context) {}

  void run() {
    for (;;) {
      if (stopping(link_)) return;
      sockaddr_storage peer{};
      socklen_t peer_length = sizeof peer;
      const int fd = ::accept4(link_.listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
      if (fd < 0) {
        const int code = errno;
        if (code == EINTR || connection_accept_error(code)) continue;
        if (code == EAGAIN || code == EWOULDBLOCK) {
          wait_for_phone();
          continue;
        }
        if (!link_.events.try_send(link_event::Error{errno_text(code)})) {
          // Full or closed: the event is lost, as every non-waiting event may be.
        }
        return;
      }
      end_connection(serve(base::UniqueFd(fd), peer));
    }
  }

 private:
  // Sleeps until a phone knocks, the Link stops or the process exits: nothing runs while no
  // phone is there.
  void wait_for_phone() {
    const int exit_wake = exit_wake_fd();
    pollfd waiting[3] = {
        {link_.listener.get(), POLLIN, 0}, {link_.stop_wake.get(), POLLIN, 0}, {exit_wake, POLLIN, 0}};
    const bool wakes_for_both = link_.stop_wake.valid() && exit_wake >= 0;
    const int limit = wakes_for_both ? -1 : static_cast<int>(std::chrono::milliseconds(kPhoneWaitLimit).count());
    if (::poll(waiting, 3, limit) < 0) {
      // Interrupted: only this wait ends, and the loop looks again.
    }
  }

  // Sets the connection up and runs its phone session. The stream, when one was made, is
  // released by the caller's end of the connection.
  base::Result<void> serve(base::UniqueFd socket, const sockaddr_storage& peer) {
    const base::Clock& clock = *link_.clock;
    const base::TimePoint deadline = clock.now() + link_.setup_timeout;

    SslPtr tls = TRY(new_server_connection(*link_.server_config, socket.get()));
    stream_ = TRY(accept_phone(std::move(tls), std::move(socket), deadline, clock));
    auto reader = std::make_unique<ControlLineReader>(stream_);
    std::string line;
    TRY(read_control_line(*reader, line, deadline));
    const Control first = TRY(parse_control(line));
    base::Result<control::Hello> checked = check_first_message(first, link_.token);
    if (!checked) {
      // A paired phone in a mode the desktop does not take is told apart from a broken link.
      const auto* asked = std::get_if<control::Hello>(&first);
      if (asked && asked->version == 1 && tokens_match(asked->token, link_.token) && !supported_mode(*asked)) {
        refused_mode_ = link_event::RefusedMode{asked->width, asked->height, asked->fps};
      }
      return tl::unexpected<base::Error>(std::move(checked).error());
    }
    const control::Hello hello = std::move(*checked);

    uint64_t session_id = 0;
    TRY(base::fill_random(std::span(reinterpret_cast<uint8_t*>(&session_id), sizeof session_id)));
    std::array<uint8_t, kMediaKeySize> key{};
    TRY(base::fill_random(key));
    MediaDecryptor decryptor = TRY(MediaDecryptor::create(key));

    // Commands given while no phone session ran never reach a phone.
    while (link_.commands.try_recv()) {
    }
    TRY(send_control(*stream_, control::Welcome{session_id, link_.udp_port, base::to_hex(key), welcome_name()}));
    if (!send_link_event(link_.events,
                         link_event::Connected{hello.name, hello.width, hello.height, hello.fps, hello.codec})) {
      return base::fail("event channel closed");
    }

    auto [messages_tx, messages_rx] = base::bounded_channel<Control>(kPhoneMessageCapacity);
    base::StopFlag closed = base::make_stop_flag();
    // The thread body must be copyable; its move-only parts travel in one shared holder. The
    // reader keeps the clock its stream reads alive, however long it outlives this thread.
    struct ReaderParts {
      std::unique_ptr<ControlLineReader> reader;
      base::Sender<Control> messages;
      base::StopFlag closed;
      std::shared_ptr<const base::Clock> clock;
    };
    auto parts = std::make_shared<ReaderParts>(ReaderParts{std::move(reader), std::move(messages_tx), closed, link_.clock});
    TRY_CONTEXT(spawn_link_thread("", [parts] {
                  control_reader_thread(std::move(parts->reader), std::move(parts->messages),
                                        std::move(parts->closed));
                }),
                "control reader thread");

    base::Result<void> ended;
    {
      PhoneSession session(link_, *stream_, peer, hello, session_id, std::move(decryptor), std::move(messages_rx),
                           closed);
      ended = session.run();
    }
    // The reader's next read fails on the shut socket, or its next send on the closed
    // channel; no TLS closing alert is sent.
    if (auto shut = stream_->shutdown(ShutdownDirection::Both); !shut) {
      // The phone may have gone already; there is nothing left to shut.
    }
    return ended;
  }

  void end_connection(const base::Result<void>& ended) {
    if (!ended) {
      if (!link_.events.try_send(link_event::Error{ended.error().text(), std::exchange(refused_mode_, std::nullopt)})) {
        // Full or closed: lost.
      }
    }
    if (!link_.events.try_send(link_event::Disconnected{})) {
      // Full or closed: lost.
    }
    stream_.reset();
    refused_mode_.reset();
  }

  NetworkContext& link_;
  std::shared_ptr<SecureStream> stream_;
  // Set by `serve` when it turned a paired phone away for its mode; `end_connection` says so.
  std::optional<link_event::RefusedMode> refused_mode_;
};

}  // namespace

void network_thread(NetworkContext context) { NetworkThread(context).run(); }

}  // namespace net
