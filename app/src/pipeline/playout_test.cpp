#include "app/src/pipeline/playout.h"

#include <gtest/gtest.h>

namespace pipeline {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kInterval = 333'333;  // 30 per second, 100-nanosecond units
constexpr base::Duration kPath = 20ms;  // the least delay from the phone to a ready picture

// A picture of the phone's frame `n`, ready `late` after the least delay.
struct Picture {
  int64_t time;
  base::TimePoint ready;
};
Picture picture(int n, base::Duration late = 0ms) {
  const int64_t time = n * kInterval;
  return {time, base::TimePoint(std::chrono::nanoseconds(time * 100) + kPath + late)};
}

TEST(Playout, PicturesOnASteadyPathGoOutWhenReady) {
  Playout playout(30);
  for (int n = 0; n < 100; ++n) {
    const Picture p = picture(n, n % 2 == 0 ? 0us : 300us);
    EXPECT_LE(playout.due(p.time, p.ready) - p.ready, 300us) << n;
  }
}

// A fifth of the pictures come 6 ms late: pictures go out on the beat the late ones set, so
// that the next after a late one is no nearer to it than the phone sent them.
TEST(Playout, PicturesGoOutOnThePhonesBeatAfterTheLateOnesMargin) {
  Playout playout(30);
  base::TimePoint last{};
  for (int n = 0; n < 100; ++n) {
    const Picture p = picture(n, n % 5 == 0 ? 6ms : 0ms);
    const base::TimePoint due = playout.due(p.time, p.ready);
    EXPECT_GE(due, p.ready);
    if (n >= 64) {
      EXPECT_EQ(due, picture(n, 6ms).ready) << n << ": on the beat, 6 ms after the least delay";
      EXPECT_EQ(due - last, std::chrono::nanoseconds(kInterval * 100)) << n;
    }
    last = due;
  }
}

TEST(Playout, TheMarginIsAtMostHalfAnInterval) {
  Playout playout(30);
  EXPECT_EQ(playout.max_margin(), 16'666'666ns);
  for (int n = 0; n < 100; ++n) {
    const Picture p = picture(n, n % 2 == 0 ? 40ms : 0ms);
    const base::TimePoint due = playout.due(p.time, p.ready);
    if (n % 2 == 0) {
      EXPECT_EQ(due, p.ready) << n << ": a late picture goes out when ready";
    } else if (n >= 64) {
      EXPECT_EQ(due - p.ready, 16'666'666ns) << n;
    }
  }
}

TEST(Playout, TheFirstPicturesAndThoseAfterAJumpGoOutWhenReady) {
  struct Case {
    const char* what;
    int64_t after;  // the phone time of the picture after 20 steady ones
  };
  const Case cases[] = {{"the phone's clock went back", 0}, {"the phone's clock jumped ahead", 100 * kInterval}};
  for (const Case& c : cases) {
    Playout playout(30);
    for (int n = 0; n < 20; ++n) {
      const Picture p = picture(n, n % 5 == 0 ? 6ms : 0ms);
      const base::TimePoint due = playout.due(p.time, p.ready);
      if (n < 7) {
        EXPECT_EQ(due, p.ready) << c.what << ": " << n;
      }
    }
    // Ready at once after the last, far from the old beat: it starts a new one.
    const base::TimePoint ready = picture(20).ready;
    EXPECT_EQ(playout.due(c.after, ready), ready) << c.what;
  }
}

}  // namespace
}  // namespace pipeline
