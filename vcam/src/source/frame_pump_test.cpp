#include "vcam/src/source/frame_pump.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/testing/wine.h"
#include "platform/d3d11/test_support.h"

namespace vcam {
namespace {

using namespace std::chrono_literals;

TEST(FrameInterval, IsOneSecondOverTheRateInWholeNanoseconds) {
  EXPECT_EQ(frame_interval(30), 33'333'333ns);
  EXPECT_EQ(frame_interval(60), 16'666'666ns);
  EXPECT_EQ(sample_duration(30), 333'333);
  EXPECT_EQ(sample_duration(60), 166'666);
}

// The pump's timing, step by step on a manual clock: it sleeps `wait_to_produce`, produces,
// sleeps `wait`, lets the sample leave, then advances.
class PacerTest : public ::testing::Test {
 protected:
  PacerTest() : pacer_(clock_.now()) { pacer_.restart(clock_.now(), 30); }

  // Serves one request arriving now, whose production takes `production` (its copy first
  // waiting `writer` for the frame texture's writer, if given); the moment its sample leaves.
  base::TimePoint serve(base::Duration production = base::Duration::zero(),
                        base::Duration writer = base::Duration::zero()) {
    clock_.advance(pacer_.wait_to_produce(clock_.now()));
    const base::TimePoint asked = clock_.now();
    copies_.push_back(asked);
    clock_.advance(writer);
    pacer_.copied(asked, clock_.now());
    clock_.advance(production);
    pacer_.produced(production + writer);
    clock_.advance(pacer_.wait(clock_.now()));
    const base::TimePoint left = clock_.now();
    pacer_.advance(clock_.now());
    return left;
  }

  base::ManualClock clock_;
  Pacer pacer_;
  std::vector<base::TimePoint> copies_;  // when each served request copied the picture
};

TEST_F(PacerTest, ARequestSoonAfterAnOnTimeSampleWaitsForTheRestOfTheInterval) {
  const base::TimePoint first = serve();
  clock_.advance(5ms);
  EXPECT_EQ(pacer_.wait(clock_.now()), 33'333'333ns - 5ms) << "about 28 ms";
  EXPECT_EQ(serve() - first, 33'333'333ns);
}

TEST_F(PacerTest, AfterAGapTwoRequestsLeaveAtOnceAndTheThirdAFullIntervalLater) {
  serve();
  clock_.advance(100ms);  // longer than one interval: `next` lies in the past
  const base::TimePoint late = serve();
  EXPECT_EQ(pacer_.next(), late) << "the pace restarts from the present";
  EXPECT_EQ(serve(), late) << "one more queued request leaves at once";
  EXPECT_EQ(serve() - late, 33'333'333ns);
}

TEST_F(PacerTest, AFormatChangeLetsTheNextSampleLeaveAtOnceAtTheNewRate) {
  serve();
  pacer_.restart(clock_.now(), 60);
  const base::TimePoint first = serve();
  EXPECT_EQ(first, clock_.now());
  EXPECT_EQ(serve() - first, 16'666'666ns);
}

TEST_F(PacerTest, ProductionStartsEarlyEnoughThatSlowSamplesLeaveOnTime) {
  serve(10ms);  // the first one, produced when due, leaves late
  base::TimePoint last = serve(10ms);
  for (const auto production : {9ms, 8ms, 9ms}) {
    const base::TimePoint left = serve(production);
    EXPECT_EQ(left - last, 33'333'333ns) << "a sample produced in " << production.count() << " ms";
    last = left;
  }
  EXPECT_GE(pacer_.lead(), 9ms) << "the slowest recent production, fading slowly";
}

// The picture is copied when production starts; the sample carries it from the moment it
// leaves. Production starts no earlier than it takes, with the wake-up's lateness, before that.
TEST_F(PacerTest, ProductionStartsNoEarlierThanItNeedsSoThePictureIsFresh) {
  struct Case {
    const char* what;
    base::Duration production;
    base::Duration late;       // how late each sleep ends
    base::Duration core_wait;  // how long each sample waited for a core
  };
  const Case cases[] = {
      {"quick production, punctual wake-ups", 2ms, 0us, 0us},
      {"late wake-ups", 4ms, 300us, 0us},
      {"a shared core", 4ms, 1ms, 4ms},
  };
  for (const Case& c : cases) {
    Pacer pacer(clock_.now());
    pacer.restart(clock_.now(), 30);
    base::TimePoint last{};
    for (int i = 0; i < 10; ++i) {
      const base::Duration sleep = pacer.wait_to_produce(clock_.now());
      const base::TimePoint wake = clock_.now() + sleep;  // when production is meant to start
      if (sleep > 0ns) {
        clock_.advance(sleep + c.late);
        pacer.woke(c.late);
      }
      clock_.advance(c.production);
      pacer.produced(c.production);
      clock_.advance(pacer.wait(clock_.now()));
      const base::TimePoint left = clock_.now();
      pacer.advance(left);
      pacer.waited(c.core_wait);
      if (i >= 3) {  // once the pacer has seen a production and a wake-up
        EXPECT_EQ(left - last, 33'333'333ns) << c.what << ": on time";
        EXPECT_LE(left - wake, c.production + c.late) << c.what << ": the picture is copied no earlier than needed";
      }
      last = left;
    }
  }
}

TEST_F(PacerTest, ProductionStartsAtMostOneIntervalAhead) {
  serve(50ms);
  EXPECT_EQ(pacer_.lead(), 33'333'333ns);
  clock_.advance(5ms);
  EXPECT_EQ(pacer_.wait_to_produce(clock_.now()), 0ns) << "a request after a sample is produced at once";
  for (int i = 0; i < 400; ++i) pacer_.produced(0ms);
  EXPECT_LT(pacer_.lead(), 2ms) << "fast productions bring the lead down again";
}

TEST_F(PacerTest, SleepsThatEndLateMakeThePumpSpinTheLastStretch) {
  EXPECT_EQ(pacer_.spin(), 0ns) << "sleeps have ended on time";
  const base::Duration lead = pacer_.lead();
  pacer_.woke(400us);
  EXPECT_EQ(pacer_.spin(), 800us) << "twice the latest recent wake-up";
  EXPECT_EQ(pacer_.lead(), lead + 400us) << "production starts earlier by the lateness";
  pacer_.woke(-50us);  // an early end counts as none
  EXPECT_GE(pacer_.spin(), 700us);
  for (int i = 0; i < 200; ++i) pacer_.woke(0us);
  EXPECT_LT(pacer_.spin(), 100us) << "the stretch fades once sleeps end on time again";
  pacer_.woke(20ms);
  EXPECT_EQ(pacer_.spin(), Pacer::kMaxSpin);
  EXPECT_EQ(pacer_.lead(), 20ms);
}

TEST_F(PacerTest, APumpThatHadToWaitForACoreSleepsInsteadOfSpinning) {
  pacer_.woke(1ms);
  pacer_.waited(30us);  // the reader it had woken ran first
  EXPECT_EQ(pacer_.spin(), 2ms);
  pacer_.waited(4ms);
  EXPECT_EQ(pacer_.spin(), 0ns) << "another thread wants the core";
  EXPECT_EQ(pacer_.lead(), 1ms) << "production starts early by the late wake-up alone";
  for (int i = 0; i < 200; ++i) {
    pacer_.woke(1ms);
    pacer_.waited(0us);
  }
  EXPECT_EQ(pacer_.spin(), 2ms) << "the core is the pump's again";
}

TEST_F(PacerTest, ASlowSampleDoesNotMakeTheNextOnesCatchUp) {
  serve();
  // The next sample took 50 ms to produce, longer than an interval.
  clock_.advance(pacer_.wait(clock_.now()));
  clock_.advance(50ms);
  pacer_.advance(clock_.now());
  EXPECT_EQ(pacer_.next(), clock_.now());
  const base::TimePoint resumed = serve();
  EXPECT_EQ(serve() - resumed, 33'333'333ns);
}

// Copies that waited for the writer's drawings on its beat move, once, to half an interval
// after the drawings end, and stay there; waits for small updates, and waits at scattered
// moments, move nothing.
TEST_F(PacerTest, CopiesOnTheWritersBeatMoveHalfAnIntervalAfterIt) {
  const base::Duration interval = 33'333'333ns;
  // Productions long enough once that the waits below never make a sample late.
  for (int i = 0; i < 4; ++i) serve(9ms);
  base::TimePoint last = serve(1ms, 200us);
  EXPECT_EQ(serve(1ms, 250us) - last, interval) << "a writer's small updates are no drawings";
  last = serve(1ms, 2ms);
  EXPECT_EQ(serve(1ms, 5ms) - last, interval) << "drawings off the beat of the first";
  for (int i = 0; i < 3; ++i) serve(1ms);

  // The writer draws every interval; copies in a row wait 2 ms for it.
  for (int i = 0; i < Pacer::kOnBeat; ++i) serve(1ms, 2ms);
  const base::TimePoint released = copies_.back() + 2ms;
  const base::TimePoint moved = serve(1ms);
  EXPECT_EQ((copies_.back() - released) % interval, interval / 2);
  const base::Duration gap = copies_.back() - copies_[copies_.size() - 2];
  EXPECT_GT(gap, interval) << "the copies move later, not earlier";
  EXPECT_LT(gap, 2 * interval);
  EXPECT_EQ(serve(1ms) - moved, interval) << "then the beat again";
}

// Samples are made ahead of the moment they leave; their time is that moment.
TEST(PumpPipeline, StampsASampleWhenItIsQueuedNotWhenItIsMade) {
  TOVRA_SKIP_UNDER_WINE("Direct3D 11 video processor, which the pump draws every sample with");
  d3d11::testing::ScopedSharedNamespace space;
  auto pipeline = PumpPipeline::create(nullptr, StreamFormat{1280, 720, 30});
  ASSERT_TRUE(pipeline);
  ComPtr<mf::IMFSample> sample;
  ASSERT_EQ((*pipeline)->make_sample(SampleRequest{}, &sample), com::S_OK);
  std::this_thread::sleep_for(20ms);
  const mf::MFTIME queued = mf::MFGetSystemTime();
  ComPtr<mf::IMFMediaEventQueue> events;
  ASSERT_EQ(mf::MFCreateEventQueue(events.GetAddressOf()), com::S_OK);
  ASSERT_EQ(PumpPipeline::queue_sample(sample.Get(), events.Get()), com::S_OK);
  mf::LONGLONG time = 0;
  ASSERT_EQ(sample->GetSampleTime(&time), com::S_OK);
  EXPECT_GE(time, queued);
  EXPECT_LE(time, mf::MFGetSystemTime());
}

}  // namespace
}  // namespace vcam
