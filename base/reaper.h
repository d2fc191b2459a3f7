// A joiner for threads whose owners do not wait for them: a recording the video worker lets
// go, the phone link's threads, the camera source's pumps. The reaper owns each thread from
// the moment it is handed over, joins it once it has finished, and joins the rest when it
// ends. No join ever runs under its lock: the handles are taken out first.
//
// Any thread may call it; a thread it owns never ends it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread.h"

namespace base {

class Reaper {
 public:
  Reaper() = default;
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  // Joins every thread left, waiting for each.
  ~Reaper();

  // Starts `body` on a thread named `name` that the reaper owns from the start: keeping track
  // of it cannot fail once it runs. Fails when the system cannot start a thread.
  [[nodiscard]] Result<void> spawn(std::string name, std::function<void()> body);
  // Takes over a running thread.
  void adopt(Thread thread);

  // Joins the threads that have finished, never waiting for a running one; how many it joined.
  size_t join_finished();
  // Joins the threads that finish by `deadline`; true when none is left.
  bool join_until(std::chrono::steady_clock::time_point deadline);
  // Joins every thread, waiting for each.
  void join_all();
  // Threads not joined yet.
  size_t size() const;

  // Joins the finished threads and lets the others run on, never to be joined. Only where a
  // platform contract forbids waiting for them; the caller says which.
  void let_go();

 private:
  // Takes every thread out of the list; the caller joins them and puts back the running ones.
  std::list<Thread> take_all();
  void put_back(std::list<Thread> threads);

  mutable Mutex mutex_;
  std::list<Thread> threads_ GUARDED_BY(mutex_);
  size_t taken_ GUARDED_BY(mutex_) = 0;  // threads out of the list to be joined
};

}  // namespace base
