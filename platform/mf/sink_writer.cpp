// The MP4 sink writer on libavformat's muxer and libavcodec's AAC encoder.
#include "platform/mf/sink_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "base/mutex.h"
#include "platform/mf/hooks.h"
#include "platform/mf/objects.h"
#include "platform/mf/sink_writer_stand_in.h"

namespace mf_impl {
namespace {

using mf::stand_in::SinkWriterCall;

constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr AVRational kTickBase{1, 10'000'000};

// A libav failure as the platform's code for the same trouble.
HRESULT av_result(int rc) {
  if (rc == AVERROR(ENOSPC)) return 0x80070070;  // ERROR_DISK_FULL
  if (rc == AVERROR(EACCES) || rc == AVERROR(EPERM)) return mf::E_ACCESSDENIED;
  if (rc == AVERROR(ENOENT)) return 0x80070003;  // ERROR_PATH_NOT_FOUND
  if (rc == AVERROR(ENOMEM)) return mf::E_OUTOFMEMORY;
  return mf::E_FAIL;
}

HRESULT guid_of(mf::IMFMediaType* type, const mf::GUID& key, mf::GUID* value) {
  return type == nullptr ? mf::E_POINTER : type->GetGUID(key, value);
}

mf::UINT32 uint32_or(mf::IMFMediaType* type, const mf::GUID& key, mf::UINT32 fallback) {
  mf::UINT32 value = 0;
  return mf::succeeded(type->GetUINT32(key, &value)) ? value : fallback;
}

// The SPS and PPS NAL units of an Annex B access unit, each behind a four-byte start code.
std::vector<uint8_t> parameter_sets(const uint8_t* data, size_t size) {
  std::vector<size_t> starts;  // first byte after each start code
  for (size_t i = 0; i + 3 <= size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<uint8_t> out;
  for (size_t n = 0; n < starts.size(); ++n) {
    size_t begin = starts[n];
    size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : size;
    // A four-byte start code leaves a zero before the three-byte one.
    while (end > begin && data[end - 1] == 0 && n + 1 < starts.size()) --end;
    if (begin >= end) continue;
    const uint8_t type = data[begin] & 0x1F;
    if (type != 7 && type != 8) continue;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), data + begin, data + end);
  }
  return out;
}

struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

class SinkWriter final : public com::Object<mf::IMFSinkWriter> {
 public:
  ~SinkWriter() override {
    for (auto& stream : streams_) {
      av_frame_free(&stream.frame);
      avcodec_free_context(&stream.encoder);
    }
    if (format_ != nullptr) {
      if (format_->pb != nullptr) avio_closep(&format_->pb);
      avformat_free_context(format_);
    }
  }

  // Creates the file; an HRESULT for what went wrong.
  HRESULT open(const std::filesystem::path& path) {
    if (path.extension() != ".mp4") return mf::MF_E_TOPO_CODEC_NOT_FOUND;
    const std::string name = path.string();
    if (avformat_alloc_output_context2(&format_, nullptr, "mp4", name.c_str()) < 0 || format_ == nullptr) {
      return mf::E_OUTOFMEMORY;
    }
    int rc = avio_open(&format_->pb, name.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) return av_result(rc);
    return mf::S_OK;
  }

  HRESULT AddStream(mf::IMFMediaType* target, mf::DWORD* index) override {
    if (index == nullptr || target == nullptr) return mf::E_POINTER;
    if (HRESULT hr = intercept(SinkWriterCall::AddStream); hr != mf::S_OK) return hr;
    base::MutexLock lock(mutex_);
    if (state_ != State::Configuring) return mf::MF_E_INVALIDREQUEST;
    mf::GUID major{}, subtype{};
    if (mf::failed(guid_of(target, mf::MF_MT_MAJOR_TYPE, &major)) ||
        mf::failed(guid_of(target, mf::MF_MT_SUBTYPE, &subtype))) {
      return mf::MF_E_INVALIDMEDIATYPE;
    }
    Stream stream;
    HRESULT hr = mf::MF_E_INVALIDMEDIATYPE;
    if (major == mf::MFMediaType_Video && subtype == mf::MFVideoFormat_H264) {
      hr = add_video(target, stream);
    } else if (major == mf::MFMediaType_Audio && subtype == mf::MFAudioFormat_AAC) {
      hr = add_audio(target, stream);
    }
    if (mf::failed(hr)) {
      avcodec_free_context(&stream.encoder);
      return hr;
    }
    *index = static_cast<mf::DWORD>(streams_.size());
    streams_.push_back(std::move(stream));
    return mf::S_OK;
  }

