#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace base {
namespace {

TEST(Thread, RunsNamedAndJoinsOnDrop) {
  std::string seen;
  {
    auto thread = Thread::spawn("tovra-a-very-long-thread-name", [&] {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      seen = name;
    });
    ASSERT_TRUE(thread);
  }
  EXPECT_EQ(seen, "tovra-a-very-lo");
}

// The calling thread alone: no timer slack and the shortest time slice, with its nice value
// kept; the process's other threads keep theirs.
TEST(Thread, APunctualThreadHasNoTimerSlackAndTheShortestSlice) {
  const int main_slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  int slack = 0;
  int nice_before = 0;
  int nice_after = 0;
  uint64_t slice = 0;
  auto thread = Thread::spawn("punctual", [&] {
    setpriority(PRIO_PROCESS, 0, 3);
    nice_before = getpriority(PRIO_PROCESS, 0);
    make_current_thread_punctual();
    slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    nice_after = getpriority(PRIO_PROCESS, 0);
    uint64_t attr[7] = {};  // size, policy, flags, nice, priority, runtime, ...
    if (syscall(SYS_sched_getattr, 0, attr, sizeof attr, 0U) == 0) slice = attr[3];
  });
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_EQ(slack, 1);
  EXPECT_EQ(nice_after, nice_before);
  EXPECT_EQ(nice_before, 3);
  // Kernels before 6.12 keep their own slice and report none.
  if (slice != 0) {
    EXPECT_EQ(slice, 100'000u);
  }
  EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), main_slack);
}

}  // namespace
}  // namespace base
