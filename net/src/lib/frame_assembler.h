// Reassembly of media fragments into encoded frames, one assembler per phone session.
//
// Only the network thread touches a FrameAssembler, so it has no lock. It holds at most four
// unfinished frames, none older than 45 ms, and never one that is not newer than the last
// frame it completed; every frame it gives up on adds one to `receive_drops`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "net/src/secure/media.h"

namespace net {

inline constexpr size_t MAX_PARTIAL_FRAMES = 4;
inline constexpr std::chrono::milliseconds PARTIAL_FRAME_TIMEOUT{45};

// One complete frame. `header` is that of the fragment that started the frame: everything but
// its `fragment_index` describes the whole frame.
struct EncodedFrame {
  std::vector<uint8_t> data;
  MediaHeader header;
};

// True when frame id `a` is newer than `b`, counting with wrap-around: a − b modulo 2^32,
// read as a signed 32-bit number, is greater than 0.
constexpr bool frame_id_newer(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

class FrameAssembler {
 public:
  FrameAssembler();

  // Adds one authenticated fragment whose session and codec the caller has checked; returns
  // the frame it completes. `now` is the caller's monotonic time.
  std::optional<EncodedFrame> push(const MediaHeader& header, std::span<const uint8_t> payload, base::TimePoint now);

  // Drops every unfinished frame whose first fragment arrived 45 ms or more before `now`.
  void prune(base::TimePoint now);

  // Frames given up on this session: aged out, evicted for room, or skipped by a completion.
  uint64_t receive_drops() const { return receive_drops_; }

  // Tests and fuzz targets look at what is held through
  // net/src/lib/frame_assembler_test_support.h.
  friend struct FrameAssemblerInspector;

 private:
  struct PartialFrame {
    uint32_t frame_id = 0;
    // The frame's bytes up to the end of the furthest fragment received, with room for all.
    std::vector<uint8_t> data;
    std::vector<bool> received;
    base::TimePoint first_arrival;
    MediaHeader header;
    size_t remaining = 0;
  };

  // Removes the entry at `index` (order of entries does not matter).
  void remove_at(size_t index);

  std::optional<uint32_t> last_completed_;
  std::vector<PartialFrame> partial_;  // at most MAX_PARTIAL_FRAMES
  uint64_t receive_drops_ = 0;
};

}  // namespace net