  HRESULT SetInputMediaType(mf::DWORD index, mf::IMFMediaType* input, mf::IMFAttributes*) override {
    if (input == nullptr) return mf::E_POINTER;
    if (HRESULT hr = intercept(SinkWriterCall::SetInputMediaType); hr != mf::S_OK) return hr;
    base::MutexLock lock(mutex_);
    if (index >= streams_.size()) return mf::MF_E_INVALIDSTREAMNUMBER;
    Stream& stream = streams_[index];
    mf::GUID major{}, subtype{};
    if (mf::failed(guid_of(input, mf::MF_MT_MAJOR_TYPE, &major)) ||
        mf::failed(guid_of(input, mf::MF_MT_SUBTYPE, &subtype))) {
      return mf::MF_E_INVALIDMEDIATYPE;
    }
    if (stream.encoder == nullptr) {
      if (major != mf::MFMediaType_Video || subtype != mf::MFVideoFormat_H264) return mf::MF_E_INVALIDMEDIATYPE;
    } else {
      const bool pcm = major == mf::MFMediaType_Audio && subtype == mf::MFAudioFormat_PCM &&
                       uint32_or(input, mf::MF_MT_AUDIO_BITS_PER_SAMPLE, 0) == 16 &&
                       static_cast<int>(uint32_or(input, mf::MF_MT_AUDIO_NUM_CHANNELS, 0)) == stream.channels &&
                       static_cast<int>(uint32_or(input, mf::MF_MT_AUDIO_SAMPLES_PER_SECOND, 0)) == stream.rate;
      if (!pcm) return mf::MF_E_INVALIDMEDIATYPE;
    }
    stream.has_input = true;
    return mf::S_OK;
  }

  HRESULT BeginWriting() override {
    if (HRESULT hr = intercept(SinkWriterCall::BeginWriting); hr != mf::S_OK) return hr;
    base::MutexLock lock(mutex_);
    if (state_ != State::Configuring || streams_.empty()) return mf::MF_E_INVALIDREQUEST;
    for (const auto& stream : streams_) {
      if (!stream.has_input) return mf::MF_E_INVALIDREQUEST;
    }
    state_ = State::Writing;
    return mf::S_OK;
  }

  HRESULT WriteSample(mf::DWORD index, mf::IMFSample* sample) override {
    if (sample == nullptr) return mf::E_POINTER;
    if (HRESULT hr = intercept(SinkWriterCall::WriteSample); hr != mf::S_OK) return hr;
    base::MutexLock lock(mutex_);
    if (state_ != State::Writing) return mf::MF_E_INVALIDREQUEST;
    if (index >= streams_.size()) return mf::MF_E_INVALIDSTREAMNUMBER;
    mf::LONGLONG time = 0;
    if (mf::failed(sample->GetSampleTime(&time))) return mf::MF_E_NO_SAMPLE_TIMESTAMP;
    mf::LONGLONG duration = 0;
    if (mf::failed(sample->GetSampleDuration(&duration))) duration = 0;

    ComPtr<mf::IMFMediaBuffer> buffer;
    HRESULT hr = sample->ConvertToContiguousBuffer(buffer.GetAddressOf());
    if (mf::failed(hr)) return hr;
    mf::BYTE* data = nullptr;
    mf::DWORD length = 0;
    hr = buffer->Lock(&data, nullptr, &length);
    if (mf::failed(hr)) return hr;
    Stream& stream = streams_[index];
    if (stream.encoder == nullptr) {
      mf::UINT32 clean = 0;
      const bool key = mf::succeeded(sample->GetUINT32(mf::MFSampleExtension_CleanPoint, &clean)) && clean != 0;
      hr = write_video(index, data, length, time, duration, key);
    } else {
      hr = write_audio(index, data, length, time);
    }
    buffer->Unlock();
    return hr;
  }

