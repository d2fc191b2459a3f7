// The test support's definitions of the stand-in's hooks: a process-wide table of forced
// results and call counts, query answers by interface, and the kernel switches.
#include "platform/d3d11/faults.h"

#include <array>
#include <atomic>
#include <iterator>
#include <optional>

#include "platform/com/fault_table.h"
#include "platform/d3d11/hooks.h"

namespace d3d11 {

namespace {

// The interfaces whose query answer a test can set, each with its slot in `g_answers`.
constexpr const IID* kAnswerable[] = {
    &Iid::IUnknown,
    &Iid::ID3D11Device,
    &Iid::ID3D11Device1,
    &Iid::ID3D11DeviceContext,
    &Iid::ID3D11DeviceContext1,
    &Iid::ID3D10Multithread,
    &Iid::ID3D11Resource,
    &Iid::ID3D11Texture2D,
    &Iid::IDXGIResource1,
    &Iid::IDXGIKeyedMutex,
    &Iid::ID3D11View,
    &Iid::ID3D11RenderTargetView,
    &Iid::ID3D11ShaderResourceView,
    &Iid::ID3D11VideoDevice,
    &Iid::ID3D11VideoContext,
    &Iid::ID3D11VideoContext1,
    &Iid::ID3D11VideoProcessorEnumerator,
    &Iid::ID3D11VideoProcessor,
    &Iid::ID3D11VideoProcessorInputView,
    &Iid::ID3D11VideoProcessorOutputView,
};
// The number of answerable interfaces sizes `g_answers`, so adding an IID to the list above gives
// it a slot with no other change.
constexpr size_t kIids = std::size(kAnswerable);

// Linear search comparing IIDs by value. An IID outside the list gets no slot: `query_answer` then
// answers Normal and `set_query_answer` ignores the request.
std::optional<size_t> answer_slot(REFIID iid) {
  for (size_t i = 0; i < kIids; ++i) {
    if (*kAnswerable[i] == iid) return i;
  }
  return std::nullopt;
}

com::FaultTable<stand_in::Call> g_faults;
// One slot per entry of `kAnswerable`, each holding a `QueryAnswer` as its integer value. The
// array starts zeroed and `reset` stores 0 again, so an untouched slot and a reset slot answer
// alike.
std::array<std::atomic<uint32_t>, kIids> g_answers{};

// Both switches start on and `reset` leaves them alone. A test that turns one off must turn it
// back on itself.
std::atomic<bool> g_wide_kernels{true};
std::atomic<bool> g_widest_kernels{true};

}  // namespace

namespace detail {

bool intercepted(stand_in::Call call, HRESULT* result) { return g_faults.forced(call, result); }

void count(stand_in::Call call) { g_faults.count(call); }

stand_in::QueryAnswer query_answer(REFIID iid) {
  const std::optional<size_t> slot = answer_slot(iid);
  if (!slot) return stand_in::QueryAnswer::Normal;
  // Relaxed ordering is enough: each slot is one independent value, and no other data is published
  // along with it.
  return static_cast<stand_in::QueryAnswer>(g_answers[*slot].load(std::memory_order_relaxed));
}

bool wide_kernels_allowed() { return g_wide_kernels.load(std::memory_order_relaxed); }

bool widest_kernels_allowed() { return g_widest_kernels.load(std::memory_order_relaxed); }

}  // namespace detail

namespace stand_in {

void force_result(Call call, HRESULT result) { g_faults.force(call, result); }

void clear_forced_result(Call call) { g_faults.clear(call); }

void set_query_answer(REFIID iid, QueryAnswer answer) {
  const std::optional<size_t> slot = answer_slot(iid);
  if (slot) g_answers[*slot].store(static_cast<uint32_t>(answer), std::memory_order_relaxed);
}

uint64_t call_count(Call call) { return g_faults.calls(call); }

// Forced results and counters live in the table; the query answers are cleared here, slot by slot.
void reset() {
  g_faults.reset();
  for (auto& a : g_answers) a.store(0, std::memory_order_relaxed);
}

}  // namespace stand_in

namespace convert {

void set_wide_kernels(bool enabled) { g_wide_kernels.store(enabled, std::memory_order_relaxed); }

void set_widest_kernels(bool enabled) { g_widest_kernels.store(enabled, std::memory_order_relaxed); }

}  // namespace convert
}  // namespace d3d11
