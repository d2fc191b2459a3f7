// Where tests reach into the stand-in's calls. The stand-in's library holds only the
// do-nothing definitions (default_hooks.cpp), so a program pays one empty call where a hook
// sits; `tovra_platform_mf_test_support` puts its own on every program that links it
// (faults.cpp), and those force results and count calls.
#pragma once

#include "platform/mf/sink_writer_stand_in.h"
#include "platform/mf/stand_in.h"

namespace mf_impl {

// Counts the call; the result a test answers it with in the stand-in's place, S_OK when
// none (the call then goes on).
mf::HRESULT intercept(mf::stand_in::Call call);
mf::HRESULT intercept(mf::stand_in::SinkWriterCall call);

}  // namespace mf_impl
