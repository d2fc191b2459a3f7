// A mutex the thread-safety analysis knows, its scoped lock, and a condition variable that
// waits with that lock.
//
//   base::Mutex mutex_;
//   base::CondVar changed_;
//   bool ready_ GUARDED_BY(mutex_) = false;
//
//   base::MutexLock lock(mutex_);
//   changed_.wait(lock, [&]() REQUIRES(mutex_) { return ready_; });
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace base {

// std::mutex, annotated as a capability.
class CAPABILITY("mutex") Mutex {
 public:
#ifdef _WIN32
  // The std::mutex of winpthreads is not built at compile time.
  Mutex() = default;
#else
  constexpr Mutex() = default;
#endif
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// std::recursive_mutex, for a store whose callers may hold it across their own calls into it.
// The analysis does not model taking it twice, so each function takes it once.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds the mutex from construction to destruction; `unlock` and `lock` drop and take it
// again within the scope, and the destructor releases it only when held.
template <typename M>
class SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;
  ~ScopedLock() RELEASE() {
    if (held_) mutex_.unlock();
  }

  void unlock() RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  M& mutex_;
  bool held_ = true;
};

using MutexLock = ScopedLock<Mutex>;
using RecursiveMutexLock = ScopedLock<RecursiveMutex>;

// std::condition_variable waiting with a held MutexLock. A predicate reads guarded fields, so
// it is written `[&]() REQUIRES(mutex_) { ... }`: it runs with the lock held.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(MutexLock& lock) {
    Adopted adopted(lock);
    cv_.wait(adopted.lock);
  }
  // The analysis cannot see that the predicate runs with the caller's lock held.
  template <typename Predicate>
  void wait(MutexLock& lock, Predicate predicate) NO_THREAD_SAFETY_ANALYSIS {
    Adopted adopted(lock);
    cv_.wait(adopted.lock, std::move(predicate));
  }

  // False when the deadline passed with the predicate still false.
  template <typename Clock, typename Duration, typename Predicate>
  bool wait_until(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline,
                  Predicate predicate) NO_THREAD_SAFETY_ANALYSIS {
    Adopted adopted(lock);
    return cv_.wait_until(adopted.lock, deadline, std::move(predicate));
  }
  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(MutexLock& lock, std::chrono::duration<Rep, Period> timeout, Predicate predicate) {
    return wait_until(lock, std::chrono::steady_clock::now() + timeout, std::move(predicate));
  }

 private:
  // The held mutex lent to the standard condition variable for one wait; it is still held
  // when the wait returns, and stays owned by the MutexLock.
  struct Adopted {
    explicit Adopted(MutexLock& held) : lock(held.mutex_.mutex_, std::adopt_lock) {}
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;
    ~Adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable cv_;
};

}  // namespace base
