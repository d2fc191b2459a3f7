#include "app/src/main/termination.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <fmt/format.h>

#include "base/diag.h"

namespace shell {
namespace {

// The pipe's write end for the handler; -1 while no instance catches the signals and once the
// loop that reads the pipe has ended. Lock-free atomics are among the few things a handler
// may touch.
std::atomic<int> g_write_end{-1};
static_assert(std::atomic<int>::is_always_lock_free);
// Set by the first signal caught: the orderly close has been asked for.
std::atomic<bool> g_signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// A close that hangs (a worker's join, a recording being finished) must not make the signals
// useless, nor may a second signal that comes while the close runs (two quick Ctrl-Cs, a
// service manager's repeated TERM) cut a recording's file or leave the frame texture behind:
// the second signal gives the close kCloseGrace more and then ends the process by that
// signal's default action; a third ends it at once. The signal is blocked while its handler
// runs, so the raised one ends the process on return.
void end_by_default(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  ::raise(signal);
}

// The signal that armed the grace's alarm, 0 while none did.
std::atomic<int> g_grace_signal{0};
// Seconds of the grace (alarm() counts whole seconds).
std::atomic<unsigned> g_grace_seconds{0};

extern "C" void on_grace_over(int) {
  const int saved_errno = errno;
  const int signal = g_grace_signal.load();
  if (signal != 0) end_by_default(signal);
  errno = saved_errno;
}

extern "C" void on_termination_signal(int signal) {
  const int saved_errno = errno;
  const int fd = g_write_end.load(std::memory_order_relaxed);
  if (fd >= 0 && !g_signalled.exchange(true)) {
    const auto byte = static_cast<unsigned char>(signal);
    // A full pipe already holds a signal that wakes the loop; nothing else can be done here.
    const ssize_t written = ::write(fd, &byte, 1);
    static_cast<void>(written);
  } else {
    // The close has begun: asked for by a first signal, or under way once the loop ended.
    int none = 0;
    if (g_grace_signal.compare_exchange_strong(none, signal)) {
      ::alarm(g_grace_seconds.load());
    } else {
      end_by_default(signal);
    }
  }
  errno = saved_errno;
}

// The loop that reads the pipe behind `write_end` has ended: the close is under way, and
// signals give it its grace.
void stop_reading(int write_end) { g_write_end.compare_exchange_strong(write_end, -1); }

// Whether an instance catches the signals now.
std::atomic<bool> g_caught{false};

base::Error system_error(const char* call) { return base::Error(fmt::format("{}: {}", call, std::strerror(errno))); }

}  // namespace

TerminationSignals::TerminationSignals(base::UniqueFd read_end, base::UniqueFd write_end)
    : read_end_(std::move(read_end)), write_end_(std::move(write_end)) {}

base::Result<std::unique_ptr<TerminationSignals>> TerminationSignals::catch_signals(std::chrono::seconds grace) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return base::fail(system_error("pipe2").context("termination signals"));
  std::unique_ptr<TerminationSignals> caught(new TerminationSignals(base::UniqueFd(fds[0]), base::UniqueFd(fds[1])));
  if (g_caught.exchange(true)) return base::fail("termination signals: already caught");
  caught->owns_catch_ = true;
  g_signalled.store(false);
  g_grace_signal.store(0);
  g_grace_seconds.store(static_cast<unsigned>(std::max<std::chrono::seconds::rep>(1, grace.count())));
  g_write_end.store(caught->write_end_.get());

  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  // Interrupted calls carry on; the handler never runs inside itself for another of the three.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : kSignals) sigaddset(&action.sa_mask, signal);
  for (int signal : kSignals) {
    struct sigaction& previous = caught->previous_[caught->installed_];
    if (::sigaction(signal, nullptr, &previous) != 0) {
      return base::fail(system_error("sigaction").context("termination signals"));
    }
    // A signal ignored by whoever started the program (nohup ignores SIGHUP) stays ignored: the
    // starter asked that it not end the program.
    if (previous.sa_handler == SIG_IGN) {
      ++caught->installed_;
      continue;
    }
    if (::sigaction(signal, &action, nullptr) != 0) {
      // The destructor puts back the ones installed so far.
      return base::fail(system_error("sigaction").context("termination signals"));
    }
    ++caught->installed_;
  }
  action.sa_handler = on_grace_over;
  if (::sigaction(SIGALRM, &action, &caught->previous_alarm_) != 0) {
    return base::fail(system_error("sigaction").context("termination signals"));
  }
  caught->alarm_installed_ = true;
  return caught;
}

TerminationSignals::~TerminationSignals() {
  // The close has ended: a grace still running has nothing left to end.
  if (alarm_installed_) {
    ::alarm(0);
    if (::sigaction(SIGALRM, &previous_alarm_, nullptr) != 0) {
      base::diagf("termination signals: cannot restore signal {}: {}", SIGALRM, std::strerror(errno));
    }
  }
  for (size_t i = installed_; i > 0; --i) {
    if (::sigaction(kSignals[i - 1], &previous_[i - 1], nullptr) != 0) {
      base::diagf("termination signals: cannot restore signal {}: {}", kSignals[i - 1], std::strerror(errno));
    }
  }
  delete notifier_.data();
  // Another instance's catch stays when this one never got it.
  if (owns_catch_) {
    stop_reading(write_end_.get());
    g_caught.store(false);
  }
}

void TerminationSignals::deliver_to(std::function<void(int)> on_signal) {
  on_signal_ = std::move(on_signal);
  QCoreApplication* application = QCoreApplication::instance();
  notifier_ = new QSocketNotifier(read_end_.get(), QSocketNotifier::Read, application);
  QObject::connect(notifier_.data(), &QSocketNotifier::activated, [this] { drain(); });
  // Nothing reads the pipe once the loop has ended or the notifier has gone with the
  // application.
  const int write_end = write_end_.get();
  QObject::connect(application, &QCoreApplication::aboutToQuit, notifier_.data(),
                   [write_end] { stop_reading(write_end); });
  QObject::connect(notifier_.data(), &QObject::destroyed, [write_end] { stop_reading(write_end); });
}

void TerminationSignals::drain() {
  unsigned char caught[16];
  for (;;) {
    const ssize_t n = ::read(read_end_.get(), caught, sizeof caught);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // empty (EAGAIN) until the next signal
    for (ssize_t i = 0; i < n; ++i) on_signal_(caught[i]);
  }
}

}  // namespace shell
