#include "net/src/lib/frame_assembler.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace net {
namespace {

// Fragments of one frame agree on everything but their index and length.
bool same_frame(const MediaHeader& a, const MediaHeader& b) {
  return a.hevc == b.hevc && a.timestamp_us == b.timestamp_us && a.frame_size == b.frame_size &&
         a.fragment_count == b.fragment_count && a.keyframe == b.keyframe && a.session == b.session;
}

}  // namespace

FrameAssembler::FrameAssembler() { partial_.reserve(MAX_PARTIAL_FRAMES); }

void FrameAssembler::remove_at(size_t index) {
  if (index + 1 != partial_.size()) partial_[index] = std::move(partial_.back());
  partial_.pop_back();
}

void FrameAssembler::prune(base::TimePoint now) {
  for (size_t i = partial_.size(); i-- > 0;) {
    if (now - partial_[i].first_arrival >= PARTIAL_FRAME_TIMEOUT) {
      remove_at(i);
      ++receive_drops_;
    }
  }
}

std::optional<EncodedFrame> FrameAssembler::push(const MediaHeader& header, std::span<const uint8_t> payload,
                                                 base::TimePoint now) {
  prune(now);
  // The caller checks the geometry first; checking again keeps a header that slipped past it
  // from sizing a buffer.
  if (!check_fragment(header, payload.size())) return std::nullopt;
  const uint32_t id = header.frame_id;
  if (last_completed_ && !frame_id_newer(id, *last_completed_)) return std::nullopt;

  auto it = std::find_if(partial_.begin(), partial_.end(), [&](const PartialFrame& p) { return p.frame_id == id; });
  if (it == partial_.end()) {
    if (partial_.size() >= MAX_PARTIAL_FRAMES) {
      // The earliest first arrival goes; on a tie, the older frame id.
      size_t oldest = 0;
      for (size_t i = 1; i < partial_.size(); ++i) {
        const PartialFrame& a = partial_[i];
        const PartialFrame& b = partial_[oldest];
        if (a.first_arrival < b.first_arrival ||
            (a.first_arrival == b.first_arrival && frame_id_newer(b.frame_id, a.frame_id))) {
          oldest = i;
        }
      }
      remove_at(oldest);
      ++receive_drops_;
    }
    PartialFrame& entry = partial_.emplace_back();
    entry.frame_id = id;
    // Room for the whole frame, written only by the fragments (see below).
    entry.data.reserve(header.frame_size);
    entry.received.assign(header.fragment_count, false);
    entry.first_arrival = now;
    entry.header = header;
    entry.remaining = header.fragment_count;
    it = partial_.end() - 1;
  }

  PartialFrame& entry = *it;
  const size_t index = header.fragment_index;
  const size_t offset = index * FRAGMENT_PAYLOAD;
  const size_t frame_size = entry.header.frame_size;
  if (!same_frame(entry.header, header) || index >= entry.received.size() || entry.received[index] ||
      offset > frame_size || payload.size() > frame_size - offset) {
    return std::nullopt;
  }
  // `data` ends where the furthest fragment received so far ends. Fragments in order are
  // appended, so the buffer is written once, by them; one beyond the end leaves a gap of zeros
  // that the fragments still missing fill before the frame can complete.
  if (offset >= entry.data.size()) {
    entry.data.resize(offset);
    entry.data.insert(entry.data.end(), payload.begin(), payload.end());
  } else {
    std::memcpy(entry.data.data() + offset, payload.data(), payload.size());
  }
  entry.received[index] = true;
  if (--entry.remaining > 0) return std::nullopt;

  EncodedFrame frame{std::move(entry.data), entry.header};
  remove_at(static_cast<size_t>(it - partial_.begin()));
  if (last_completed_ && id - *last_completed_ != 1) ++receive_drops_;
  last_completed_ = id;
  std::erase_if(partial_, [&](const PartialFrame& p) { return !frame_id_newer(p.frame_id, id); });
  return frame;
}

}  // namespace net
