// Named threads owned by handle objects that join them when the handle goes.
#pragma once

#include <atomic>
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

class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  Thread(Thread&& other) noexcept = default;
  Thread& operator=(Thread&& other) noexcept;
  // Joins the thread; the owner sets its stop flag first.
  ~Thread();

  // Starts `body` on a new thread named `name` (no name when empty). Fails when the
  // system cannot start a thread.
  [[nodiscard]] static Result<Thread> spawn(std::string name, std::function<void()> body);

  bool joinable() const { return thread_.joinable(); }
  void join();
  // Lets the thread run on alone; for the one thread that is only told to stop.
  void detach();

 private:
  explicit Thread(std::thread thread) : thread_(std::move(thread)) {}
  std::thread thread_;
};

}  // namespace base
