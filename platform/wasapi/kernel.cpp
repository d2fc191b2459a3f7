// The performance counter and event objects of the stand-in.
#include <chrono>
#include <memory>
#include <unordered_map>

#include "base/mutex.h"
#include "platform/wasapi/hooks.h"
#include "platform/wasapi/wasapi.h"

namespace wasapi {

namespace {

constexpr DWORD kErrorInvalidHandle = 6;
constexpr DWORD kErrorInvalidParameter = 87;

thread_local DWORD last_error = 0;

}  // namespace

struct EventRecord {
  EventRecord(bool manual_reset, bool signalled) : signalled(signalled), manual_reset(manual_reset) {}

  base::Mutex mutex;
  base::CondVar signalled_cv;
  bool signalled GUARDED_BY(mutex) = false;
  bool manual_reset = false;
};

namespace {

// Every open event by its handle, so a closed or made-up handle is refused like on the
// platform instead of being dereferenced; a waiter keeps its event alive.
struct Events {
  base::Mutex mutex;
  std::unordered_map<HANDLE, std::shared_ptr<EventRecord>> by_handle GUARDED_BY(mutex);
};

// Never destroyed: a capture thread held up by its sound server may still make or close an event
// while the process runs its exit handlers.
Events& events() {
  static Events* const all = new Events;
  return *all;
}

std::shared_ptr<EventRecord> find(HANDLE handle) {
  Events& all = events();
  base::MutexLock lock(all.mutex);
  auto it = all.by_handle.find(handle);
  if (it == all.by_handle.end()) {
    last_error = kErrorInvalidHandle;
    return nullptr;
  }
  return it->second;
}

}  // namespace

BOOL QueryPerformanceFrequency(LONGLONG* frequency) {
  if (frequency == nullptr) {
    last_error = kErrorInvalidParameter;
    return FALSE;
  }
  *frequency = 10'000'000;
  return TRUE;
}

BOOL QueryPerformanceCounter(LONGLONG* counter) {
  if (counter == nullptr) {
    last_error = kErrorInvalidParameter;
    return FALSE;
  }
  if (wasapi_impl::substitute_counter(counter)) return TRUE;
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  *counter = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
  return TRUE;
}

HANDLE CreateEventW(void* security, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
  if (security != nullptr || name != nullptr) {
    last_error = kErrorInvalidParameter;
    return nullptr;
  }
  auto event = std::make_shared<EventRecord>(manual_reset != FALSE, initial_state != FALSE);
  Events& all = events();
  base::MutexLock lock(all.mutex);
  all.by_handle.emplace(event.get(), event);
  return event.get();
}

BOOL SetEvent(HANDLE handle) {
  auto event = find(handle);
  if (!event) return FALSE;
  {
    base::MutexLock lock(event->mutex);
    event->signalled = true;
  }
  event->signalled_cv.notify_all();
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  auto event = find(handle);
  if (!event) return FALSE;
  base::MutexLock lock(event->mutex);
  event->signalled = false;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto event = find(handle);
  if (!event) return WAIT_FAILED;
  base::MutexLock lock(event->mutex);
  auto ready = [&]() REQUIRES(event->mutex) { return event->signalled; };
  if (milliseconds == INFINITE) {
    event->signalled_cv.wait(lock, ready);
  } else if (!event->signalled_cv.wait_for(lock, std::chrono::milliseconds(milliseconds), ready)) {
    return WAIT_TIMEOUT;
  }
  if (!event->manual_reset) event->signalled = false;
  return WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE handle) {
  Events& all = events();
  base::MutexLock lock(all.mutex);
  if (all.by_handle.erase(handle) == 0) {
    last_error = kErrorInvalidHandle;
    return FALSE;
  }
  return TRUE;
}

DWORD GetLastError() { return last_error; }

}  // namespace wasapi
