/*
 * Tests a channel with one receiving end and copyable sending ends. The tests cover refusal when a
 * bounded channel is full, delivery in first-in, first-out order, and closing once every sender or
 * the receiver is dropped. They also check that moved-from ends act as closed, that timed receives
 * and sends give up at their deadline, and how a receiver's waker ends waits. A last test checks
 * that several producers lose no values. Each test builds its own pair from `bounded_channel` or
 * `unbounded_channel`.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedRefusesWhenFullAndKeepsOrder) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  // With capacity 2 the third value is refused. Taking one value frees a slot, so the retry of 3
  // on the next line succeeds.
  EXPECT_EQ(tx.try_send(3).error(), SendError::Full);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_TRUE(tx.try_send(3));
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().value(), 3);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

TEST(Channel, UnboundedTakesAnyNumber) {
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.try_send(i));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(rx.try_recv().value(), i);
}

// The clone and `tx` are two senders. The channel reports no senders only once both are gone, yet
// it still hands out every queued value before reporting Closed.
TEST(Channel, DroppingEverySenderClosesAfterDrain) {
  auto [tx, rx] = bounded_channel<std::string>(4);
  {
    auto clone = tx;
    ASSERT_TRUE(clone.try_send("a"));
  }
  ASSERT_TRUE(tx.try_send("b"));
  EXPECT_TRUE(rx.has_senders());
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.has_senders()) << "with values still queued";
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_EQ(rx.recv_for(1s).value(), "b");
  EXPECT_EQ(rx.recv_for(1s).error(), RecvError::Closed);
  // With no senders and an empty queue, the blocking `recv` returns Closed at once instead of
  // waiting.
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);
}

TEST(Channel, DroppingReceiverFailsSenders) {
  auto [tx, rx] = bounded_channel<int>(1);
  { auto gone = std::move(rx); }
  // Once the receiver is gone, the non-blocking and the blocking send both fail with Closed.
  EXPECT_EQ(tx.try_send(1).error(), SendError::Closed);
  EXPECT_EQ(tx.send(1).error(), SendError::Closed);
  EXPECT_TRUE(tx.is_closed());
}

// Ends that were moved from answer as ends of a closed channel, at once, and can be copied,
// moved and dropped again.
TEST(Channel, MovedFromEndsActClosed) {
  auto [tx, rx] = bounded_channel<int>(1);
  auto kept_tx = std::move(tx);
  auto kept_rx = std::move(rx);
  EXPECT_EQ(tx.try_send(1).error(), SendError::Closed);
  EXPECT_EQ(tx.send(1).error(), SendError::Closed);
  EXPECT_EQ(tx.send_until(1, std::chrono::steady_clock::now() + 1h).error(), SendError::Closed);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
  EXPECT_EQ(rx.recv_for(1h).error(), RecvError::Closed);
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);
  EXPECT_EQ(rx.size(), 0u);
  // A copy of a moved-from sender is itself a closed end.
  Sender<int> copy = tx;
  EXPECT_TRUE(copy.is_closed());
  tx = std::move(copy);
  rx = std::move(kept_rx);

  // The channel itself lives on in the ends that took it.
  EXPECT_TRUE(kept_tx.try_send(7));
  EXPECT_EQ(rx.try_recv().value(), 7);
}

TEST(Channel, RecvUntilTimesOut) {
  auto [tx, rx] = bounded_channel<int>(1);
  auto start = std::chrono::steady_clock::now();
  // `tx` is still alive, so the empty channel ends the wait with Timeout rather than Closed.
  EXPECT_EQ(rx.recv_until(start + 20ms).error(), RecvError::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

// A wake ends the wait that runs, or the next one when none runs, once; a value queued meanwhile
// is still taken, and a wake after the receiver has gone does nothing.
TEST(Channel, WakerEndsOneWaitEarly) {
  auto [tx, rx] = bounded_channel<int>(1);
  const std::function<void()> wake = rx.waker();
  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    wake();
  });
  // A woken wait reports Timeout, even with an hour left on its deadline.
  EXPECT_EQ(rx.recv_for(1h).error(), RecvError::Timeout);
  waker.join();

  wake();
  EXPECT_EQ(rx.recv_for(1h).error(), RecvError::Timeout) << "a wake before the wait";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(20ms).error(), RecvError::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms) << "the wake was used up";

  // The queued value wins over the wake, so the wait returns 7 rather than Timeout.
  ASSERT_TRUE(tx.try_send(7));
  wake();
  EXPECT_EQ(rx.recv_for(1h).value(), 7);
  { auto gone = std::move(rx); }
  wake();
}

TEST(Channel, WaitingSendResumesWhenReceiverTakesOrGoes) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  // The slot already holds 1, so this `send(2)` blocks until the receive below frees it.
  std::thread producer([tx = tx]() mutable { EXPECT_TRUE(tx.send(2)); });
  EXPECT_EQ(rx.recv_for(1s).value(), 1);
  EXPECT_EQ(rx.recv_for(1s).value(), 2);
  producer.join();

  ASSERT_TRUE(tx.try_send(3));
  std::thread blocked([tx = tx]() mutable { EXPECT_EQ(tx.send(4).error(), SendError::Closed); });
  // The sleep gives the thread time to start its blocked send. If it has not started yet, the send
  // still finds the receiver gone and fails with Closed.
  std::this_thread::sleep_for(10ms);
  { auto gone = std::move(rx); }
  blocked.join();
}

TEST(Channel, SendUntilGivesUpWhenStillFull) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  // When the deadline passes on a full channel, the error is Full, not a timeout.
  EXPECT_EQ(tx.send_until(2, std::chrono::steady_clock::now() + 5ms).error(), SendError::Full);
}

TEST(Channel, ManyProducersLoseNothing) {
  // Capacity 8 against 2000 values makes producers block over and over, which exercises waiting
  // sends.
  auto [tx, rx] = bounded_channel<int>(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < 500; ++i) ASSERT_TRUE(tx.send(p * 1000 + i));
    });
  }
  { auto gone = std::move(tx); }
  long sum = 0;
  int count = 0;
  while (auto v = rx.recv()) {
    sum += *v;
    ++count;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, 2000);
  // Each producer p adds 0..499 (124750) plus 500·p·1000: 4·124750 + 500·6000 = 3499000.
  EXPECT_EQ(sum, 4 * (499 * 500 / 2) + 500 * (0 + 1000 + 2000 + 3000));
}

}  // namespace
}  // namespace base
