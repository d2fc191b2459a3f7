// The sink writer for MP4 files, as this system uses it: an H.264 video stream passed
// through and one AAC audio stream encoded from 16-bit PCM.
//
// Behind it sits libavformat's MP4 muxer and libavcodec's AAC encoder:
//   - `MFCreateSinkWriterFromURL` creates the file at once: MP4 for a path ending in ".mp4",
//     with its sample table written at the end by Finalize;
//   - with MF_TRANSCODE_CONTAINERTYPE = MFTranscodeContainerType_FMPEG4 the file is
//     fragmented MP4: a header without samples, then fragments of under a second, each written
//     whole, so that the file plays up to its last fragment whenever the program stops, and
//     flushed to the disk soon after by a thread of the writer ("tovra-recflush"), so that a
//     slow disk never holds up the samples; a fragment the disk cannot take is taken back
//     whole, and the writer answers ERROR_DISK_FULL from then on;
//   - H.264 samples are Annex B access units; the stream's parameter sets are taken from the
//     first key frame, so the file's header is written with the first video sample (a
//     fragmented file's with its first fragment);
//   - PCM samples are 48 kHz (or the type's rate) interleaved 16-bit; the encoder gets them in
//     frames of its own size, silence filling any hole between one sample's end and the next
//     sample's time;
//   - sample times and durations are 100-ns units; video samples must come in increasing time.
//
// Threads: a writer may be used from any thread; it serialises its own calls. A fragmented
// file's flushes run on its own thread, which Finalize (or the writer's end) joins.
#pragma once

#include "platform/mf/mf.h"

namespace mf {

inline constexpr IID IID_IMFSinkWriter{0x3137F1CD, 0xFE5E, 0x4805, {0xA5, 0xD8, 0xFB, 0x47, 0x74, 0x48, 0xCB, 0x3D}};
inline constexpr IID IID_IMFByteStream{0xAD4C1B00, 0x4BF7, 0x422F, {0x91, 0x75, 0x75, 0x66, 0x93, 0xD9, 0x13, 0x0D}};

inline constexpr GUID MFMediaType_Audio{0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MFAudioFormat_PCM{0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MFAudioFormat_AAC{0x00001610, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// The sink writer's container attribute and its two MP4 values.
inline constexpr GUID MF_TRANSCODE_CONTAINERTYPE{0x150FF23F, 0x4ABC, 0x478B, {0xAC, 0x4F, 0xE1, 0x91, 0x6F, 0xBA, 0x1C, 0xCA}};
inline constexpr GUID MFTranscodeContainerType_MPEG4{0xDC6CD05D, 0xB9D0, 0x40EF, {0xBD, 0x35, 0xFA, 0x62, 0x2C, 0x1A, 0xB2, 0x8A}};
inline constexpr GUID MFTranscodeContainerType_FMPEG4{0x9BA876F1, 0x419F, 0x4B77, {0xA1, 0xE0, 0x35, 0x95, 0x9D, 0x9D, 0x40, 0x04}};

inline constexpr GUID MF_MT_AUDIO_NUM_CHANNELS{0x37E48BF5, 0x645E, 0x4C5B, {0x89, 0xDE, 0xAD, 0xA9, 0xE2, 0x9B, 0x69, 0x6A}};
inline constexpr GUID MF_MT_AUDIO_SAMPLES_PER_SECOND{0x5FAEEAE7, 0x0290, 0x4C31, {0x9E, 0x8A, 0xC5, 0x34, 0xF6, 0x8D, 0x9D, 0xBA}};
inline constexpr GUID MF_MT_AUDIO_AVG_BYTES_PER_SECOND{0x1AAB75C8, 0xCFEF, 0x451C, {0xAB, 0x95, 0xAC, 0x03, 0x4B, 0x8E, 0x17, 0x31}};
inline constexpr GUID MF_MT_AUDIO_BLOCK_ALIGNMENT{0x322DE230, 0x9EEB, 0x43BD, {0xAB, 0x7A, 0xFF, 0x41, 0x22, 0x51, 0x54, 0x1D}};
inline constexpr GUID MF_MT_AUDIO_BITS_PER_SAMPLE{0xF2DEB57F, 0x40FA, 0x4764, {0xAA, 0x33, 0xED, 0x4F, 0x2D, 0x1F, 0xF6, 0x69}};

// Sink writer results.
inline constexpr HRESULT MF_E_SINK_NO_SAMPLES_PROCESSED = 0xC00D4A44;
inline constexpr HRESULT MF_E_TOPO_CODEC_NOT_FOUND = 0xC00D5212;

// A byte stream to write into; this layer writes to files by URL only, so callers pass null.
class IMFByteStream : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IMFByteStream;

 protected:
  ~IMFByteStream() = default;
};

class IMFSinkWriter : public IUnknown {
 public:
  static constexpr const IID& kIid = IID_IMFSinkWriter;
  // A stream of the file's type `target` (H.264 video with frame size and rate; AAC audio,
  // 2 channels, 16 bits, 44.1 or 48 kHz, with an average byte rate); its index in `index`.
  // MF_E_INVALIDMEDIATYPE for other types, MF_E_INVALIDREQUEST once writing has begun.
  virtual HRESULT AddStream(IMFMediaType* target, DWORD* index) = 0;
  // What the caller will give the stream: the target's own type (passed through) or, for AAC,
  // 16-bit PCM of the same rate and channels (encoded). `encoding` may be null.
  virtual HRESULT SetInputMediaType(DWORD index, IMFMediaType* input, IMFAttributes* encoding) = 0;
  // Every stream needs its input type first.
  virtual HRESULT BeginWriting() = 0;
  // One sample with its time and duration; video samples need strictly increasing times.
  virtual HRESULT WriteSample(DWORD index, IMFSample* sample) = 0;
  // Flushes the encoder and finishes the file; MF_E_SINK_NO_SAMPLES_PROCESSED (the file left
  // without a header) when no video sample was written; after a failed write, that failure
  // (the file ends at its last whole fragment). Every call after it answers
  // MF_E_INVALIDREQUEST.
  virtual HRESULT Finalize() = 0;

 protected:
  ~IMFSinkWriter() = default;
};

// Opens a writer for the file at `url` (a path), creating or truncating it. The container is
// MF_TRANSCODE_CONTAINERTYPE of `attributes` when set (MPEG4 or FMPEG4), else chosen by the
// ".mp4" extension; MF_E_TOPO_CODEC_NOT_FOUND for any other. `byte_stream` must be null here;
// other attributes are not read.
HRESULT MFCreateSinkWriterFromURL(LPCWSTR url, IMFByteStream* byte_stream, IMFAttributes* attributes,
                                  IMFSinkWriter** writer);

}  // namespace mf
