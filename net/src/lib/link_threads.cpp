#include "net/src/lib/link_threads.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/diag.h"
#include "base/reaper.h"

namespace net {

namespace {

// A plain atomic: nothing to destroy at exit, so the exit handler and late threads can still
// use it.
constinit std::atomic<bool> exiting{false};

// A pipe whose write end is closed when the process begins to exit, so that a thread asleep
// on the read end wakes for it. Made once with the exit handler and never closed otherwise;
// -1 when it could not be made.
constinit std::atomic<int> exit_wake_read{-1};
constinit std::atomic<int> exit_wake_write{-1};

// The process's joiner of the link's threads. Never destroyed: a network thread that has not
// yet seen the exit may still hand it a reader.
base::Reaper& link_reaper() {
  static base::Reaper* const reaper = new base::Reaper;
  return *reaper;
}

void wait_at_exit() {
  exiting.store(true);
  if (const int fd = exit_wake_write.exchange(-1); fd >= 0) ::close(fd);
  if (!wait_for_link_threads(kExitWait)) {
    base::diagf("phone link: {} thread(s) still running at exit", live_link_threads());
    // The process is exiting, which ends every thread; nothing waits for them past kExitWait.
    link_reaper().let_go();
  }
}

// Exit handlers run in the reverse order of their registration, so this one, registered after
// OpenSSL has set up its own, runs first.
void register_exit_wait() {
  static std::once_flag once;
  std::call_once(once, [] {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      exit_wake_read.store(ends[0]);
      exit_wake_write.store(ends[1]);
    } else {
      // Link threads then see the exit at their next look instead of at once.
    }
    if (OPENSSL_init_ssl(0, nullptr) != 1) {
      // OpenSSL is set up by the link's start already; this call only fixes the order.
    }
    if (std::atexit(wait_at_exit) != 0) base::diag("phone link: cannot wait for the link's threads at exit");
  });
}

}  // namespace

base::Result<void> spawn_link_thread(std::string name, std::function<void()> body) {
  register_exit_wait();
  link_reaper().join_finished();
  return link_reaper().spawn(std::move(name), [body = std::move(body)]() mutable {
    body();
    // What the body captured goes first; then the thread's OpenSSL state, which is otherwise
    // freed only after the thread has returned.
    body = nullptr;
    OPENSSL_thread_stop();
  });
}

bool process_exiting() { return exiting.load(std::memory_order_relaxed); }

int exit_wake_fd() { return exit_wake_read.load(); }

int live_link_threads() {
  link_reaper().join_finished();
  return static_cast<int>(link_reaper().size());
}

bool wait_for_link_threads(base::Duration timeout) {
  return link_reaper().join_until(std::chrono::steady_clock::now() + timeout);
}

}  // namespace net
