#include "net/src/lib/frame_assembler.h"
#include "net/src/lib/frame_assembler_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace net {
namespace {

using namespace std::chrono_literals;

struct Fragment {
  MediaHeader header;
  std::vector<uint8_t> payload;
};

// A frame of `size` bytes cut the way a phone cuts it.
struct TestFrame {
  TestFrame(uint32_t id, uint32_t size, uint64_t timestamp_us = 1000) {
    data.resize(size);
    for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(id * 7 + i * 13 + (i >> 10));
    MediaHeader header;
    header.session = 42;
    header.timestamp_us = timestamp_us;
    header.frame_id = id;
    header.frame_size = size;
    header.fragment_count = static_cast<uint16_t>(fragment_count_for(size));
    header.hevc = false;
    header.keyframe = false;
    for (uint16_t i = 0; i < header.fragment_count; ++i) {
      header.fragment_index = i;
      const size_t begin = i * FRAGMENT_PAYLOAD;
      const size_t end = std::min<size_t>(begin + FRAGMENT_PAYLOAD, size);
      fragments.push_back({header, std::vector<uint8_t>(data.begin() + begin, data.begin() + end)});
    }
  }
  std::vector<uint8_t> data;
  std::vector<Fragment> fragments;
};

class FrameAssemblerTest : public testing::Test {
 protected:
  std::optional<EncodedFrame> push(const Fragment& fragment) {
    return assembler.push(fragment.header, fragment.payload, clock.now());
  }
  // Pushes every fragment of the frame in index order; the last push must complete it.
  EncodedFrame complete(const TestFrame& frame) {
    for (size_t i = 0; i + 1 < frame.fragments.size(); ++i) EXPECT_FALSE(push(frame.fragments[i]));
    auto done = push(frame.fragments.back());
    EXPECT_TRUE(done) << "frame " << frame.fragments.back().header.frame_id;
    return done ? std::move(*done) : EncodedFrame{};
  }
  void complete_id(uint32_t id) { complete(TestFrame(id, 100)); }
  size_t partial_frames() const { return FrameAssemblerInspector::partial_frames(assembler); }
  bool holds_partial(uint32_t id) const { return FrameAssemblerInspector::holds_partial(assembler, id); }

  base::ManualClock clock;
  FrameAssembler assembler;
};

TEST_F(FrameAssemblerTest, CompletesOutOfOrderAndIgnoresDuplicates) {
  const TestFrame frame(5, 3000);  // fragments of 1144, 1144 and 712 bytes
  ASSERT_EQ(frame.fragments.size(), 3u);
  EXPECT_FALSE(push(frame.fragments[2]));
  EXPECT_FALSE(push(frame.fragments[0]));
  // A second copy of fragment 0, with other bytes, must not count as fragment 1 or overwrite.
  Fragment copy = frame.fragments[0];
  std::fill(copy.payload.begin(), copy.payload.end(), 0xEE);
  EXPECT_FALSE(push(copy));
  auto done = push(frame.fragments[1]);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->data, frame.data);
  EXPECT_EQ(done->header.frame_id, 5u);
  EXPECT_EQ(done->header.frame_size, 3000u);
  EXPECT_EQ(assembler.receive_drops(), 0u);
  EXPECT_EQ(partial_frames(), 0u);
}

TEST_F(FrameAssemblerTest, FrameCarriesHeaderOfFirstReceivedFragment) {
  const TestFrame frame(8, 5 * 1144);
  std::vector<size_t> order = {3, 0, 4, 1, 2};
  std::optional<EncodedFrame> done;
  for (size_t i : order) done = push(frame.fragments[i]);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->header.fragment_index, 3u);
  EXPECT_EQ(done->data, frame.data);
}

