/*
 * Reads the picture size from the first sequence parameter set of an Annex B access unit.
 * first_sps finds the set and strips its emulation-prevention bytes. BitReader walks that payload
 * bit by bit, and h264_picture_size skips fields in the set's order up to the size and cropping
 * fields. A read past the end only raises a flag, which is checked before the size is built, so a
 * truncated set gives none rather than a size made of zeros.
 */
#include "app/src/capture/h264_size.h"

#include <vector>

namespace capture {

namespace {

// Reads bits of a NAL unit's payload (emulation prevention already removed); reading past the
// end sets `overrun` and gives zeros.
class BitReader {
 public:
  explicit BitReader(const std::vector<uint8_t>& data) : data_(data) {}

  uint32_t bit() {
    if (position_ >= data_.size() * 8) {
      overrun = true;
      return 0;
    }
    // Most significant bit first: 0xA0 reads 1, 0, 1, 0, 0, ...
    const uint32_t value = (data_[position_ / 8] >> (7 - position_ % 8)) & 1;
    ++position_;
    return value;
  }
  uint32_t bits(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 1) | bit();
    return value;
  }
  // Exp-Golomb, unsigned; values beyond 32 bits count as unreadable.
  uint32_t ue() {
    // Counts zeros up to the first 1, then reads that many bits: 00101 has two zeros, then 01,
    // giving 2^2-1+1 = 4. Refusing more than 31 zeros keeps the largest value, 2^32-2, within
    // uint32_t.
    int zeros = 0;
    while (bit() == 0) {
      if (overrun || ++zeros > 31) {
        overrun = true;
        return 0;
      }
    }
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + bits(zeros));
  }
  int32_t se() {
    const uint32_t code = ue();
    // Codes 1, 2, 3, 4 map to 1, -1, 2, -2; code 0 maps to 0.
    return (code & 1) != 0 ? static_cast<int32_t>((code + 1) / 2) : -static_cast<int32_t>(code / 2);
  }

  bool overrun = false;

 private:
  // A reference, so the vector must outlive the reader.
  const std::vector<uint8_t>& data_;
  size_t position_ = 0;
};

// The payload of the first NAL unit of type 7 (after its header byte), without emulation
// prevention bytes.
std::optional<std::vector<uint8_t>> first_sps(std::span<const uint8_t> au) {
  // This also matches the tail of a four-byte start code; i + 3 < size guarantees the header byte.
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1) continue;
    const size_t start = i + 3;
    if ((au[start] & 0x1F) != 7) continue;
    std::vector<uint8_t> payload;
    int zeros = 0;
    for (size_t j = start + 1; j < au.size(); ++j) {
      const uint8_t byte = au[j];
      // The next start code ends the unit.
      if (zeros >= 2 && byte <= 1) {
        if (byte == 1) break;
        if (j + 1 < au.size() && au[j + 1] <= 1) break;
      }
      // An emulation-prevention byte: 00 00 03 01 enters the payload as 00 00 01.
      if (zeros >= 2 && byte == 3) {
        zeros = 0;
        continue;
      }
      zeros = byte == 0 ? zeros + 1 : 0;
      payload.push_back(byte);
    }
    return payload;
  }
  return std::nullopt;
}

void skip_scaling_list(BitReader& r, int size) {
  int32_t last = 8, next = 8;
  for (int j = 0; j < size && !r.overrun; ++j) {
    // Once a computed scale is 0, no further deltas are coded, so nothing more is read.
    if (next != 0) next = (last + r.se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

}  // namespace

std::optional<PictureSize> h264_picture_size(std::span<const uint8_t> access_unit) {
  auto sps = first_sps(access_unit);
  if (!sps) return std::nullopt;
  BitReader r(*sps);
  const uint32_t profile = r.bits(8);
  r.bits(16);  // constraint flags, level
  r.ue();      // seq_parameter_set_id
  uint32_t chroma_format = 1;
  bool separate_planes = false;
  // These profiles code chroma format, bit depths and scaling matrices here; the others imply
  // 4:2:0.
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
      profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
      profile == 135) {
    chroma_format = r.ue();
    if (chroma_format == 3) separate_planes = r.bit() != 0;
    r.ue();   // bit_depth_luma_minus8
    r.ue();   // bit_depth_chroma_minus8
    r.bit();  // qpprime_y_zero_transform_bypass_flag
    if (r.bit() != 0) {
      // Lists 0 to 5 are 4x4 (16 values) and the rest 8x8 (64).
      const int lists = chroma_format != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i) {
        if (r.bit() != 0) skip_scaling_list(r, i < 6 ? 16 : 64);
      }
    }
  }
  r.ue();  // log2_max_frame_num_minus4
  const uint32_t poc_type = r.ue();
  if (poc_type == 0) {
    r.ue();
  } else if (poc_type == 1) {
    r.bit();
    r.se();
    r.se();
    const uint32_t cycle = r.ue();
    // Stops at overrun, so a garbage count near 2^32 does not keep looping.
    for (uint32_t i = 0; i < cycle && !r.overrun; ++i) r.se();
  }
  r.ue();   // max_num_ref_frames
  r.bit();  // gaps_in_frame_num_value_allowed_flag
  const uint64_t width_mbs = uint64_t{r.ue()} + 1;
  const uint64_t height_units = uint64_t{r.ue()} + 1;
  const uint64_t frame_mbs_only = r.bit();
  if (frame_mbs_only == 0) r.bit();  // mb_adaptive_frame_field_flag
  r.bit();                           // direct_8x8_inference_flag
  uint64_t left = 0, right = 0, top = 0, bottom = 0;
  if (r.bit() != 0) {
    left = r.ue();
    right = r.ue();
    top = r.ue();
    bottom = r.ue();
  }
  if (r.overrun || chroma_format > 3) return std::nullopt;
  // For 1920x1080 at 4:2:0, progressive: 120 and 68 macroblocks give 1920x1088, and bottom crop 4
  // times crop_y 2 leaves 1080.
  const uint32_t chroma_type = separate_planes ? 0 : chroma_format;
  const uint64_t crop_x = chroma_type == 1 || chroma_type == 2 ? 2 : 1;
  const uint64_t crop_y = (chroma_type == 1 ? 2 : 1) * (2 - frame_mbs_only);
  const uint64_t full_width = width_mbs * 16;
  const uint64_t full_height = height_units * 16 * (2 - frame_mbs_only);
  // Refusing a crop of the whole picture also keeps the subtraction from wrapping.
  if (crop_x * (left + right) >= full_width || crop_y * (top + bottom) >= full_height) return std::nullopt;
  const uint64_t width = full_width - crop_x * (left + right);
  const uint64_t height = full_height - crop_y * (top + bottom);
  // A width of 2^32 macroblocks times 16 exceeds 32 bits.
  if (width > UINT32_MAX || height > UINT32_MAX) return std::nullopt;
  return PictureSize{static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
}

}  // namespace capture
