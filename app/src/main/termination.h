// The termination signals (SIGTERM, SIGINT, SIGHUP) as events of the UI thread's loop, so
// that they end the program through its orderly close (the worker stopped, a recording
// finished, the frame texture and the phone link released) instead of where it stands.
//
// The handler does nothing but write the signal's number to a pipe, which is safe in a
// handler whatever the interrupted thread was doing; a socket notifier on the UI thread reads
// the pipe and calls back there. A signal caught before the callback is given waits in the
// pipe. Only the first signal asks for the orderly close. A second one, or the first once the
// loop has ended (the close is then under way), gives the close `grace` more: a close that
// ends by then finishes what it holds (a recording's file, the frame texture), one that hangs
// is ended by that signal's default action. A further signal ends the process at once. A
// signal that was ignored when the catch began (a start under nohup) is left ignored.
//
// Example:
//   auto caught = shell::TerminationSignals::catch_signals();  // early in main
//   ... create the Qt application ...
//   (*caught)->deliver_to([&](int) { shell::close_main_window(app); });
//
// Threads: created, given its callback and dropped on the UI thread; the handler runs on
// whichever thread the signal interrupts. One instance at a time.
#pragma once

#include <array>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>

#include <QPointer>

#include "base/error.h"
#include "base/unique_fd.h"

class QSocketNotifier;

namespace shell {

class TerminationSignals {
 public:
  static constexpr std::array<int, 3> kSignals{SIGTERM, SIGINT, SIGHUP};
  // Time the close gets after a second signal.
  static constexpr std::chrono::seconds kCloseGrace{5};

  // Catches the signals from now on, until the instance goes; then the dispositions they had
  // before come back. The grace is counted in whole seconds (at least one) on SIGALRM, which
  // the instance takes over as well.
  [[nodiscard]] static base::Result<std::unique_ptr<TerminationSignals>> catch_signals(
      std::chrono::seconds grace = kCloseGrace);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Calls `on_signal` with the first caught signal's number from the event loop of the
  // calling thread, also when it was caught before, until that loop ends (the application owns
  // the notifier). Needs the Qt application; once only.
  void deliver_to(std::function<void(int)> on_signal);

 private:
  TerminationSignals(base::UniqueFd read_end, base::UniqueFd write_end);
  void drain();

  base::UniqueFd read_end_;
  base::UniqueFd write_end_;
  std::array<struct sigaction, kSignals.size()> previous_{};
  size_t installed_ = 0;
  struct sigaction previous_alarm_ {};
  bool alarm_installed_ = false;
  bool owns_catch_ = false;
  std::function<void(int)> on_signal_;
  QPointer<QSocketNotifier> notifier_;
};

}  // namespace shell
