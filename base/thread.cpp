#include "base/thread.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "base/mutex.h"

namespace base {

void set_current_thread_name(const std::string& name) {
  if (name.empty()) return;
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

void make_current_thread_punctual() {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // sched_setattr has no C library wrapper; its first fields, as the kernel reads them.
  struct SchedAttr {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime;  // for the normal policy: the time slice asked for (kernels from 6.12 on)
    uint64_t deadline;
    uint64_t period;
  };
  if (sched_getscheduler(0) != SCHED_OTHER) return;
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);  // the calling thread's
  if (errno != 0) return;
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  attr.nice = nice;
  attr.runtime = 100'000;  // 0.1 ms, the shortest the kernel grants
  syscall(SYS_sched_setattr, 0, &attr, 0U);
}

std::optional<Duration> current_thread_wait() {
  // Nanoseconds on a core, nanoseconds waiting for one, time slices.
  const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[96];
  const ssize_t size = read(fd, text, sizeof text - 1);
  close(fd);
  if (size <= 0) return std::nullopt;
  text[size] = '\0';
  char* end = nullptr;
  std::strtoull(text, &end, 10);
  if (end == text) return std::nullopt;
  char* field = end;
  const unsigned long long waited = std::strtoull(field, &end, 10);
  if (end == field) return std::nullopt;
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(waited));
}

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
