#include "base/thread.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace base {

void set_current_thread_name(const std::string& name) {
  if (name.empty()) return;
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

void make_current_thread_punctual() {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // sched_setattr has no C library wrapper; its first fields, as the kernel reads them.
  struct SchedAttr {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime;  // for the normal policy: the time slice asked for (kernels from 6.12 on)
    uint64_t deadline;
    uint64_t period;
  };
  if (sched_getscheduler(0) != SCHED_OTHER) return;
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);  // the calling thread's
  if (errno != 0) return;
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  attr.nice = nice;
  attr.runtime = 100'000;  // 0.1 ms, the shortest the kernel grants
  syscall(SYS_sched_setattr, 0, &attr, 0U);
}

std::optional<Duration> current_thread_wait() {
  // Nanoseconds on a core, nanoseconds waiting for one, time slices.
  const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[96];
  const ssize_t size = read(fd, text, sizeof text - 1);
  close(fd);
  if (size <= 0) return std::nullopt;
  text[size] = '\0';
  char* end = nullptr;
  std::strtoull(text, &end, 10);
  if (end == text) return std::nullopt;
  char* field = end;
  const unsigned long long waited = std::strtoull(field, &end, 10);
  if (end == field) return std::nullopt;
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(waited));
}

}  // namespace base
