// The results that tests force on a stand-in's calls, and how often each call was made (test
// support of the stand-ins only).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/com/com.h"

namespace com {

// One entry per call of `Call`, an enum whose last member is `kCount`. A forced result
// applies process-wide to every call of that kind until it is cleared; any value can be
// forced, S_OK included. Safe to use from any thread.
template <typename Call>
class FaultTable {
 public:
  // Counts the call; true, with the forced result in `result`, when one is set.
  bool forced(Call call, HRESULT* result) {
    count(call);
    const uint64_t value = forced_[index(call)].load(std::memory_order_relaxed);
    if (value == 0) return false;
    *result = static_cast<HRESULT>(value);
    return true;
  }
  void count(Call call) { counts_[index(call)].fetch_add(1, std::memory_order_relaxed); }
  uint64_t calls(Call call) const { return counts_[index(call)].load(std::memory_order_relaxed); }

  void force(Call call, HRESULT result) {
    forced_[index(call)].store(kForced | result, std::memory_order_relaxed);
  }
  void clear(Call call) { forced_[index(call)].store(0, std::memory_order_relaxed); }
  // Clears every forced result and zeroes the counts.
  void reset() {
    for (auto& f : forced_) f.store(0, std::memory_order_relaxed);
    for (auto& c : counts_) c.store(0, std::memory_order_relaxed);
  }

 private:
  static constexpr size_t kCalls = static_cast<size_t>(Call::kCount);
  // Set beside a forced result, so that 0 means "not forced".
  static constexpr uint64_t kForced = uint64_t{1} << 32;

  static size_t index(Call call) { return static_cast<size_t>(call); }

  std::array<std::atomic<uint64_t>, kCalls> forced_{};
  std::array<std::atomic<uint64_t>, kCalls> counts_{};
};

// Test scope over the forced results of one kind of calls: clears them all through `Reset`
// when it starts and when it ends, and forces results through `Force`.
template <typename Call, void (*Force)(Call, HRESULT), void (*Reset)()>
class ScopedFaults {
 public:
  ScopedFaults() { Reset(); }
  ~ScopedFaults() { Reset(); }
  ScopedFaults(const ScopedFaults&) = delete;
  ScopedFaults& operator=(const ScopedFaults&) = delete;
  ScopedFaults& force(Call call, HRESULT result) {
    Force(call, result);
    return *this;
  }
};

}  // namespace com
