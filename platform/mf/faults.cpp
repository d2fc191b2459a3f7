// The test support's definitions of the stand-in's hooks: process-wide tables of forced
// results and call counts.
#include "platform/mf/faults.h"

#include "platform/com/fault_table.h"
#include "platform/mf/hooks.h"

namespace mf_impl {
namespace {

com::FaultTable<mf::stand_in::Call> g_faults;
com::FaultTable<mf::stand_in::SinkWriterCall> g_sink_faults;

}  // namespace

mf::HRESULT intercept(mf::stand_in::Call call) {
  // Starts at S_OK so the call goes on when the table leaves the result untouched.
  mf::HRESULT result = mf::S_OK;
  g_faults.forced(call, &result);
  return result;
}

mf::HRESULT intercept(mf::stand_in::SinkWriterCall call) {
  mf::HRESULT result = mf::S_OK;
  // The forced result only when the table reports one; S_OK otherwise.
  return g_sink_faults.forced(call, &result) ? result : mf::S_OK;
}

}  // namespace mf_impl

namespace mf::stand_in {

void force_result(Call call, HRESULT result) { mf_impl::g_faults.force(call, result); }

void clear_forced_result(Call call) { mf_impl::g_faults.clear(call); }

uint64_t call_count(Call call) { return mf_impl::g_faults.calls(call); }

// Only the general call table; the sink writer's table has its own reset.
void reset() { mf_impl::g_faults.reset(); }

void force_sink_writer_result(SinkWriterCall call, HRESULT result) { mf_impl::g_sink_faults.force(call, result); }

uint64_t sink_writer_call_count(SinkWriterCall call) { return mf_impl::g_sink_faults.calls(call); }

void reset_sink_writer() { mf_impl::g_sink_faults.reset(); }

}  // namespace mf::stand_in
