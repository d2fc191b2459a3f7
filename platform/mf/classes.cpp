// The in-process classes `CoCreateInstance` can make: the one place that picks what stands
// behind a class id.
#include "platform/mf/decoder_transform.h"
#include "platform/mf/hooks.h"
#include "platform/mf/mf.h"
#include "platform/mf/stand_in.h"

namespace mf {

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (HRESULT forced = mf_impl::intercept(stand_in::Call::CoCreateInstance); forced != S_OK) return forced;
  if (!mf_impl::com_initialized()) return CO_E_NOTINITIALIZED;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  if (clsid == CLSID_MSH264DecoderMFT) return mf_impl::create_decoder_transform(mf_impl::AvCodec::H264, iid, out);
  if (clsid == CLSID_MSH265DecoderMFT) return mf_impl::create_decoder_transform(mf_impl::AvCodec::Hevc, iid, out);
  return REGDB_E_CLASSNOTREG;
}

}  // namespace mf
