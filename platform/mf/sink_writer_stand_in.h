// Test switches of the sink writer stand-in: forced results for its calls.
#pragma once

#include "platform/mf/sink_writer.h"

namespace mf::stand_in {

enum class SinkWriterCall : uint32_t {
  MFCreateSinkWriterFromURL,
  AddStream,
  SetInputMediaType,
  BeginWriting,
  WriteSample,
  Finalize,
  kCount,
};

// A forced result applies process-wide to every call of that kind until cleared; the call
// then does nothing else.
void force_sink_writer_result(SinkWriterCall call, HRESULT result);
uint64_t sink_writer_call_count(SinkWriterCall call);
// Clears every forced result and zeroes the counters.
void reset_sink_writer();

class ScopedSinkWriterFaults {
 public:
  ScopedSinkWriterFaults() { reset_sink_writer(); }
  ~ScopedSinkWriterFaults() { reset_sink_writer(); }
  ScopedSinkWriterFaults(const ScopedSinkWriterFaults&) = delete;
  ScopedSinkWriterFaults& operator=(const ScopedSinkWriterFaults&) = delete;
  ScopedSinkWriterFaults& force(SinkWriterCall call, HRESULT result) {
    force_sink_writer_result(call, result);
    return *this;
  }
};

}  // namespace mf::stand_in
