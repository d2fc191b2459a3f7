#include "decode/src/mf/media_foundation_guard.h"

#include "decode/src/mf/hresult.h"
#include "platform/mf/mf.h"

namespace decode {
namespace {

// COM for the multithreaded apartment, then Media Foundation; on failure nothing stays
// started.
base::Result<void> start_on_this_thread() {
  mf::HRESULT hr = mf::CoInitializeEx(nullptr, mf::COINIT_MULTITHREADED);
  if (mf::failed(hr)) return base::fail(hresult_error(hr));
  hr = mf::MFStartup(mf::MF_VERSION, mf::MFSTARTUP_FULL);
  if (mf::failed(hr)) {
    mf::CoUninitialize();
    return base::fail(hresult_error(hr));
  }
  return {};
}

}  // namespace

base::Result<MediaFoundationGuard> MediaFoundationGuard::start() {
  TRY(start_on_this_thread());
  return base::Result<MediaFoundationGuard>(tl::in_place, StartedKey());
}

base::Result<void> MediaFoundationGuard::start_in(std::optional<MediaFoundationGuard>& slot) {
  slot.reset();
  TRY(start_on_this_thread());
  slot.emplace(StartedKey());
  return {};
}

MediaFoundationGuard::~MediaFoundationGuard() {
  // Nothing useful can follow a failed shut-down on the way out; COM is released either way.
  ignore_hresult(mf::MFShutdown());
  mf::CoUninitialize();
}

}  // namespace decode
