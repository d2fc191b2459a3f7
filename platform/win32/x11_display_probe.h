// Whether the X server that a display name points at answers, asked with a deadline.
//
// An X client library connects and then waits for the server's first answer without any
// limit, so a server that takes connections but never answers (a stopped or wedged server, a
// forwarded port whose far end has gone) holds a program for ever before it can say anything.
// A program asks here first and gives up in time. Only the connection set-up is probed: the
// request carries no credentials, and any answer, a refusal included, counts as an answer.
//
// Display names as the X libraries read them: "[protocol/][host]:number[.screen]". An empty
// host or "unix" is the local socket (the abstract name first, then the file in
// /tmp/.X11-unix), any other host TCP port 6000 + number. Other forms (a socket path, DECnet,
// IPv6 literals) are not probed. Any thread may call it; it blocks for at most `wait`.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace win32 {

enum class DisplayAnswer : uint8_t {
  Answers,  // the server answered the set-up (whatever it said), or closed the connection
  Silent,   // it took the connection (or left it pending) but said nothing in time
  Unknown,  // nothing to connect to, or a name of a form not probed: the X library's own
            // connect reports whatever is wrong
};

inline constexpr std::chrono::seconds kDisplayAnswerWait{5};

[[nodiscard]] DisplayAnswer probe_x11_display(std::string_view display, base::Duration wait = kDisplayAnswerWait);

// `display ":99" takes connections but does not answer (gave up after 5 s)`.
std::string silent_display_text(std::string_view display, base::Duration wait = kDisplayAnswerWait);

}  // namespace win32
