// What a FrameAssembler holds, for tests and fuzz targets; the link itself only counts drops.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "net/src/lib/frame_assembler.h"

namespace net {

struct FrameAssemblerInspector {
  // Unfinished frames held.
  static size_t partial_frames(const FrameAssembler& assembler) { return assembler.partial_.size(); }

  static bool holds_partial(const FrameAssembler& assembler, uint32_t frame_id) {
    return std::any_of(assembler.partial_.begin(), assembler.partial_.end(),
                       [&](const FrameAssembler::PartialFrame& p) { return p.frame_id == frame_id; });
  }
};

}  // namespace net
