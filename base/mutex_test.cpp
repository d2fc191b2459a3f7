/*
 * Tests that MutexLock drops, retakes and at last releases its mutex, and that CondVar waits come
 * back with the lock still held. Each case checks the mutex's state from a second thread.
 */
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace base {
namespace {

// Whether another thread could take the mutex right now.
bool free_for_others(Mutex& mutex) {
  // The probe runs on a thread of its own because a std::mutex may not be try-locked by the thread
  // that holds it. The join makes `taken` safe to read afterwards.
  bool taken = false;
  std::thread([&] {
    if (mutex.try_lock()) {
      taken = true;
      mutex.unlock();
    }
  }).join();
  return taken;
}

TEST(MutexLock, DropsAndRetakesTheMutexWithinItsScope) {
  Mutex mutex;
  {
    MutexLock lock(mutex);
    EXPECT_FALSE(free_for_others(mutex));
    lock.unlock();
    EXPECT_TRUE(free_for_others(mutex));
    lock.lock();
    EXPECT_FALSE(free_for_others(mutex));
  }
  EXPECT_TRUE(free_for_others(mutex));
  {
    // Left unlocked, the scope's end does not unlock a second time.
    MutexLock lock(mutex);
    lock.unlock();
  }
  EXPECT_TRUE(free_for_others(mutex));
}

TEST(CondVar, WakesAWaiterAndReturnsWithTheLockHeld) {
  struct {
    Mutex mutex;
    CondVar changed;
    bool ready GUARDED_BY(mutex) = false;
  } shared;
  // The setter may run before the waiter reaches its wait, or after.
  std::thread setter([&] {
    MutexLock lock(shared.mutex);
    shared.ready = true;
    shared.changed.notify_all();
  });
  {
    MutexLock lock(shared.mutex);
    // If the setter has already run, the predicate is true at once and the wait never sleeps, so a
    // notification sent before the wait is not lost.
    shared.changed.wait(lock, [&]() REQUIRES(shared.mutex) { return shared.ready; });
    EXPECT_TRUE(shared.ready);
    EXPECT_FALSE(free_for_others(shared.mutex));
  }
  setter.join();
  EXPECT_TRUE(free_for_others(shared.mutex));
}

TEST(CondVar, TimedWaitsReportAFalsePredicateWithTheLockHeld) {
  Mutex mutex;
  CondVar never;
  MutexLock lock(mutex);
  EXPECT_FALSE(never.wait_for(lock, std::chrono::milliseconds(1), [] { return false; }));
  EXPECT_FALSE(free_for_others(mutex));
  // A deadline that has already passed still checks the predicate once, with no wait: false gives
  // false and true gives true. The lock stays held either way.
  EXPECT_FALSE(never.wait_until(lock, std::chrono::steady_clock::now(), [] { return false; }));
  EXPECT_TRUE(never.wait_until(lock, std::chrono::steady_clock::now(), [] { return true; }));
  EXPECT_FALSE(free_for_others(mutex));
}

}  // namespace
}  // namespace base
