// The sink writer stand-in's calls that tests can make fail (platform/mf/faults.h).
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

}  // namespace mf::stand_in
