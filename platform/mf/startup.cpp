// The process-wide Media Foundation start-up count, the per-thread COM apartment count, and
// the test switches of the stand-in.

#include "base/mutex.h"
#include "platform/com/fault_table.h"
#include "platform/mf/mf.h"
#include "platform/mf/stand_in.h"

namespace mf_impl {
namespace {

using mf::stand_in::Call;

com::FaultTable<Call> g_faults;

base::Mutex startup_mutex;
uint32_t startups GUARDED_BY(startup_mutex) = 0;

struct Apartment {
  uint32_t count = 0;
  mf::DWORD kind = mf::COINIT_MULTITHREADED;
};
thread_local Apartment apartment;

}  // namespace

mf::HRESULT forced_result(Call call) {
  mf::HRESULT result = mf::S_OK;
  g_faults.forced(call, &result);
  return result;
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
  base::MutexLock lock(mf_impl::startup_mutex);
  ++mf_impl::startups;
  return S_OK;
}

HRESULT MFShutdown() {
  if (HRESULT forced = mf_impl::forced_result(stand_in::Call::MFShutdown); forced != S_OK) return forced;
  base::MutexLock lock(mf_impl::startup_mutex);
  if (mf_impl::startups == 0) return MF_E_PLATFORM_NOT_INITIALIZED;
  --mf_impl::startups;
  return S_OK;
}

namespace stand_in {

uint32_t com_init_count() { return mf_impl::apartment.count; }

uint32_t startup_count() {
  base::MutexLock lock(mf_impl::startup_mutex);
  return mf_impl::startups;
}

void force_result(Call call, HRESULT result) { mf_impl::g_faults.force(call, result); }

void clear_forced_result(Call call) { mf_impl::g_faults.clear(call); }

uint64_t call_count(Call call) { return mf_impl::g_faults.calls(call); }

void reset() { mf_impl::g_faults.reset(); }

}  // namespace stand_in
}  // namespace mf
