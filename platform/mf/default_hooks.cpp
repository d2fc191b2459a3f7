// The hooks of a program that links no test support: nothing is forced or counted. Each
// definition here is replaced as a whole by the test support's (faults.cpp).
#include "platform/mf/hooks.h"

namespace mf_impl {

mf::HRESULT intercept(mf::stand_in::Call) { return mf::S_OK; }
mf::HRESULT intercept(mf::stand_in::SinkWriterCall) { return mf::S_OK; }

}  // namespace mf_impl