  HRESULT Finalize() override {
    if (HRESULT hr = intercept(SinkWriterCall::Finalize); hr != mf::S_OK) return hr;
    base::MutexLock lock(mutex_);
    if (state_ != State::Writing) return mf::MF_E_INVALIDREQUEST;
    state_ = State::Finalized;
    if (!header_written_) {
      avio_closep(&format_->pb);
      return mf::MF_E_SINK_NO_SAMPLES_PROCESSED;
    }
    HRESULT hr = mf::S_OK;
    for (size_t i = 0; i < streams_.size() && mf::succeeded(hr); ++i) {
      if (streams_[i].encoder != nullptr) hr = flush_audio(i);
    }
    int rc = av_write_trailer(format_);
    if (mf::succeeded(hr) && rc < 0) hr = av_result(rc);
    rc = avio_closep(&format_->pb);
    if (mf::succeeded(hr) && rc < 0) hr = av_result(rc);
    return hr;
  }

 private:
  enum class State { Configuring, Writing, Finalized };

  struct Stream {
    AVStream* av = nullptr;
    bool has_input = false;
    // Video: the last sample's time, so times stay strictly increasing.
    std::optional<int64_t> last_time;
    // Audio: the encoder, its input frame, samples waiting for a whole frame (planar), the
    // position (in samples) of the first of them, and where the next sample should start.
    AVCodecContext* encoder = nullptr;
    AVFrame* frame = nullptr;
    int channels = 0;
    int rate = 0;
    std::vector<std::vector<float>> waiting;
    int64_t waiting_position = 0;
    std::optional<int64_t> next_position;
  };

  HRESULT add_video(mf::IMFMediaType* target, Stream& stream) {
    mf::UINT32 width = 0, height = 0, rate_num = 0, rate_den = 0;
    if (mf::failed(mf::MFGetAttributeSize(target, mf::MF_MT_FRAME_SIZE, &width, &height)) || width == 0 ||
        height == 0) {
      return mf::MF_E_INVALIDMEDIATYPE;
    }
    if (mf::failed(mf::MFGetAttributeRatio(target, mf::MF_MT_FRAME_RATE, &rate_num, &rate_den)) || rate_num == 0 ||
        rate_den == 0) {
      return mf::MF_E_INVALIDMEDIATYPE;
    }
    stream.av = avformat_new_stream(format_, nullptr);
    if (stream.av == nullptr) return mf::E_OUTOFMEMORY;
    stream.av->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    stream.av->codecpar->codec_id = AV_CODEC_ID_H264;
    stream.av->codecpar->width = static_cast<int>(width);
    stream.av->codecpar->height = static_cast<int>(height);
    stream.av->time_base = kTickBase;
    stream.av->avg_frame_rate = AVRational{static_cast<int>(rate_num), static_cast<int>(rate_den)};
    return mf::S_OK;
  }

  HRESULT add_audio(mf::IMFMediaType* target, Stream& stream) {
    const auto channels = uint32_or(target, mf::MF_MT_AUDIO_NUM_CHANNELS, 0);
    const auto rate = uint32_or(target, mf::MF_MT_AUDIO_SAMPLES_PER_SECOND, 0);
    const auto bits = uint32_or(target, mf::MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
    const auto bytes_per_second = uint32_or(target, mf::MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 0);
    if ((channels != 1 && channels != 2) || (rate != 44'100 && rate != 48'000) || bits != 16 ||
        bytes_per_second == 0) {
      return mf::MF_E_INVALIDMEDIATYPE;
    }
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) return mf::MF_E_TOPO_CODEC_NOT_FOUND;
    stream.encoder = avcodec_alloc_context3(codec);
    if (stream.encoder == nullptr) return mf::E_OUTOFMEMORY;
    stream.encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    stream.encoder->sample_rate = static_cast<int>(rate);
    av_channel_layout_default(&stream.encoder->ch_layout, static_cast<int>(channels));
    stream.encoder->bit_rate = static_cast<int64_t>(bytes_per_second) * 8;
    stream.encoder->time_base = AVRational{1, static_cast<int>(rate)};
    if ((format_->oformat->flags & AVFMT_GLOBALHEADER) != 0) stream.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(stream.encoder, codec, nullptr) < 0) return mf::MF_E_INVALIDMEDIATYPE;
    stream.av = avformat_new_stream(format_, nullptr);
    if (stream.av == nullptr) return mf::E_OUTOFMEMORY;
    if (avcodec_parameters_from_context(stream.av->codecpar, stream.encoder) < 0) return mf::E_OUTOFMEMORY;
    stream.av->time_base = stream.encoder->time_base;
    stream.frame = av_frame_alloc();
    if (stream.frame == nullptr) return mf::E_OUTOFMEMORY;
    stream.channels = static_cast<int>(channels);
    stream.rate = static_cast<int>(rate);
    stream.waiting.resize(channels);
    return mf::S_OK;
  }

