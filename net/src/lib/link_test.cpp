/*
 * Tests Link, stop_link and send_link_event without any network thread: make_link builds a bounded
 * event channel of kLinkEventCapacity and an unbounded command channel, then returns the Link
 * together with the far ends, which share its stop flag and a log kept by a fake responder. The
 * tests drive those far ends to check stopping, moving and move-assignment, channel closing seen
 * from both sides, and the full-channel rule. Under that rule Frame, Disconnected and Error fail
 * with Full, while Connected and Paused block until room frees up or the Link is dropped.
 */
#include "net/src/lib/link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace net {
namespace link_event {
// gtest uses these overloads to print event values in failure messages and parameter names.
void PrintTo(const Paused& e, std::ostream* os) { *os << "Paused " << e.paused; }
void PrintTo(const Connected&, std::ostream* os) { *os << "Connected"; }
void PrintTo(const Frame& e, std::ostream* os) { *os << "Frame of " << e.frame.data.size() << " bytes"; }
void PrintTo(const Disconnected&, std::ostream* os) { *os << "Disconnected"; }
void PrintTo(const Error& e, std::ostream* os) { *os << "Error " << e.text; }
}  // namespace link_event

namespace {

using namespace std::chrono_literals;

// Records what the link does with its responder.
struct ResponderLog {
  // Counts shutdown calls and records destruction, so tests can check that stopping shuts the
  // responder down exactly once and then frees it.
  std::atomic<int> shutdowns{0};
  std::atomic<bool> destroyed{false};
};

class FakeResponder final : public dnssd::Responder {
 public:
  explicit FakeResponder(std::shared_ptr<ResponderLog> log) : log_(std::move(log)) {}
  ~FakeResponder() override { log_->destroyed = true; }
  base::Result<void> register_service(const dnssd::ServiceRegistration&) override { return {}; }
  void shutdown() override { ++log_->shutdowns; }

