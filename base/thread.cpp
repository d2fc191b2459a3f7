#include "base/thread.h"

#include <pthread.h>

#include <system_error>

namespace base {

void set_current_thread_name(const std::string& name) {
  if (name.empty()) return;
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Thread::~Thread() {
  join();
  // A handle dropped by its own thread (the last owner of a record that holds it) cannot
  // join; the thread is ending anyway, so it ends alone.
  detach();
}

Result<Thread> Thread::spawn(std::string name, std::function<void()> body) {
  try {
    std::thread thread([name = std::move(name), body = std::move(body)] {
      set_current_thread_name(name);
      body();
    });
    return Thread(std::move(thread));
  } catch (const std::system_error& e) {
    return fail(fmt::format("start thread: {}", e.what()));
  }
}

void Thread::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Thread::detach() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace base
