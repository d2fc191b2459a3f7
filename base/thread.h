// Named threads owned by handle objects that join them when the handle goes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"

namespace base {

// A stop flag shared between a thread and its owner.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Names the calling thread; Linux keeps the first 15 characters.
void set_current_thread_name(const std::string& name);

// Asks that the calling thread wake on time from its sleeps: no timer slack, and the
// scheduler's shortest time slice, with which a waking thread takes its core from one that
// is running a long slice (its share of the processor stays the same). For a thread that
// must act at given moments; best effort, and no privilege is needed.
void make_current_thread_punctual();

// How long the calling thread has waited, ready to run, for a core since it started: it
// grows while other threads hold the cores it may run on. None where the system keeps no
// such count.
std::optional<Duration> current_thread_wait();

class Reaper;

class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  Thread(Thread&& other) noexcept = default;
  Thread& operator=(Thread&& other) noexcept;
  // Joins the thread; the owner sets its stop flag first. A thread never drops its own handle.
  ~Thread();

  // Starts `body` on a new thread named `name` (no name when empty). Fails when the
  // system cannot start a thread.
  [[nodiscard]] static Result<Thread> spawn(std::string name, std::function<void()> body);

  bool joinable() const { return thread_.joinable(); }
  // True once the body has returned and released what it captured: a join then waits only
  // for the thread's own end. True for an empty handle, which has nothing to wait for.
  bool finished() const;
  // Waits until the body has finished or `deadline` has passed; true when it has finished.
  bool wait_finished_until(std::chrono::steady_clock::time_point deadline) const;
  void join();

 private:
  friend class Reaper;
  struct Ending;

  Thread(std::thread thread, std::shared_ptr<Ending> ending);
  // Lets the thread run on alone; only `Reaper::let_go` does, where nobody may wait.
  void detach();

  std::thread thread_;
  std::shared_ptr<Ending> ending_;
};

}  // namespace base
