// The thread "tovra-network": it serves phones one at a time for as long as the link lives.
//
// Threads: `network_thread` runs on the thread that `start_link` starts and hands to the link
// threads' joiner (link_threads.h). It alone uses the listener, the media socket, the frame
// assembler, the session key and the sending end of `events`, and it is the only consumer of
// `commands`. During a phone session one unnamed control reader thread
// (`control_reader_thread`) reads the phone's lines and hands them over through the session's
// `phone_messages` channel; the two threads share the session's SecureStream, and the reader
// reports its end through the `closed` flag. Nothing that starts either thread waits for it;
// the joiner does.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "net/src/lib/link.h"
#include "net/src/secure/control.h"
#include "net/src/secure/control_line_reader.h"
#include "net/src/secure/secure_stream.h"
#include "platform/dnssd/responder.h"

namespace net {

// The set-up of one connection (TLS handshake and first control line) ends once this much time
// has passed since the accept, however slowly the peer feeds it bytes: the handshake at once,
// the first line after the stream read under way (at most 3 seconds more). A silent phone is
// given up after about 9 seconds by the line read's own rules.
inline constexpr std::chrono::seconds kConnectionSetupTimeout{10};

// What `start_link` gives the network thread; the thread owns all of it.
struct NetworkContext {
  base::Sender<LinkEvent> events;
  base::Receiver<Control> commands;
  std::string token;
  std::string pin;
  dnssd::Ipv4Address address{};
  uint16_t tcp_port = 0;
  uint16_t udp_port = 0;
  base::StopFlag stop_requested;
  base::UniqueFd listener;      // TCP, non-blocking
  // Reads as closed once the Link has stopped, which ends a wait for a phone at once; may be
  // absent, and the wait then sees the stop at its next look.
  base::UniqueFd stop_wake;
  base::UniqueFd media_socket;  // UDP, receive time-out 8 ms
  std::shared_ptr<SSL_CTX> server_config;
  // The session's timers (Stats, trace, key-frame requests, reassembly) and the stream's read
  // time-outs run on this clock.
  std::shared_ptr<const base::Clock> clock;
  base::Duration setup_timeout = kConnectionSetupTimeout;
};

// The thread's body: serves phones until `stop_requested` is set, the process exits or the
// listener fails, and reports only through `events`. It runs as a link thread
// (net/src/lib/link_threads.h), and so do the control reader threads it starts.
void network_thread(NetworkContext context);

// Completes the TLS handshake of `tls` on the accepted `socket` and wraps both into the
// session's stream. The handshake gives up when the phone is silent for 3 seconds or
// `deadline` passes. Owns the socket from the call on and closes it on failure; failures
// carry the operating system's or the TLS library's text.
[[nodiscard]] base::Result<std::shared_ptr<SecureStream>> accept_phone(SslPtr tls, base::UniqueFd socket,
                                                                       base::TimePoint deadline,
                                                                       const base::Clock& clock);

// The body of a session's control reader thread: reads, parses and passes on the phone's
// lines until one fails or `phone_messages` is full or closed, then sets `closed`.
void control_reader_thread(std::unique_ptr<ControlLineReader> reader, base::Sender<Control> phone_messages,
                           base::StopFlag closed);

// The rules for the first message of a connection: the accepted `Hello`, or the refusal text.
[[nodiscard]] base::Result<control::Hello> check_first_message(const Control& message, std::string_view token);

// The line printed for a phone's `Log`: "phone {level}: {message}" with the message's
// control characters made blanks and cut after 500 characters.
std::string phone_log_line(const control::Log& log);

// The desktop's name for `Welcome`: COMPUTERNAME when set and valid Unicode, else none.
std::optional<std::string> welcome_name();

}  // namespace net
