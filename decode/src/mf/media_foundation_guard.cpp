#include "decode/src/mf/media_foundation_guard.h"

#include "decode/src/mf/hresult.h"
#include "platform/mf/mf.h"

namespace decode {

base::Result<MediaFoundationGuard> MediaFoundationGuard::start() {
  mf::HRESULT hr = mf::CoInitializeEx(nullptr, mf::COINIT_MULTITHREADED);
  if (mf::failed(hr)) return base::fail(hresult_error(hr));
  hr = mf::MFStartup(mf::MF_VERSION, mf::MFSTARTUP_FULL);
  if (mf::failed(hr)) {
    mf::CoUninitialize();
    return base::fail(hresult_error(hr));
  }
  return base::Result<MediaFoundationGuard>(tl::in_place, StartedKey());
}

MediaFoundationGuard::~MediaFoundationGuard() {
  // Nothing useful can follow a failed shut-down on the way out; COM is released either way.
  ignore_hresult(mf::MFShutdown());
  mf::CoUninitialize();
}

}  // namespace decode
