// What platform/mf/sink_writer.h declares, on Windows: the SDK's own, in namespace mf.
#pragma once

#include "platform/mf/windows/mf.h"

namespace mf {

using ::IID_IMFByteStream;
using ::IID_IMFSinkWriter;
using ::IMFByteStream;
using ::IMFSinkWriter;
using ::MF_E_SINK_NO_SAMPLES_PROCESSED;
using ::MF_TRANSCODE_CONTAINERTYPE;
using ::MFTranscodeContainerType_FMPEG4;
using ::MF_E_TOPO_CODEC_NOT_FOUND;
using ::MF_MT_AUDIO_AVG_BYTES_PER_SECOND;
using ::MF_MT_AUDIO_BITS_PER_SAMPLE;
using ::MF_MT_AUDIO_BLOCK_ALIGNMENT;
using ::MF_MT_AUDIO_NUM_CHANNELS;
using ::MF_MT_AUDIO_SAMPLES_PER_SECOND;
using ::MFAudioFormat_AAC;
using ::MFAudioFormat_PCM;
using ::MFCreateSinkWriterFromURL;
using ::MFMediaType_Audio;

}  // namespace mf
