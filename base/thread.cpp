#include "base/thread.h"

#include <system_error>

#include "base/mutex.h"

namespace base {

// Set by the thread as its body's last step; shared, so that it outlives whichever of the
// thread and its handle goes first.
struct Thread::Ending {
  mutable Mutex mutex;
  mutable CondVar changed;
  bool finished GUARDED_BY(mutex) = false;
};

Thread::Thread(std::thread thread, std::shared_ptr<Ending> ending)
    : thread_(std::move(thread)), ending_(std::move(ending)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = std::move(other.thread_);
    ending_ = std::move(other.ending_);
  }
  return *this;
}

Thread::~Thread() { join(); }

Result<Thread> Thread::spawn(std::string name, std::function<void()> body) {
  try {
    auto ending = std::make_shared<Ending>();
    std::thread thread([name = std::move(name), body = std::move(body), ending]() mutable {
      set_current_thread_name(name);
      body();
      // What the body captured goes before the thread counts as finished.
      body = nullptr;
      {
        MutexLock lock(ending->mutex);
        ending->finished = true;
      }
      ending->changed.notify_all();
    });
    return Thread(std::move(thread), std::move(ending));
  } catch (const std::system_error& e) {
    return fail(fmt::format("start thread: {}", e.what()));
  }
}

bool Thread::finished() const {
  if (!ending_) return true;
  MutexLock lock(ending_->mutex);
  return ending_->finished;
}

bool Thread::wait_finished_until(std::chrono::steady_clock::time_point deadline) const {
  if (!ending_) return true;
  MutexLock lock(ending_->mutex);
  return ending_->changed.wait_until(lock, deadline, [&]() REQUIRES(ending_->mutex) { return ending_->finished; });
}

void Thread::join() {
  if (thread_.joinable()) thread_.join();
}

void Thread::detach() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace base
