// A value behind its own mutex, for records shared between threads field by field.
#pragma once

#include <utility>

#include "base/mutex.h"

namespace base {

// Every access locks the mutex for the length of one short call. Callers never hold two
// guards at once, so there is no lock order to keep.
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs `f` with the value locked and returns what it returns. `f` must be short work
  // and must not take another guard.
  template <typename F>
  decltype(auto) with(F&& f) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <typename F>
  decltype(auto) with(F&& f) const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  // A copy of the value.
  T get() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return value_;
  }

  // Replaces the value; the old one is released under the lock.
  void set(T value) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    value_ = std::move(value);
  }

  // Replaces the value and hands back the old one.
  T exchange(T value) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return std::exchange(value_, std::move(value));
  }

 private:
  mutable Mutex mutex_;
  T value_ GUARDED_BY(mutex_){};
};

}  // namespace base