  HRESULT write_video(size_t index, const uint8_t* data, size_t size, int64_t time, int64_t duration, bool key) {
    Stream& stream = streams_[index];
    if (time < 0 || duration < 0) return mf::E_INVALIDARG;
    if (stream.last_time && time <= *stream.last_time) return mf::E_INVALIDARG;
    if (!header_written_) {
      // The file's header carries the parameter sets, so it waits for the first key frame
      // that has them.
      std::vector<uint8_t> sets = parameter_sets(data, size);
      if (!key || sets.empty()) return mf::MF_E_INVALID_STREAM_DATA;
      AVCodecParameters* par = stream.av->codecpar;
      par->extradata = static_cast<uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (par->extradata == nullptr) return mf::E_OUTOFMEMORY;
      std::memcpy(par->extradata, sets.data(), sets.size());
      par->extradata_size = static_cast<int>(sets.size());
      if (HRESULT hr = write_header(); mf::failed(hr)) return hr;
    }
    PacketPtr packet(av_packet_alloc());
    if (!packet || av_new_packet(packet.get(), static_cast<int>(size)) < 0) return mf::E_OUTOFMEMORY;
    std::memcpy(packet->data, data, size);
    packet->stream_index = static_cast<int>(index);
    packet->pts = packet->dts = av_rescale_q(time, kTickBase, stream.av->time_base);
    packet->duration = av_rescale_q(duration, kTickBase, stream.av->time_base);
    if (key) packet->flags |= AV_PKT_FLAG_KEY;
    stream.last_time = time;
    return write_packet(std::move(packet));
  }

  HRESULT write_header() {
    AVDictionary* options = nullptr;
    // Keep the 100-ns times exact in the video track.
    av_dict_set(&options, "video_track_timescale", "10000000", 0);
    int rc = avformat_write_header(format_, &options);
    av_dict_free(&options);
    if (rc < 0) return av_result(rc);
    header_written_ = true;
    for (auto& packet : early_packets_) {
      if (HRESULT hr = write_packet(std::move(packet)); mf::failed(hr)) return hr;
    }
    early_packets_.clear();
    return mf::S_OK;
  }

  HRESULT write_packet(PacketPtr packet) {
    if (!header_written_) {
      early_packets_.push_back(std::move(packet));
      return mf::S_OK;
    }
    int rc = av_interleaved_write_frame(format_, packet.get());
    return rc < 0 ? av_result(rc) : mf::S_OK;
  }

  HRESULT write_audio(size_t index, const uint8_t* data, size_t size, int64_t time) {
    Stream& stream = streams_[index];
    const size_t frame_bytes = static_cast<size_t>(stream.channels) * 2;
    if (size % frame_bytes != 0 || time < 0) return mf::E_INVALIDARG;
    const int64_t position = av_rescale(time, stream.rate, kTicksPerSecond);
    if (!stream.next_position) {
      stream.next_position = position;
      stream.waiting_position = position;
    }
    // A hole before this sample is filled with silence, so later audio keeps its place.
    if (position > *stream.next_position) {
      for (auto& channel : stream.waiting) channel.insert(channel.end(), position - *stream.next_position, 0.0f);
      *stream.next_position = position;
    }
    const size_t frames = size / frame_bytes;
    for (size_t f = 0; f < frames; ++f) {
      for (int c = 0; c < stream.channels; ++c) {
        int16_t value = 0;
        std::memcpy(&value, data + f * frame_bytes + static_cast<size_t>(c) * 2, 2);
        stream.waiting[c].push_back(static_cast<float>(value) / 32768.0f);
      }
    }
    *stream.next_position += static_cast<int64_t>(frames);
    return encode_waiting(index, false);
  }

