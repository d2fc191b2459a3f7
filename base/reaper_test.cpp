#include "base/reaper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

// A thread handed over is joined by the time the reaper ends, however long it runs on; by
// then what its body captured is released too.
TEST(Reaper, EndsOnlyOnceEveryThreadItOwnsHasEnded) {
  std::latch release(1);
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  std::atomic<int> done{0};
  std::future<void> ended;
  {
    auto reaper = std::make_unique<Reaper>();
    auto adopted = Thread::spawn("", [&, captured] {
      release.wait();
      done.fetch_add(1);
    });
    ASSERT_TRUE(adopted);
    reaper->adopt(std::move(*adopted));
    ASSERT_TRUE(reaper->spawn("", [&, captured = std::move(captured)] {
      release.wait();
      done.fetch_add(1);
    }));
    EXPECT_EQ(reaper->size(), 2u);
    ended = std::async(std::launch::async, [reaper = std::move(reaper)]() mutable { reaper.reset(); });
    EXPECT_EQ(ended.wait_for(20ms), std::future_status::timeout) << "the reaper ended before its threads";
  }
  release.count_down();
  ended.get();
  EXPECT_EQ(done.load(), 2);
  EXPECT_TRUE(watch.expired());
}

// Joining the finished threads never waits for a running one, and one that misses a deadline
// stays owned until it ends.
TEST(Reaper, JoinsWhatHasFinishedAndKeepsWhatRuns) {
  Reaper reaper;
  std::latch release(1);
  ASSERT_TRUE(reaper.spawn("", [] {}));
  ASSERT_TRUE(reaper.spawn("", [&] { release.wait(); }));
  size_t joined = 0;
  while (joined == 0) {
    joined = reaper.join_finished();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(joined, 1u);
  EXPECT_EQ(reaper.size(), 1u) << "the finished thread is joined, the held one kept";
  EXPECT_FALSE(reaper.join_until(std::chrono::steady_clock::now() + 5ms));
  EXPECT_EQ(reaper.size(), 1u);

  release.count_down();
  EXPECT_TRUE(reaper.join_until(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(reaper.size(), 0u);
  EXPECT_EQ(reaper.join_finished(), 0u);
}

// The reaper's lock is never held across a join: a thread it is joining can still hand it
// another thread and ask how many it owns.
TEST(Reaper, JoinsOutsideItsLock) {
  Reaper reaper;
  std::latch joining(1);
  std::atomic<size_t> seen{0};
  std::atomic<bool> handed{false};
  ASSERT_TRUE(reaper.spawn("", [&] {
    joining.wait();
    std::this_thread::sleep_for(10ms);  // lets the join below begin; the outcome does not depend on it
    seen = reaper.size();
    handed = reaper.spawn("", [] {}).has_value();
  }));
  joining.count_down();
  reaper.join_all();
  EXPECT_EQ(seen.load(), 1u);
  EXPECT_TRUE(handed.load());
  EXPECT_EQ(reaper.size(), 0u) << "the thread handed over during the join is joined as well";
}

// Letting go joins what has finished and leaves the rest running, owned by nobody.
TEST(Reaper, LetGoLeavesRunningThreadsToThemselves) {
  Reaper reaper;
  auto release = std::make_shared<std::latch>(1);
  auto finished = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(reaper.spawn("", [] {}));
  ASSERT_TRUE(reaper.spawn("", [release, finished] {
    release->wait();
    finished->set_value();
  }));
  while (reaper.join_finished() == 0) std::this_thread::sleep_for(1ms);
  reaper.let_go();
  EXPECT_EQ(reaper.size(), 0u);
  release->count_down();
  finished->get_future().get();
}

}  // namespace
}  // namespace base
