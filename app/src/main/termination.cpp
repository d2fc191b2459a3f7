#include "app/src/main/termination.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <fmt/format.h>

#include "base/diag.h"

namespace shell {
namespace {

// The pipe's write end for the handler; -1 while no instance catches the signals. A lock-free
// atomic is one of the few things a handler may read.
std::atomic<int> g_write_end{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_termination_signal(int signal) {
  const int saved_errno = errno;
  const int fd = g_write_end.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signal);
    // A full pipe already holds signals that wake the loop; nothing else can be done here.
    const ssize_t written = ::write(fd, &byte, 1);
    static_cast<void>(written);
  }
  errno = saved_errno;
}

base::Error system_error(const char* call) { return base::Error(fmt::format("{}: {}", call, std::strerror(errno))); }

}  // namespace

TerminationSignals::TerminationSignals(base::UniqueFd read_end, base::UniqueFd write_end)
    : read_end_(std::move(read_end)), write_end_(std::move(write_end)) {}

base::Result<std::unique_ptr<TerminationSignals>> TerminationSignals::catch_signals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return base::fail(system_error("pipe2").context("termination signals"));
  std::unique_ptr<TerminationSignals> caught(new TerminationSignals(base::UniqueFd(fds[0]), base::UniqueFd(fds[1])));
  int expected = -1;
  if (!g_write_end.compare_exchange_strong(expected, caught->write_end_.get())) {
    return base::fail("termination signals: already caught");
  }

  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  // Interrupted calls carry on; the handler never runs inside itself for another of the three.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : kSignals) sigaddset(&action.sa_mask, signal);
  for (int signal : kSignals) {
    if (::sigaction(signal, &action, &caught->previous_[caught->installed_]) != 0) {
      // The destructor puts back the ones installed so far.
      return base::fail(system_error("sigaction").context("termination signals"));
    }
    ++caught->installed_;
  }
  return caught;
}

TerminationSignals::~TerminationSignals() {
  for (size_t i = installed_; i > 0; --i) {
    if (::sigaction(kSignals[i - 1], &previous_[i - 1], nullptr) != 0) {
      base::diagf("termination signals: cannot restore signal {}: {}", kSignals[i - 1], std::strerror(errno));
    }
  }
  // Another instance's pipe stays when this one never took the handler's end.
  int mine = write_end_.get();
  const bool was_mine = g_write_end.compare_exchange_strong(mine, -1);
  static_cast<void>(was_mine);
  delete notifier_.data();
}

void TerminationSignals::deliver_to(std::function<void(int)> on_signal) {
  on_signal_ = std::move(on_signal);
  notifier_ = new QSocketNotifier(read_end_.get(), QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier_.data(), &QSocketNotifier::activated, [this] { drain(); });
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
