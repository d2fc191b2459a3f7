// Bounded and unbounded multi-producer channels with deadlines and closing.
//
// Any thread may hold a Sender (copies feed the same channel); one thread holds the
// Receiver. Dropping every Sender closes the channel for the receiver once it is drained;
// dropping the Receiver closes it for the senders at once. An end that was moved from acts as
// the end of a closed channel. A receiver's `waker` lets another thread cut its wait short
// (to look at a stop flag, say) without sending anything.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <tl/expected.hpp>

#include "base/mutex.h"

namespace base {

enum class SendError { Full, Closed };
enum class RecvError { Empty, Timeout, Closed };

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(size_t capacity) : capacity(capacity) {}

  Mutex mutex;
  CondVar readable;
  CondVar writable;
  std::deque<T> queue GUARDED_BY(mutex);
  const size_t capacity;     // 0: unbounded
  size_t senders GUARDED_BY(mutex) = 1;
  bool receiver_alive GUARDED_BY(mutex) = true;
  bool woken GUARDED_BY(mutex) = false;  // the next or present wait with a deadline ends at once

  bool full() const REQUIRES(mutex) { return capacity != 0 && queue.size() >= capacity; }
};

}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity);

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      MutexLock lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      swap(copy);
    }
    return *this;
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Puts the value on the channel unless it is full or closed; never waits.
  tl::expected<void, SendError> try_send(T value) {
    if (!state_) return tl::unexpected(SendError::Closed);
    MutexLock lock(state_->mutex);
    if (!state_->receiver_alive) return tl::unexpected(SendError::Closed);
    if (state_->full()) return tl::unexpected(SendError::Full);
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->readable.notify_one();
    return {};
  }

  // Waits for room; fails only when the receiver is gone.
  tl::expected<void, SendError> send(T value) {
    if (!state_) return tl::unexpected(SendError::Closed);
    MutexLock lock(state_->mutex);
    state_->writable.wait(lock,
                          [&]() REQUIRES(state_->mutex) { return !state_->receiver_alive || !state_->full(); });
    if (!state_->receiver_alive) return tl::unexpected(SendError::Closed);
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->readable.notify_one();
    return {};
  }

  // Waits for room until the deadline.
  template <typename Clock, typename Duration>
  tl::expected<void, SendError> send_until(T value, std::chrono::time_point<Clock, Duration> deadline) {
    if (!state_) return tl::unexpected(SendError::Closed);
    MutexLock lock(state_->mutex);
    if (!state_->writable.wait_until(
            lock, deadline, [&]() REQUIRES(state_->mutex) { return !state_->receiver_alive || !state_->full(); })) {
      return tl::unexpected(SendError::Full);
    }
    if (!state_->receiver_alive) return tl::unexpected(SendError::Closed);
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->readable.notify_one();
    return {};
  }

  bool is_closed() const {
    if (!state_) return true;
    MutexLock lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void swap(Sender& other) noexcept { state_.swap(other.state_); }
  void release() {
    if (!state_) return;
    bool last = false;
    {
      MutexLock lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->readable.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // Takes a value if one is queued. Closed only once the queue is empty and no sender is left.
  tl::expected<T, RecvError> try_recv() {
    if (!state_) return tl::unexpected(RecvError::Closed);
    MutexLock lock(state_->mutex);
    return take(lock, RecvError::Empty);
  }

  // Waits for a value until the deadline, or until the waker is called: then, with nothing
  // queued, it answers Timeout early. A wake that comes while no wait runs ends the next one.
  template <typename Clock, typename Duration>
  tl::expected<T, RecvError> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    if (!state_) return tl::unexpected(RecvError::Closed);
    MutexLock lock(state_->mutex);
    state_->readable.wait_until(lock, deadline, [&]() REQUIRES(state_->mutex) {
      return !state_->queue.empty() || state_->senders == 0 || state_->woken;
    });
    state_->woken = false;
    return take(lock, RecvError::Timeout);
  }

  // Ends this receiver's present wait with a deadline, or its next one; any thread may call it,
  // also once the receiver is gone.
  std::function<void()> waker() const {
    return [weak = std::weak_ptr<detail::ChannelState<T>>(state_)] {
      const auto state = weak.lock();
      if (!state) return;
      {
        MutexLock lock(state->mutex);
        state->woken = true;
      }
      state->readable.notify_all();
    };
  }

  template <typename Rep, typename Period>
  tl::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  // Waits without a deadline; fails only when the channel is closed and drained.
  tl::expected<T, RecvError> recv() {
    if (!state_) return tl::unexpected(RecvError::Closed);
    MutexLock lock(state_->mutex);
    state_->readable.wait(
        lock, [&]() REQUIRES(state_->mutex) { return !state_->queue.empty() || state_->senders == 0; });
    return take(lock, RecvError::Closed);
  }

  size_t size() const {
    if (!state_) return 0;
    MutexLock lock(state_->mutex);
    return state_->queue.size();
  }

  // False once every sender is gone; values may still be queued.
  bool has_senders() const {
    if (!state_) return false;
    MutexLock lock(state_->mutex);
    return state_->senders > 0;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // Unlocks `lock` once a value is taken; the analysis cannot follow a lock passed in, so it
  // checks only that callers hold it.
  tl::expected<T, RecvError> take(MutexLock& lock, RecvError when_empty) REQUIRES(state_->mutex)
      NO_THREAD_SAFETY_ANALYSIS {
    if (state_->queue.empty()) {
      return tl::unexpected(state_->senders == 0 ? RecvError::Closed : when_empty);
    }
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    state_->writable.notify_one();
    return value;
  }

  void release() {
    if (!state_) return;
    {
      MutexLock lock(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();
    }
    state_->writable.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` values; 0 makes it unbounded.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
  return make_channel<T>(capacity == 0 ? 1 : capacity);
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return make_channel<T>(0);
}

}  // namespace base
