// The process-wide Media Foundation start-up count and the per-thread COM apartment count.

#include "base/mutex.h"
#include "platform/mf/hooks.h"
#include "platform/mf/mf.h"
#include "platform/mf/stand_in.h"

namespace mf_impl {
namespace {

using mf::stand_in::Call;

// Guards only the process-wide start-up count, because `MFStartup` and `MFShutdown` may run on any
// thread; the apartment below is per thread and needs no lock.
base::Mutex startup_mutex;
uint32_t startups GUARDED_BY(startup_mutex) = 0;

// Successful `CoInitializeEx` calls on this thread not yet undone, and the threading model they
// chose; `kind` holds while `count` is above zero.
struct Apartment {
  uint32_t count = 0;
  mf::DWORD kind = mf::COINIT_MULTITHREADED;
};
thread_local Apartment apartment;

}  // namespace

bool com_initialized() { return apartment.count > 0; }

}  // namespace mf_impl

namespace mf {

HRESULT CoInitializeEx(void* reserved, DWORD coinit) {
  if (HRESULT forced = mf_impl::intercept(stand_in::Call::CoInitializeEx); forced != S_OK) return forced;
  if (reserved != nullptr) return E_INVALIDARG;
  // Only the apartment-threaded bit decides the model; every other flag bit is ignored.
  const DWORD kind = coinit & COINIT_APARTMENTTHREADED;
  auto& apartment = mf_impl::apartment;
  // A call asking for the other model fails and is not counted, so it needs no `CoUninitialize`.
  if (apartment.count > 0 && apartment.kind != kind) return RPC_E_CHANGED_MODE;
  apartment.kind = kind;
  // The first call answers S_OK and later ones S_FALSE, but each is counted and each needs its own
  // `CoUninitialize`.
  return apartment.count++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  // Counted only; a call with nothing left to undo changes nothing.
  mf_impl::intercept(stand_in::Call::CoUninitialize);
  if (mf_impl::apartment.count > 0) --mf_impl::apartment.count;
}

HRESULT MFStartup(UINT32 version, DWORD flags) {
  if (HRESULT forced = mf_impl::intercept(stand_in::Call::MFStartup); forced != S_OK) return forced;
  if (version != MF_VERSION) return MF_E_BAD_STARTUP_VERSION;
  if (flags != MFSTARTUP_FULL && flags != MFSTARTUP_LITE) return E_INVALIDARG;
  base::MutexLock lock(mf_impl::startup_mutex);
  ++mf_impl::startups;
  return S_OK;
}

HRESULT MFShutdown() {
  if (HRESULT forced = mf_impl::intercept(stand_in::Call::MFShutdown); forced != S_OK) return forced;
  base::MutexLock lock(mf_impl::startup_mutex);
  // Refused at zero instead of letting the unsigned count wrap below it.
  if (mf_impl::startups == 0) return MF_E_PLATFORM_NOT_INITIALIZED;
  --mf_impl::startups;
  return S_OK;
}

namespace stand_in {

// The calling thread's count only, read without a lock.
uint32_t com_init_count() { return mf_impl::apartment.count; }

uint32_t startup_count() {
  base::MutexLock lock(mf_impl::startup_mutex);
  return mf_impl::startups;
}

}  // namespace stand_in
}  // namespace mf
