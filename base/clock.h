// An injectable monotonic clock, so that logic with timers is tested without sleeping.
#pragma once

#include <atomic>
#include <chrono>

namespace base {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// The process's monotonic clock.
class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

// One shared instance for code that does not take a clock of its own.
const Clock& steady_clock();

// A clock that moves only when told to; safe to read from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1)) : now_(start.time_since_epoch().count()) {}
  TimePoint now() const override { return TimePoint(Duration(now_.load())); }
  void advance(Duration by) { now_.fetch_add(by.count()); }
  void set(TimePoint to) { now_.store(to.time_since_epoch().count()); }

 private:
  std::atomic<Duration::rep> now_;
};

}  // namespace base
