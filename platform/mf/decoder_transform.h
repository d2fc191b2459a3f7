// The H.264 and HEVC decoder transforms that `CoCreateInstance` hands out, backed by
// libavcodec.
//
// How they answer, as the platform's decoders do:
//   - attributes: MF_SA_D3D11_AWARE is 1; CODECAPI_AVLowLatencyMode may be set there or
//     through ICodecAPI (decoding is always low-latency here, so it is only recorded);
//   - input types by index: index 0 is video of the transform's codec, then
//     MF_E_NO_MORE_TYPES; output types by index: index 0 is NV12 of the current picture
//     size (rounded up to even), then MF_E_NO_MORE_TYPES. The output type carries the
//     pictures' colour as the stream's parameter sets give it (MF_MT_VIDEO_NOMINAL_RANGE from
//     the full-range flag, MF_MT_YUV_MATRIX from the matrix coefficients); what they leave
//     unsaid is left out of the type;
//   - `ProcessInput` takes one Annex B access unit per sample; it answers MF_E_NOTACCEPTING
//     while decoded pictures wait to be collected or a drain runs;
//   - `ProcessOutput` allocates the output sample itself: with a device manager set, an NV12
//     surface of that device (array slices of decoder textures, reused once the sample and
//     its buffer are released), otherwise a memory buffer. It answers
//     MF_E_TRANSFORM_STREAM_CHANGE before the first picture and whenever the picture size
//     or colour changes; the output type is then unset until the caller picks one again. With nothing
//     to hand out it answers MF_E_TRANSFORM_NEED_MORE_INPUT.
//   - messages: flush drops every held picture; drain hands out the held-back pictures and
//     then accepts input again; the stream notifications are accepted.
#pragma once

#include "platform/mf/av_video_decoder.h"
#include "platform/mf/mf.h"

namespace mf_impl {

// Creates a decoder transform and queries it for `iid`.
mf::HRESULT create_decoder_transform(AvCodec codec, mf::REFIID iid, void** out);

}  // namespace mf_impl
