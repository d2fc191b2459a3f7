// The test support's performance counter: while set, `QueryPerformanceCounter` answers it.
#include <atomic>

#include "platform/wasapi/hooks.h"
#include "platform/wasapi/stand_in.h"

namespace wasapi {
namespace {

constexpr int64_t kNoManualCounter = INT64_MIN;
std::atomic<int64_t> manual_counter{kNoManualCounter};

}  // namespace

namespace stand_in {

void set_manual_counter(int64_t ticks) { manual_counter.store(ticks, std::memory_order_relaxed); }
void clear_manual_counter() { manual_counter.store(kNoManualCounter, std::memory_order_relaxed); }

}  // namespace stand_in
}  // namespace wasapi

namespace wasapi_impl {

bool substitute_counter(wasapi::LONGLONG* ticks) {
  const int64_t manual = wasapi::manual_counter.load(std::memory_order_relaxed);
  if (manual == wasapi::kNoManualCounter) return false;
  *ticks = manual;
  return true;
}

}  // namespace wasapi_impl
