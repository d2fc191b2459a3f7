/*
 * Tracks threads to be joined in `threads_`, guarded by `mutex_`. Each join takes the whole list
 * out under the lock and handles it with the lock dropped, so a running thread may spawn or adopt
 * others meanwhile. `taken_` counts threads out of the list but not yet released, which keeps
 * size() exact during a join. The join loops repeat until they find the list empty.
 */
#include "base/reaper.h"

#include <utility>

namespace base {

Reaper::~Reaper() { join_all(); }

Result<void> Reaper::spawn(std::string name, std::function<void()> body) {
  // The list node is made before the thread starts, so that keeping track of a running thread
  // cannot fail.
  std::list<Thread> node(1);
  // If spawning fails, TRY returns the error and the empty node is discarded.
  node.front() = TRY(Thread::spawn(std::move(name), std::move(body)));
  MutexLock lock(mutex_);
  // splice moves the node without allocating, so nothing can fail once the thread runs.
  threads_.splice(threads_.end(), node);
  return {};
}

void Reaper::adopt(Thread thread) {
  std::list<Thread> node;
  node.push_back(std::move(thread));
  MutexLock lock(mutex_);
  threads_.splice(threads_.end(), node);
}

size_t Reaper::join_finished() {
  std::list<Thread> finished;
  {
    MutexLock lock(mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      // `next` is saved first, because splice moves `it` into `finished`.
      auto next = std::next(it);
      if (it->finished()) finished.splice(finished.end(), threads_, it);
      it = next;
    }
  }
  const size_t joined = finished.size();
  // The finished threads are destroyed outside the lock.
  finished.clear();
  return joined;
}

bool Reaper::join_until(std::chrono::steady_clock::time_point deadline) {
  // A thread may hand over another while the first ones are joined.
  for (;;) {
    std::list<Thread> threads = take_all();
    // An empty list may still leave threads that another join has taken, and size() counts those,
    // so true means none remain anywhere.
    if (threads.empty()) return size() == 0;
    std::list<Thread> running;
    for (auto it = threads.begin(); it != threads.end();) {
      auto next = std::next(it);
      if (!it->wait_finished_until(deadline)) running.splice(running.end(), threads, it);
      it = next;
    }
    const size_t joined = threads.size();
    threads.clear();
    {
      MutexLock lock(mutex_);
      // `taken_` drops only after destruction, so size() counted these threads until then.
      taken_ -= joined;
    }
    if (!running.empty()) {
      // Threads still running at the deadline go back into the list for a later join.
      put_back(std::move(running));
      return false;
    }
  }
}

void Reaper::join_all() {
  // A thread may hand over another while the first ones are joined.
  for (;;) {
    std::list<Thread> threads = take_all();
    if (threads.empty()) return;
    const size_t joined = threads.size();
    threads.clear();
    MutexLock lock(mutex_);
    taken_ -= joined;
  }
}

size_t Reaper::size() const {
  MutexLock lock(mutex_);
  return threads_.size() + taken_;
}

void Reaper::let_go() {
  std::list<Thread> threads = take_all();
  const size_t taken = threads.size();
  for (Thread& thread : threads) {
    // Finished threads are not detached; clearing the list destroys them.
    if (!thread.finished()) thread.detach();
  }
  threads.clear();
  MutexLock lock(mutex_);
  taken_ -= taken;
}

std::list<Thread> Reaper::take_all() {
  MutexLock lock(mutex_);
  taken_ += threads_.size();
  return std::exchange(threads_, {});
}

void Reaper::put_back(std::list<Thread> threads) {
  MutexLock lock(mutex_);
  taken_ -= threads.size();
  threads_.splice(threads_.end(), threads);
}

}  // namespace base