 private:
  std::shared_ptr<ResponderLog> log_;
};

// The network thread's ends of a link.
struct NetworkSide {
  base::Sender<LinkEvent> events;
  base::Receiver<Control> commands;
  base::StopFlag stop_requested;
  // Shared by the test and the FakeResponder the Link owns, so it stays readable after the Link
  // has destroyed the responder.
  std::shared_ptr<ResponderLog> responder = std::make_shared<ResponderLog>();
};

std::pair<Link, NetworkSide> make_link() {
  auto [events_tx, events_rx] = base::bounded_channel<LinkEvent>(kLinkEventCapacity);
  auto [commands_tx, commands_rx] = base::unbounded_channel<Control>();
  auto stop = base::make_stop_flag();
  // The same stop flag goes to the side and to the Link, so the side sees what stop_link stores.
  // stop_wake is left at its default.
  NetworkSide side{std::move(events_tx), std::move(commands_rx), stop};
  // A token of 64 'a' and a pin of 64 'b' let tests tell whether the texts were handed over or
  // cleared.
  Link link(std::move(events_rx), std::move(commands_tx), std::string(64, 'a'), std::string(64, 'b'),
            dnssd::Ipv4Address{192, 0, 2, 1}, 40001, 40002, std::make_unique<FakeResponder>(side.responder), stop);
  return {std::move(link), std::move(side)};
}

void fill_events(NetworkSide& side) {
  // Fills all eight slots with Paused values alternating true, false, … starting at i = 0. Each
  // send finds room, so none waits, and the pattern lets tests check the order later.
  for (size_t i = 0; i < kLinkEventCapacity; ++i) {
    ASSERT_TRUE(send_link_event(side.events, link_event::Paused{i % 2 == 0}));
  }
}

TEST(Link, DroppingItStopsTheNetworkSide) {
  auto [link, side] = make_link();
  // This command is queued before the drop and is drained at the end of the test.
  ASSERT_TRUE(link.commands.try_send(control::RequestKeyframe{}));
  {
    // The move alone does not stop anything; stop_link runs when `dropped` is destroyed at the
    // closing brace.
    auto dropped = std::move(link);
    EXPECT_FALSE(side.stop_requested->load());
    EXPECT_EQ(side.responder->shutdowns, 0);
  }
  EXPECT_TRUE(side.stop_requested->load());
  EXPECT_EQ(side.responder->shutdowns, 1);
  EXPECT_TRUE(side.responder->destroyed);
  EXPECT_EQ(side.events.try_send(link_event::Disconnected{}).error(), base::SendError::Closed);
  // Connected would wait for room, yet it still returns Closed at once because the receiving end
  // is gone.
  EXPECT_EQ(send_link_event(side.events, link_event::Connected{}).error(), base::SendError::Closed);
  // A command queued before the drop may still be drained; then the channel reports closed.
  EXPECT_TRUE(side.commands.try_recv());
  EXPECT_EQ(side.commands.try_recv().error(), base::RecvError::Closed);
}

TEST(Link, StopsOnceHoweverOftenStopped) {
  auto [link, side] = make_link();
  // The second call finds the flag and responder already reset, so the shutdown count stays at 1.
  stop_link(link);
  stop_link(link);
  EXPECT_TRUE(side.stop_requested->load());
  EXPECT_EQ(side.responder->shutdowns, 1);
  EXPECT_TRUE(link.token.empty());
  EXPECT_TRUE(link.pin.empty());
  EXPECT_FALSE(link.responder);
  EXPECT_FALSE(link.stop_requested);
}

// A stopped Link, and one moved from, stay safe to use: events report the closed channel and
// commands fail, without waiting.
TEST(Link, AStoppedOrMovedFromLinkAnswersClosed) {
  auto [stopped, stopped_side] = make_link();
  stop_link(stopped);
  auto [moved_from, moved_side] = make_link();
  Link taker(std::move(moved_from));
  for (Link* link : {&stopped, &moved_from}) {
    EXPECT_EQ(link->events.try_recv().error(), base::RecvError::Closed);
    EXPECT_EQ(link->events.recv_for(1h).error(), base::RecvError::Closed);
    EXPECT_EQ(link->events.size(), 0u);
    EXPECT_EQ(link->commands.try_send(control::Flip{}).error(), base::SendError::Closed);
    base::Sender<Control> clone = link->commands;
    EXPECT_TRUE(clone.is_closed());
    stop_link(*link);
  }
  // stop_link on the moved-from Link finds no flag to set, so the Link that took over keeps
  // running.
  EXPECT_FALSE(moved_side.stop_requested->load()) << "the Link that took over still runs";
}

TEST(Link, MovingHandsOverWithoutStopping) {
  auto [link, side] = make_link();
  Link moved(std::move(link));
  EXPECT_FALSE(side.stop_requested->load());
  EXPECT_EQ(side.responder->shutdowns, 0);
  EXPECT_EQ(moved.tcp_port, 40001);
  EXPECT_EQ(moved.udp_port, 40002);
  EXPECT_EQ(moved.token, std::string(64, 'a'));
  ASSERT_TRUE(send_link_event(side.events, link_event::Disconnected{}));
  EXPECT_TRUE(std::holds_alternative<link_event::Disconnected>(moved.events.try_recv().value()));
}

TEST(Link, AssigningOverALinkStopsTheOldOne) {
  auto [first, first_side] = make_link();
  auto [second, second_side] = make_link();
  // Move-assignment stops first's own link before it takes over second's ends, so commands now
  // reach second_side.
  first = std::move(second);
  EXPECT_TRUE(first_side.stop_requested->load());
  EXPECT_EQ(first_side.responder->shutdowns, 1);
  EXPECT_FALSE(second_side.stop_requested->load());
  EXPECT_EQ(second_side.responder->shutdowns, 0);
  EXPECT_TRUE(first.commands.try_send(control::Flip{}));
  EXPECT_TRUE(second_side.commands.try_recv());
}

TEST(Link, CommandsFailOnceTheNetworkThreadHasEnded) {
  auto [link, side] = make_link();
  auto clone = link.commands;
  ASSERT_TRUE(clone.try_send(control::Flip{}));
  { auto gone = std::move(side.commands); }
  EXPECT_EQ(link.commands.try_send(control::RequestKeyframe{}).error(), base::SendError::Closed);
  EXPECT_EQ(clone.try_send(control::Flip{}).error(), base::SendError::Closed);
}

TEST(Link, EventsReportClosedAfterTheLastEventOfAnEndedThread) {
  auto [link, side] = make_link();
  ASSERT_TRUE(send_link_event(side.events, link_event::Error{"accept failed"}));
  { auto gone = std::move(side.events); }
  auto last = link.events.recv_for(1s);
  ASSERT_TRUE(last);
  EXPECT_EQ(std::get<link_event::Error>(*last).text, "accept failed");
  EXPECT_EQ(link.events.recv_for(1s).error(), base::RecvError::Closed);
}

class FullEventChannel : public testing::TestWithParam<LinkEvent> {};

// With eight events waiting, the kinds that never wait are discarded and the queue is untouched.
TEST_P(FullEventChannel, DiscardsEventsThatNeverWait) {
  auto [link, side] = make_link();
  fill_events(side);
  EXPECT_FALSE(waits_for_room(GetParam()));
  // The channel holds eight events, so the send fails with Full, and the loop below finds the
  // eight Paused values intact and in order.
  EXPECT_EQ(send_link_event(side.events, GetParam()).error(), base::SendError::Full);
  for (size_t i = 0; i < kLinkEventCapacity; ++i) {
    auto event = link.events.try_recv();
    ASSERT_TRUE(event);
    EXPECT_EQ(std::get<link_event::Paused>(*event).paused, i % 2 == 0);
  }
  EXPECT_EQ(link.events.try_recv().error(), base::RecvError::Empty);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FullEventChannel,
                         testing::Values(LinkEvent{link_event::Frame{EncodedFrame{{1, 2, 3}, MediaHeader{}}}},
                                         LinkEvent{link_event::Disconnected{}}, LinkEvent{link_event::Error{"boom"}}));

class WaitingEvent : public testing::TestWithParam<LinkEvent> {};

// Connected and Paused wait for room and arrive after the events ahead of them.
TEST_P(WaitingEvent, WaitsUntilTheOwnerTakesAnEvent) {
  auto made = make_link();
  Link& link = made.first;
  NetworkSide& side = made.second;
  fill_events(side);
  EXPECT_TRUE(waits_for_room(GetParam()));
  std::atomic<bool> sent{false};
  // The sender blocks because Connected and Paused wait for room. The 100 ms sleep checks that it
  // has not returned, and the single recv then frees one slot.
  std::thread sender([&, event = GetParam()]() mutable {
    EXPECT_TRUE(send_link_event(side.events, std::move(event)));
    sent = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(sent);
  ASSERT_TRUE(link.events.recv_for(1s));
  sender.join();
  EXPECT_TRUE(sent);
  // Starts at 1 because one event was already taken. The waiting event comes last, after the seven
  // still ahead of it.
  for (size_t i = 1; i < kLinkEventCapacity; ++i) ASSERT_TRUE(link.events.try_recv());
  auto last = link.events.try_recv();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->index(), GetParam().index());
}

// A waiting send ends with Closed when the Link is dropped meanwhile.
TEST_P(WaitingEvent, FailsWhenTheLinkIsDroppedWhileWaiting) {
  auto made = make_link();
  Link& link = made.first;
  NetworkSide& side = made.second;
  fill_events(side);
  std::thread sender([&side, event = GetParam()]() mutable {
    EXPECT_EQ(send_link_event(side.events, std::move(event)).error(), base::SendError::Closed);
  });
  std::this_thread::sleep_for(20ms);
  { auto dropped = std::move(link); }
  sender.join();
}

INSTANTIATE_TEST_SUITE_P(Kinds, WaitingEvent,
                         testing::Values(LinkEvent{link_event::Connected{"phone", 1920, 1080, 30, Codec::Hevc}},
                                         LinkEvent{link_event::Paused{true}}));

}  // namespace
}  // namespace net
