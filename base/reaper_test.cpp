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

// The reaper's lock is never held across a join, and a thread handed over while it joins is
// joined as well: a thread being joined can ask how many there are and hand over another.
TEST(Reaper, JoinsOutsideItsLockAndAlsoWhatIsHandedOverMeanwhile) {
  for (bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline ? "join_until" : "join_all");
    Reaper reaper;
    std::latch joining(1);
    std::atomic<size_t> seen{0};
    std::atomic<bool> handed{false};
    std::atomic<bool> late_done{false};
    ASSERT_TRUE(reaper.spawn("", [&] {
      joining.wait();
      std::this_thread::sleep_for(10ms);  // lets the join below begin; the outcome does not depend on it
      seen = reaper.size();
      handed = reaper
                   .spawn("",
                          [&] {
                            std::this_thread::sleep_for(20ms);
                            late_done = true;
                          })
                   .has_value();
    }));
    joining.count_down();
    if (by_deadline) {
      EXPECT_TRUE(reaper.join_until(std::chrono::steady_clock::now() + 10s));
    } else {
      reaper.join_all();
    }
    EXPECT_EQ(seen.load(), 1u);
    EXPECT_TRUE(handed.load());
    EXPECT_TRUE(late_done.load()) << "the thread handed over during the join was not waited for";
    EXPECT_EQ(reaper.size(), 0u);
  }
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
