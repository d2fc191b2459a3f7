#include "net/src/lib/link_threads.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "base/diag.h"
#include "base/thread.h"

namespace net {

namespace {

using namespace std::chrono_literals;

// Plain atomics: nothing to destroy at exit, so the exit handler and late threads can still
// use them.
constinit std::atomic<int> live{0};
constinit std::atomic<bool> exiting{false};

void wait_at_exit() {
  exiting.store(true);
  if (!wait_for_link_threads(kExitWait)) {
    base::diagf("phone link: {} thread(s) still running at exit", live.load());
  }
}

// Exit handlers run in the reverse order of their registration, so this one, registered after
// OpenSSL has set up its own, runs first.
void register_exit_wait() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (OPENSSL_init_ssl(0, nullptr) != 1) {
      // OpenSSL is set up by the link's start already; this call only fixes the order.
    }
    if (std::atexit(wait_at_exit) != 0) base::diag("phone link: cannot wait for the link's threads at exit");
  });
}

}  // namespace

base::Result<void> spawn_link_thread(std::string name, std::function<void()> body) {
  register_exit_wait();
  live.fetch_add(1);
  auto thread = base::Thread::spawn(std::move(name), [body = std::move(body)]() mutable {
    body();
    // What the body captured goes first; then the thread's OpenSSL state, which is otherwise
    // freed only after the thread has returned.
    body = nullptr;
    OPENSSL_thread_stop();
    live.fetch_sub(1);
  });
  if (!thread) {
    live.fetch_sub(1);
    return tl::unexpected(std::move(thread).error());
  }
  thread->detach();
  return {};
}

bool process_exiting() { return exiting.load(std::memory_order_relaxed); }

int live_link_threads() { return live.load(); }

bool wait_for_link_threads(base::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polled: the wait runs rarely (at exit and in tests) and a lock would have to outlive every
  // other static object.
  while (live.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace net