  // Sends whole encoder frames of the waiting samples (and, when flushing, the rest and the
  // end of stream) and writes what the encoder gives back.
  HRESULT encode_waiting(size_t index, bool flush) {
    Stream& stream = streams_[index];
    const size_t frame_size = static_cast<size_t>(stream.encoder->frame_size);
    while (stream.waiting[0].size() >= frame_size || (flush && !stream.waiting[0].empty())) {
      const size_t n = std::min(frame_size, stream.waiting[0].size());
      av_frame_unref(stream.frame);
      stream.frame->format = AV_SAMPLE_FMT_FLTP;
      stream.frame->sample_rate = stream.rate;
      stream.frame->nb_samples = static_cast<int>(n);
      if (av_channel_layout_copy(&stream.frame->ch_layout, &stream.encoder->ch_layout) < 0 ||
          av_frame_get_buffer(stream.frame, 0) < 0) {
        return mf::E_OUTOFMEMORY;
      }
      for (int c = 0; c < stream.channels; ++c) {
        std::memcpy(stream.frame->data[c], stream.waiting[c].data(), n * sizeof(float));
        stream.waiting[c].erase(stream.waiting[c].begin(), stream.waiting[c].begin() + static_cast<ptrdiff_t>(n));
      }
      stream.frame->pts = stream.waiting_position;
      stream.waiting_position += static_cast<int64_t>(n);
      if (avcodec_send_frame(stream.encoder, stream.frame) < 0) return mf::E_FAIL;
      if (HRESULT hr = receive_packets(index); mf::failed(hr)) return hr;
    }
    if (flush) {
      if (avcodec_send_frame(stream.encoder, nullptr) < 0) return mf::E_FAIL;
      return receive_packets(index);
    }
    return mf::S_OK;
  }

  HRESULT receive_packets(size_t index) {
    Stream& stream = streams_[index];
    for (;;) {
      PacketPtr packet(av_packet_alloc());
      if (!packet) return mf::E_OUTOFMEMORY;
      int rc = avcodec_receive_packet(stream.encoder, packet.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return mf::S_OK;
      if (rc < 0) return mf::E_FAIL;
      packet->stream_index = static_cast<int>(index);
      av_packet_rescale_ts(packet.get(), stream.encoder->time_base, stream.av->time_base);
      if (HRESULT hr = write_packet(std::move(packet)); mf::failed(hr)) return hr;
    }
  }

  HRESULT flush_audio(size_t index) { return encode_waiting(index, true); }

  base::Mutex mutex_;
  AVFormatContext* format_ = nullptr;
  std::vector<Stream> streams_;
  State state_ = State::Configuring;
  bool header_written_ = false;
  // Audio packets made before the header could be written.
  std::vector<PacketPtr> early_packets_;
};

}  // namespace
}  // namespace mf_impl

namespace mf {

HRESULT MFCreateSinkWriterFromURL(LPCWSTR url, IMFByteStream* byte_stream, IMFAttributes* attributes,
                                  IMFSinkWriter** writer) {
  if (writer == nullptr) return E_POINTER;
  *writer = nullptr;
  if (HRESULT hr = mf_impl::intercept(mf_impl::SinkWriterCall::MFCreateSinkWriterFromURL); hr != S_OK) return hr;
  if (url == nullptr) return E_POINTER;
  if (byte_stream != nullptr || attributes != nullptr) return E_INVALIDARG;
  auto* created = new mf_impl::SinkWriter;
  HRESULT hr = created->open(std::filesystem::path(std::u16string(url)));
  if (failed(hr)) {
    created->Release();
    return hr;
  }
  *writer = created;
  return S_OK;
}

}  // namespace mf