TEST_F(FrameAssemblerTest, ReassemblesLargestFrameInAnyOrder) {
  const TestFrame frame(1, MAX_FRAME_SIZE);
  ASSERT_EQ(frame.fragments.size(), 3667u);
  std::vector<size_t> order(frame.fragments.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::optional<EncodedFrame> done;
  for (size_t i = 0; i < order.size(); ++i) {
    done = push(frame.fragments[order[i]]);
    ASSERT_EQ(done.has_value(), i + 1 == order.size());
  }
  EXPECT_EQ(done->data, frame.data);
}

struct OrderCase {
  const char* name;
  std::vector<size_t> order;  // fragment indices as they arrive; a repeat is a duplicate
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class ArrivalOrder : public FrameAssemblerTest, public testing::WithParamInterface<OrderCase> {};

// In any order, and whichever fragment comes last, a frame comes out only once all its
// fragments are in, and then holds exactly their bytes: not a byte of a duplicate that carries
// other bytes, nor of a place no fragment had reached yet.
TEST_P(ArrivalOrder, FrameHoldsExactlyItsFragmentsOnceAllAreIn) {
  const TestFrame frame(60, 6 * 1144 - 500);
  ASSERT_EQ(frame.fragments.size(), 6u);
  for (size_t last = 0; last < frame.fragments.size(); ++last) {
    FrameAssembler fresh;
    std::vector<bool> seen(frame.fragments.size());
    for (size_t i : GetParam().order) {
      if (i == last) continue;
      Fragment fragment = frame.fragments[i];
      if (seen[i]) std::fill(fragment.payload.begin(), fragment.payload.end(), 0xEE);
      seen[i] = true;
      EXPECT_FALSE(fresh.push(fragment.header, fragment.payload, clock.now())) << "fragment " << last << " missing";
    }
    auto done = fresh.push(frame.fragments[last].header, frame.fragments[last].payload, clock.now());
    ASSERT_TRUE(done) << "fragment " << last << " last";
    EXPECT_EQ(done->data, frame.data) << "fragment " << last << " last";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ArrivalOrder,
    testing::Values(OrderCase{"InOrder", {0, 1, 2, 3, 4, 5}}, OrderCase{"Reversed", {5, 4, 3, 2, 1, 0}},
                    OrderCase{"EndFirst", {5, 0, 1, 2, 3, 4}}, OrderCase{"EveryOtherFirst", {1, 3, 5, 0, 2, 4}},
                    OrderCase{"WithDuplicates", {0, 0, 2, 1, 2, 5, 3, 5, 4, 1}}),
    [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

TEST_F(FrameAssemblerTest, LateFragmentsOfCompletedOrOlderFramesChangeNothing) {
  complete_id(10);
  EXPECT_FALSE(push(TestFrame(10, 3000).fragments[0]));
  EXPECT_FALSE(push(TestFrame(9, 100).fragments[0]));  // even a whole single-fragment frame
  EXPECT_EQ(partial_frames(), 0u);
  EXPECT_EQ(assembler.receive_drops(), 0u);
  EXPECT_FALSE(push(TestFrame(11, 3000).fragments[0]));
  EXPECT_TRUE(holds_partial(11));
}

class FirstCompletion : public FrameAssemblerTest, public testing::WithParamInterface<uint32_t> {};

TEST_P(FirstCompletion, NeverCountsADrop) {
  complete_id(GetParam());
  EXPECT_EQ(assembler.receive_drops(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ids, FirstCompletion, testing::Values(0u, 1u, 12345u, 0x80000000u, 0xFFFFFFFFu));

struct GapCase {
  uint32_t previous;
  uint32_t next;
  uint64_t drops;
};
void PrintTo(const GapCase& c, std::ostream* os) { *os << c.previous << " then " << c.next; }

class CompletionGap : public FrameAssemblerTest, public testing::WithParamInterface<GapCase> {};

TEST_P(CompletionGap, CountsOnceWhenNotDirectlyFollowing) {
  complete_id(GetParam().previous);
  complete_id(GetParam().next);
  EXPECT_EQ(assembler.receive_drops(), GetParam().drops);
}

INSTANTIATE_TEST_SUITE_P(Cases, CompletionGap,
                         testing::Values(GapCase{10, 11, 0}, GapCase{10, 12, 1}, GapCase{10, 1000, 1},
                                         GapCase{0xFFFFFFFF, 0, 0}, GapCase{0xFFFFFFFE, 0, 1},
                                         GapCase{0xFFFFFFF0, 5, 1}, GapCase{0x7FFFFFFF, 0x80000000, 0}));

TEST(FrameIdOrder, ComparesWithWrapAround) {
  EXPECT_TRUE(frame_id_newer(1, 0));
  EXPECT_TRUE(frame_id_newer(0, 0xFFFFFFFF));
  EXPECT_TRUE(frame_id_newer(0x7FFFFFFF, 0));
  EXPECT_FALSE(frame_id_newer(0x80000000, 0));  // half way round reads as older
  EXPECT_FALSE(frame_id_newer(5, 5));
  EXPECT_FALSE(frame_id_newer(0xFFFFFFFF, 0));
}

TEST_F(FrameAssemblerTest, WrappedIdsAfterCompletionAreNewer) {
  complete_id(0xFFFFFFFE);
  EXPECT_FALSE(push(TestFrame(0xFFFFFFFD, 100).fragments[0]));
  complete_id(0xFFFFFFFF);
  complete_id(0);
  complete_id(1);
  EXPECT_EQ(assembler.receive_drops(), 0u);
}

TEST_F(FrameAssemblerTest, FifthFrameEvictsEarliestArrival) {
  // Frames 20 to 23 start in the order 22, 20, 21, 23, one millisecond apart.
  for (uint32_t id : {22u, 20u, 21u, 23u}) {
    EXPECT_FALSE(push(TestFrame(id, 3000).fragments[0]));
    clock.advance(1ms);
  }
  ASSERT_EQ(partial_frames(), 4u);
  EXPECT_FALSE(push(TestFrame(24, 3000).fragments[0]));
  EXPECT_EQ(assembler.receive_drops(), 1u);
  EXPECT_EQ(partial_frames(), 4u);
  EXPECT_FALSE(holds_partial(22));
  for (uint32_t id : {20u, 21u, 23u, 24u}) EXPECT_TRUE(holds_partial(id)) << id;
  // A fragment of a frame already held evicts nothing.
  EXPECT_FALSE(push(TestFrame(20, 3000).fragments[1]));
  EXPECT_EQ(assembler.receive_drops(), 1u);
}

TEST_F(FrameAssemblerTest, EvictionTieGoesToOlderFrameId) {
  for (uint32_t id : {0xFFFFFFFFu, 0u, 1u, 0xFFFFFFFEu}) EXPECT_FALSE(push(TestFrame(id, 3000).fragments[0]));
  EXPECT_FALSE(push(TestFrame(2, 3000).fragments[0]));
  EXPECT_FALSE(holds_partial(0xFFFFFFFE));
  EXPECT_EQ(assembler.receive_drops(), 1u);
}

TEST_F(FrameAssemblerTest, PrunesPartialFramesAt45Milliseconds) {
  const auto start = clock.now();
  EXPECT_FALSE(push(TestFrame(1, 3000).fragments[0]));
  clock.advance(1ms);
  EXPECT_FALSE(push(TestFrame(2, 3000).fragments[0]));

  assembler.prune(start + 45ms - 1ns);
  EXPECT_EQ(partial_frames(), 2u);
  EXPECT_EQ(assembler.receive_drops(), 0u);

  assembler.prune(start + 45ms);
  EXPECT_FALSE(holds_partial(1));
  EXPECT_TRUE(holds_partial(2));  // 44 ms old
  EXPECT_EQ(assembler.receive_drops(), 1u);

  // An earlier time than a frame's first arrival keeps it.
  assembler.prune(start - 1s);
  EXPECT_TRUE(holds_partial(2));
  EXPECT_EQ(assembler.receive_drops(), 1u);
}

// push prunes first: the rest of a frame that has aged out starts it afresh and cannot
// complete it from the old fragments.
TEST_F(FrameAssemblerTest, PushPrunesBeforeTakingTheFragment) {
  const TestFrame frame(3, 3000);
  EXPECT_FALSE(push(frame.fragments[0]));
  EXPECT_FALSE(push(frame.fragments[1]));
  clock.advance(PARTIAL_FRAME_TIMEOUT);
  EXPECT_FALSE(push(frame.fragments[2]));
  EXPECT_EQ(assembler.receive_drops(), 1u);
  EXPECT_TRUE(holds_partial(3));
  EXPECT_FALSE(push(frame.fragments[0]));
  EXPECT_TRUE(push(frame.fragments[1]));
}

TEST_F(FrameAssemblerTest, CompletionRemovesOlderPartialsWithoutCountingThem) {
  complete_id(29);
  EXPECT_FALSE(push(TestFrame(30, 3000).fragments[0]));
  EXPECT_FALSE(push(TestFrame(31, 3000).fragments[0]));
  EXPECT_FALSE(push(TestFrame(33, 3000).fragments[0]));
  complete_id(32);
  EXPECT_FALSE(holds_partial(30));
  EXPECT_FALSE(holds_partial(31));
  EXPECT_TRUE(holds_partial(33));  // newer than 32: kept
  EXPECT_EQ(assembler.receive_drops(), 1u);  // the gap from 29 to 32 only
}

struct MismatchCase {
  const char* name;
  void (*change)(MediaHeader&);
};
void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.name; }

class FragmentMismatch : public FrameAssemblerTest, public testing::WithParamInterface<MismatchCase> {};

// A fragment that disagrees with the first one of its frame id is ignored; the frame still
// completes from matching fragments.
TEST_P(FragmentMismatch, IsIgnoredAndFrameStillCompletes) {
  const TestFrame frame(40, 3000);
  EXPECT_FALSE(push(frame.fragments[0]));
  Fragment odd = frame.fragments[1];
  GetParam().change(odd.header);
  std::fill(odd.payload.begin(), odd.payload.end(), 0xEE);
  EXPECT_FALSE(push(odd));
  EXPECT_FALSE(push(frame.fragments[1]));
  auto done = push(frame.fragments[2]);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->data, frame.data);
  EXPECT_EQ(assembler.receive_drops(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, FragmentMismatch,
    testing::Values(MismatchCase{"Timestamp", [](MediaHeader& h) { h.timestamp_us += 1; }},
                    MismatchCase{"Keyframe", [](MediaHeader& h) { h.keyframe = !h.keyframe; }},
                    MismatchCase{"Hevc", [](MediaHeader& h) { h.hevc = !h.hevc; }},
                    MismatchCase{"Session", [](MediaHeader& h) { h.session += 1; }},
                    // Same fragment count, so the geometry still holds for the middle fragment.
                    MismatchCase{"FrameSize", [](MediaHeader& h) { h.frame_size = 2500; }},
                    MismatchCase{"FragmentCount", [](MediaHeader& h) { h.fragment_count = 4; }}),
    [](const testing::TestParamInfo<MismatchCase>& info) { return std::string(info.param.name); });

// Fragments whose geometry does not hold are refused before they can size a buffer.
TEST_F(FrameAssemblerTest, RefusesFragmentWithInconsistentGeometry) {
  Fragment bad = TestFrame(50, 3000).fragments[0];
  bad.header.frame_size = 0xFFFFFFFF;
  EXPECT_FALSE(push(bad));
  bad = TestFrame(50, 3000).fragments[2];
  bad.payload.push_back(0);
  EXPECT_FALSE(push(bad));
  EXPECT_EQ(partial_frames(), 0u);
}

TEST_F(FrameAssemblerTest, CountsEveryKindOfDropInOneSession) {
  complete_id(1);
  EXPECT_FALSE(push(TestFrame(2, 3000).fragments[0]));  // will age out
  clock.advance(50ms);
  assembler.prune(clock.now());
  for (uint32_t id : {3u, 4u, 5u, 6u, 7u}) EXPECT_FALSE(push(TestFrame(id, 3000).fragments[0]));  // 3 evicted
  EXPECT_EQ(assembler.receive_drops(), 2u);
  // Frame 8 needs a place of its own before it completes: 4 is evicted, then 1 -> 8 is a gap.
  complete_id(8);
  EXPECT_EQ(assembler.receive_drops(), 4u);
  EXPECT_EQ(partial_frames(), 0u);
}

}  // namespace
}  // namespace net
