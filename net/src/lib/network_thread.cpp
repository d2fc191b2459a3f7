#include "net/src/lib/network_thread.h"

#include <openssl/err.h>

#include <array>
#include <cstdlib>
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

base::Error socket_failure(const base::SocketError& error) { return base::Error(error.text()); }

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

base::Result<std::shared_ptr<SecureStream>> accept_phone(SslPtr tls, base::Socket socket, base::TimePoint deadline,
                                                         const base::Clock& clock) {
  const base::SocketHandle fd = socket.get();
  const auto check = [](const base::SocketResult<void>& done) -> base::Result<void> {
    if (!done) return base::fail(socket_failure(done.error()));
    return {};
  };
  TRY(check(base::set_no_delay(fd, true)));
  TRY(check(base::set_receive_timeout(fd, kHandshakeReadTimeout)));
  TRY(check(base::set_send_timeout(fd, kSendTimeout)));

  // The handshake runs on a non-blocking socket and waits in poll, so that besides the
  // 3-second limit per read the whole set-up deadline holds even against a peer that sends
  // one byte at a time.
  TRY(check(base::set_blocking(fd, base::Blocking::No)));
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
    const base::Error timed_out = socket_failure(base::SocketError::of(base::SocketCondition::TimedOut));
    if (left <= 0ms) return base::fail(timed_out);
    auto ready = base::wait_socket(fd, code == SSL_ERROR_WANT_READ ? base::WaitFor::Read : base::WaitFor::Write,
                                   std::min<std::chrono::milliseconds>(left, limit));
    if (!ready && !ready.error().interrupted()) return base::fail(socket_failure(ready.error()));
    if (ready && !*ready) return base::fail(timed_out);
  }
  TRY(check(base::set_blocking(fd, base::Blocking::Yes)));
  TRY(check(base::set_receive_timeout(fd, kSessionReadTimeout)));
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
  PhoneSession(NetworkContext& link, SecureStream& stream, const base::SocketAddress& peer, const control::Hello& hello,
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
    auto got = base::receive_datagram(link_.media_socket.get(), buffer_);
    if (!got) {
      const base::SocketError& error = got.error();
      if (error.would_block() || error.interrupted() || error.message_too_large()) return Received::Nothing;
      return base::fail(socket_failure(error));
    }
    const size_t size = got->size;
    // A datagram from the phone's IP address (any port, same family).
    if (!got->from.same_host(peer_)) return Received::Nothing;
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
  const base::SocketAddress peer_;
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
      auto accepted = base::accept_connection(link_.listener.get());
      if (!accepted) {
        const base::SocketError& error = accepted.error();
        if (error.interrupted() || error.connection_failed_before_accept()) continue;
        if (error.would_block()) {
          wait_for_phone();
          continue;
        }
        if (!link_.events.try_send(link_event::Error{error.text()})) {
          // Full or closed: the event is lost, as every non-waiting event may be.
        }
        return;
      }
      end_connection(serve(std::move(accepted->socket), accepted->peer));
    }
  }

 private:
  // Sleeps until a phone knocks, the Link stops or the process exits: nothing runs while no
  // phone is there.
  void wait_for_phone() {
    const base::SocketHandle exit_wake = exit_wake_socket();
    const std::array<base::SocketHandle, 3> waiting = {link_.listener.get(), link_.stop_wake.get(), exit_wake};
    const bool wakes_for_both = link_.stop_wake.valid() && exit_wake != base::kNoSocket;
    const auto limit = wakes_for_both ? std::chrono::milliseconds(-1) : std::chrono::milliseconds(kPhoneWaitLimit);
    if (!base::wait_any_readable(waiting, limit)) {
      // Interrupted: only this wait ends, and the loop looks again.
    }
  }

  // Sets the connection up and runs its phone session. The stream, when one was made, is
  // released by the caller's end of the connection.
  base::Result<void> serve(base::Socket socket, const base::SocketAddress& peer) {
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
