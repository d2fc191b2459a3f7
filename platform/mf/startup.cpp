// The process-wide Media Foundation start-up count, the per-thread COM apartment count, and
// the test switches of the stand-in.
#include <array>
#include <atomic>
#include <mutex>

#include "platform/mf/mf.h"
#include "platform/mf/stand_in.h"

namespace mf_impl {
namespace {

using mf::stand_in::Call;

constexpr size_t kCalls = static_cast<size_t>(Call::kCount);

struct Faults {
  std::array<std::atomic<mf::HRESULT>, kCalls> forced{};
  std::array<std::atomic<uint64_t>, kCalls> counts{};
};

Faults& faults() {
  static Faults instance;
  return instance;
}

std::mutex startup_mutex;
uint32_t startups = 0;  // guarded by startup_mutex

struct Apartment {
  uint32_t count = 0;
  mf::DWORD kind = mf::COINIT_MULTITHREADED;
};
thread_local Apartment apartment;

}  // namespace

mf::HRESULT forced_result(Call call) {
  const size_t index = static_cast<size_t>(call);
  faults().counts[index].fetch_add(1, std::memory_order_relaxed);
  return faults().forced[index].load(std::memory_order_relaxed);
}

bool com_initialized() { return apartment.count > 0; }

}  // namespace mf_impl

namespace mf {

HRESULT CoInitializeEx(void* reserved, DWORD coinit) {
  if (HRESULT forced = mf_impl::forced_result(stand_in::Call::CoInitializeEx); forced != S_OK) return forced;
  if (reserved != nullptr) return E_INVALIDARG;
  const DWORD kind = coinit & COINIT_APARTMENTTHREADED;
  auto& apartment = mf_impl::apartment;
  if (apartment.count > 0 && apartment.kind != kind) return RPC_E_CHANGED_MODE;
  apartment.kind = kind;
  return apartment.count++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  mf_impl::forced_result(stand_in::Call::CoUninitialize);
  if (mf_impl::apartment.count > 0) --mf_impl::apartment.count;
}

HRESULT MFStartup(UINT32 version, DWORD flags) {
  if (HRESULT forced = mf_impl::forced_result(stand_in::Call::MFStartup); forced != S_OK) return forced;
  if (version != MF_VERSION) return MF_E_BAD_STARTUP_VERSION;
  if (flags != MFSTARTUP_FULL && flags != MFSTARTUP_LITE) return E_INVALIDARG;
  std::lock_guard lock(mf_impl::startup_mutex);
  ++mf_impl::startups;
  return S_OK;
}

HRESULT MFShutdown() {
  if (HRESULT forced = mf_impl::forced_result(stand_in::Call::MFShutdown); forced != S_OK) return forced;
  std::lock_guard lock(mf_impl::startup_mutex);
  if (mf_impl::startups == 0) return MF_E_PLATFORM_NOT_INITIALIZED;
  --mf_impl::startups;
  return S_OK;
}

namespace stand_in {

uint32_t com_init_count() { return mf_impl::apartment.count; }

uint32_t startup_count() {
  std::lock_guard lock(mf_impl::startup_mutex);
  return mf_impl::startups;
}

void force_result(Call call, HRESULT result) {
  mf_impl::faults().forced[static_cast<size_t>(call)].store(result, std::memory_order_relaxed);
}

void clear_forced_result(Call call) { force_result(call, S_OK); }

uint64_t call_count(Call call) {
  return mf_impl::faults().counts[static_cast<size_t>(call)].load(std::memory_order_relaxed);
}

void reset() {
  for (size_t i = 0; i < mf_impl::kCalls; ++i) {
    mf_impl::faults().forced[i].store(S_OK, std::memory_order_relaxed);
    mf_impl::faults().counts[i].store(0, std::memory_order_relaxed);
  }
}

}  // namespace stand_in
}  // namespace mf
