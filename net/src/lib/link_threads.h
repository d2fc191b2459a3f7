// The phone link's threads (the network thread and the control reader threads): nobody that
// starts one waits for it, since it may be blocked on the network; the Link only tells the
// network thread to stop. Each is owned by the process's one joiner of link threads from its
// start until it has been joined, that is until it has released everything it holds,
// OpenSSL's per-thread state included, so that a process that ends can wait for them: OpenSSL
// frees its locks and tables in its own exit handler, and a link thread still releasing a TLS
// connection or configuration then would use them after they are gone. Finished threads are
// joined whenever a new one starts.
//
// The first link thread registers an exit handler that runs before OpenSSL's: it tells every
// link thread to stop and joins them, waiting at most `kExitWait`.
//
// Any thread may call these functions.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace net {

// Long enough for a thread that is told to stop between phones or during a session cycle
// (a blocked write gives up after 1 s); a connection still in its set-up may take longer,
// and the process then ends without it.
inline constexpr std::chrono::seconds kExitWait{2};

// Starts `body` on a thread named `name` (no name when empty), owned by the link threads'
// joiner. The thread counts as a link thread until it has been joined.
[[nodiscard]] base::Result<void> spawn_link_thread(std::string name, std::function<void()> body);

// True once the process has begun to exit; link threads then stop as if their link had been
// dropped.
bool process_exiting();

// A descriptor that reads as closed once the process has begun to exit, for a link thread that
// sleeps in poll; -1 when there is none (before the first link thread, or when it could not be
// made), and the thread must then look at `process_exiting` now and then.
int exit_wake_fd();

// Link threads that have not ended yet.
int live_link_threads();

// Joins the link threads that end within `timeout`; true when none is left.
bool wait_for_link_threads(base::Duration timeout);

}  // namespace net
