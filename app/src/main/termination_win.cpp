#include "app/src/main/termination.h"

#include <windows.h>

#include <atomic>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include "base/diag.h"
#include "base/mutex.h"

namespace shell {
namespace {

// What the handler's threads share with the instance; made once and never destroyed, as the
// system may run the handler while the process ends.
struct Shared {
  base::Mutex mutex;
  std::function<void(int)> on_signal GUARDED_BY(mutex);
  QPointer<QObject> receiver GUARDED_BY(mutex);  // lives on the loop's thread
  int pending GUARDED_BY(mutex) = 0;             // caught before deliver_to
  bool signalled GUARDED_BY(mutex) = false;
  bool loop_ended GUARDED_BY(mutex) = false;
  // Set when the instance goes: the orderly close is over and a waiting handler may return.
  HANDLE closed = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

Shared& shared() {
  static Shared* const instance = new Shared();
  return *instance;
}

// Whether an instance catches the events now.
std::atomic<bool> g_caught{false};

int signal_of(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT: return SIGINT;
    case CTRL_BREAK_EVENT: return SIGBREAK;
    default: return SIGTERM;  // the console closed, the user logged off, the system shuts down
  }
}

void post(QObject* receiver, std::function<void(int)> on_signal, int signal) {
  QMetaObject::invokeMethod(
      receiver, [on_signal = std::move(on_signal), signal] { on_signal(signal); }, Qt::QueuedConnection);
}

BOOL WINAPI on_console_event(DWORD event) {
  Shared& state = shared();
  const int signal = signal_of(event);
  {
    base::MutexLock lock(state.mutex);
    // A second event, or one once the loop has ended: the system's default, which ends the
    // process.
    if (state.signalled || state.loop_ended) return FALSE;
    state.signalled = true;
    if (state.receiver && state.on_signal) {
      post(state.receiver.data(), state.on_signal, signal);
    } else {
      state.pending = signal;
    }
  }
  // The system ends the process as soon as the handler returns from these (and after a few
  // seconds regardless): the handler holds on while the orderly close runs.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    ::WaitForSingleObject(state.closed, INFINITE);
  }
  return TRUE;
}

}  // namespace

base::Result<std::unique_ptr<TerminationSignals>> TerminationSignals::catch_signals(std::chrono::seconds /*grace: the console gives no second chance*/) {
  std::unique_ptr<TerminationSignals> caught(new TerminationSignals());
  if (g_caught.exchange(true)) return base::fail("termination signals: already caught");
  caught->owns_catch_ = true;
  Shared& state = shared();
  {
    base::MutexLock lock(state.mutex);
    state.on_signal = nullptr;
    state.receiver = nullptr;
    state.pending = 0;
    state.signalled = false;
    state.loop_ended = false;
  }
  ::ResetEvent(state.closed);
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    return base::fail(base::Error::from_platform(base::hresult_from_win32(::GetLastError()))
                          .context("termination signals"));
  }
  caught->installed_ = true;
  return caught;
}

TerminationSignals::~TerminationSignals() {
  if (installed_) ::SetConsoleCtrlHandler(on_console_event, FALSE);
  delete receiver_.data();
  if (owns_catch_) {
    Shared& state = shared();
    {
      base::MutexLock lock(state.mutex);
      state.loop_ended = true;
      state.on_signal = nullptr;
    }
    ::SetEvent(state.closed);
    g_caught.store(false);
  }
}

void TerminationSignals::deliver_to(std::function<void(int)> on_signal) {
  QCoreApplication* application = QCoreApplication::instance();
  receiver_ = new QObject(application);
  Shared& state = shared();
  QObject::connect(application, &QCoreApplication::aboutToQuit, receiver_.data(), [] {
    Shared& ended = shared();
    base::MutexLock lock(ended.mutex);
    ended.loop_ended = true;
  });
  base::MutexLock lock(state.mutex);
  state.on_signal = std::move(on_signal);
  state.receiver = receiver_;
  if (state.pending != 0) post(receiver_.data(), state.on_signal, std::exchange(state.pending, 0));
}

}  // namespace shell
