// The MP4 sink writer on libavformat's muxer and libavcodec's AAC encoder.
#include "platform/mf/sink_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "base/mutex.h"
#include "base/thread.h"
#include "platform/mf/hooks.h"
#include "platform/mf/objects.h"
#include "platform/mf/sink_writer_stand_in.h"

namespace mf_impl {
namespace {

using mf::stand_in::SinkWriterCall;

constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr AVRational kTickBase{1, 10'000'000};
// The longest stretch of a track the muxer holds before it writes a fragment: a fragment ends
// at the first sample at or past it, so with the frame after it a fragment stays under 1 s.
constexpr char kFragmentMicroseconds[] = "900000";
// The muxer's output gathers in blocks of this size on its way to the pending fragment.
constexpr int kOutputBlock = 64 * 1024;

// A system error number as the platform's code for the same trouble.
HRESULT errno_result(int error) {
  if (error == ENOSPC || error == EDQUOT || error == EFBIG) return 0x80070070;  // ERROR_DISK_FULL
  if (error == EACCES || error == EPERM || error == EROFS) return mf::E_ACCESSDENIED;
  if (error == ENOENT || error == ENOTDIR) return 0x80070003;  // ERROR_PATH_NOT_FOUND
  if (error == ENOMEM) return mf::E_OUTOFMEMORY;
  return mf::E_FAIL;
}

// A libav failure as the platform's code for the same trouble.
HRESULT av_result(int rc) { return rc < 0 && rc > -4096 ? errno_result(-rc) : mf::E_FAIL; }

// Puts what was written to a file on the disk behind its writer, so that a slow disk never
// holds up the samples: what was written survives a kill or a crash at once (the system holds
// it), and a power cut once its flush is done. Its thread is its last member.
class DiskFlusher {
 public:
  // None when no thread can be started; the caller flushes itself then.
  static std::unique_ptr<DiskFlusher> start(int fd) {
    auto flusher = std::unique_ptr<DiskFlusher>(new DiskFlusher(fd));
    auto thread = base::Thread::spawn("tovra-recflush", [shared = flusher->shared_] { run(*shared); });
    if (!thread) return nullptr;
    flusher->thread_.emplace(std::move(*thread));
    return flusher;
  }
  DiskFlusher(const DiskFlusher&) = delete;
  DiskFlusher& operator=(const DiskFlusher&) = delete;
  // Flushes what is still waiting, then stops.
  ~DiskFlusher() {
    {
      base::MutexLock lock(shared_->mutex);
      shared_->stop = true;
    }
    shared_->changed.notify_one();
  }

  void flush_soon() {
    {
      base::MutexLock lock(shared_->mutex);
      shared_->dirty = true;
    }
    shared_->changed.notify_one();
  }

  // The first flush that failed: the disk may have lost what it was given.
  HRESULT failure() {
    base::MutexLock lock(shared_->mutex);
    return shared_->failure;
  }

  // Flushes what is still waiting and stops; the first failure of all its flushes.
  HRESULT finish() {
    {
      base::MutexLock lock(shared_->mutex);
      shared_->stop = true;
    }
    shared_->changed.notify_one();
    if (thread_) thread_->join();
    return failure();
  }

 private:
  struct Shared {
    explicit Shared(int fd) : fd(fd) {}
    const int fd;
    base::Mutex mutex;
    base::CondVar changed;
    bool dirty GUARDED_BY(mutex) = false;
    bool stop GUARDED_BY(mutex) = false;
    HRESULT failure GUARDED_BY(mutex) = mf::S_OK;
  };

  explicit DiskFlusher(int fd) : shared_(std::make_shared<Shared>(fd)) {}

  static void run(Shared& shared) {
    for (;;) {
      {
        base::MutexLock lock(shared.mutex);
        // Bounded, as every wait of a thread here; the flag is what counts.
        shared.changed.wait_for(lock, std::chrono::seconds(1),
                                [&]() REQUIRES(shared.mutex) { return shared.dirty || shared.stop; });
        if (!shared.dirty) {
          if (shared.stop) return;
          continue;
        }
        shared.dirty = false;
      }
      int rc = 0;
      do {
        rc = ::fdatasync(shared.fd);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) {
        const HRESULT failure = errno_result(errno);
        base::MutexLock lock(shared.mutex);
        if (shared.failure == mf::S_OK) shared.failure = failure;
      }
    }
  }

  std::shared_ptr<Shared> shared_;
  std::optional<base::Thread> thread_;
};

// The file behind the muxer. The muxer's output waits in memory and reaches the file one
// whole fragment at a time, so that the file always ends after a complete fragment: a player
// reads it to there whenever the program stops, however it stops. A fragment the disk cannot
// take is taken back whole. The flusher puts each on the disk itself soon after.
class FragmentFile {
 public:
  FragmentFile() = default;
  FragmentFile(const FragmentFile&) = delete;
  FragmentFile& operator=(const FragmentFile&) = delete;
  ~FragmentFile() {
    if (output_ != nullptr) {
      av_freep(&output_->buffer);
      avio_context_free(&output_);
    }
    flusher_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

  // Creates or truncates the file and the muxer's output into it.
  HRESULT open(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return errno_result(errno);
    // The file's name survives a power cut from its first fragment on.
    if (int folder = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_CLOEXEC);
        folder >= 0) {
      static_cast<void>(::fsync(folder));  // only durability is lost when it fails
      ::close(folder);
    }
    flusher_ = DiskFlusher::start(fd_);
    auto* block = static_cast<unsigned char*>(av_malloc(kOutputBlock));
    if (block == nullptr) return mf::E_OUTOFMEMORY;
    // Not seekable: the fragmented layout only ever appends, which is what keeps the file
    // whole at every commit.
    output_ = avio_alloc_context(block, kOutputBlock, 1, this, nullptr, &FragmentFile::gather, nullptr);
    if (output_ == nullptr) {
      av_free(block);
      return mf::E_OUTOFMEMORY;
    }
    return mf::S_OK;
  }

  AVIOContext* output() const { return output_; }

  // Writes what the muxer has produced since the last commit (whole boxes: the header, or
  // complete fragments). On failure the file is cut back to its last commit, and every later
  // commit fails the same way.
  HRESULT commit() {
    avio_flush(output_);
    if (failure_ == mf::S_OK && flusher_) failure_ = flusher_->failure();
    if (failure_ != mf::S_OK) {
      pending_.clear();
      return failure_;
    }
    if (pending_.empty()) return mf::S_OK;
    size_t done = 0;
    while (done < pending_.size()) {
      const ssize_t n = ::pwrite(fd_, pending_.data() + done, pending_.size() - done,
                                 static_cast<off_t>(committed_ + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(n == 0 ? ENOSPC : errno);
      done += static_cast<size_t>(n);
    }
    committed_ += pending_.size();
    pending_.clear();
    if (flusher_) {
      flusher_->flush_soon();
      return mf::S_OK;
    }
    // A file system that allocates late reports a full disk only here.
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) return fail(errno);
    }
    return mf::S_OK;
  }

  HRESULT close() {
    if (fd_ < 0) return failure_;
    if (flusher_) {
      const HRESULT flushed = flusher_->finish();
      flusher_.reset();
      if (failure_ == mf::S_OK) failure_ = flushed;
    }
    const int rc = ::close(fd_);
    fd_ = -1;
    if (failure_ == mf::S_OK && rc != 0) failure_ = errno_result(errno);
    return failure_;
  }

 private:
  static int gather(void* opaque, uint8_t* data, int size) {
    auto* file = static_cast<FragmentFile*>(opaque);
    file->pending_.insert(file->pending_.end(), data, data + size);
    return size;
  }

  HRESULT fail(int error) {
    failure_ = errno_result(error);
    pending_.clear();
    static_cast<void>(::ftruncate(fd_, static_cast<off_t>(committed_)));  // the failure is already reported
    return failure_;
  }

  int fd_ = -1;
  std::unique_ptr<DiskFlusher> flusher_;
  AVIOContext* output_ = nullptr;
  std::vector<uint8_t> pending_;
  uint64_t committed_ = 0;
  HRESULT failure_ = mf::S_OK;
};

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
  // The container: MP4 with its sample table at the end, or fragmented MP4.
  enum class Layout { Plain, Fragmented };

  ~SinkWriter() override {
    for (auto& stream : streams_) {
      av_frame_free(&stream.frame);
      avcodec_free_context(&stream.encoder);
    }
    if (format_ != nullptr) {
      if (fragments_) {
        format_->pb = nullptr;  // the fragment file's own
      } else if (format_->pb != nullptr) {
        avio_closep(&format_->pb);
      }
      avformat_free_context(format_);
    }
  }

  // Creates the file in `layout`; an HRESULT for what went wrong.
  HRESULT open(const std::filesystem::path& path, Layout layout) {
    const std::string name = path.string();
    if (avformat_alloc_output_context2(&format_, nullptr, "mp4", name.c_str()) < 0 || format_ == nullptr) {
      return mf::E_OUTOFMEMORY;
    }
    if (layout == Layout::Plain) {
      int rc = avio_open(&format_->pb, name.c_str(), AVIO_FLAG_WRITE);
      return rc < 0 ? av_result(rc) : mf::S_OK;
    }
    fragments_ = std::make_unique<FragmentFile>();
    if (HRESULT hr = fragments_->open(path); mf::failed(hr)) return hr;
    format_->pb = fragments_->output();
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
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
      static_cast<void>(close_file());  // nothing was written that could be lost
      return mf::MF_E_SINK_NO_SAMPLES_PROCESSED;
    }
    // After a failed write a fragmented file already ends at its last whole fragment; the
    // muxer is not asked for more.
    HRESULT hr = commit();
    for (size_t i = 0; i < streams_.size() && mf::succeeded(hr); ++i) {
      if (streams_[i].encoder != nullptr) hr = flush_audio(i);
    }
    if (mf::succeeded(hr)) {
      const int rc = av_write_trailer(format_);
      hr = rc < 0 ? av_result(rc) : commit();
    }
    const HRESULT closed = close_file();
    return mf::failed(hr) ? hr : closed;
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
    if (fragments_) {
      // The header holds no sample table, and each fragment carries its own, so the file
      // plays up to its last fragment at every moment. The header goes out with the first
      // fragment, once it can say where each track starts (the AAC encoder's first packet
      // lies before the video's): packets written as they come need no shifting then.
      av_dict_set(&options, "movflags", "empty_moov+delay_moov+default_base_moof", 0);
      av_dict_set(&options, "frag_duration", kFragmentMicroseconds, 0);
      av_dict_set(&options, "avoid_negative_ts", "disabled", 0);
    }
    int rc = avformat_write_header(format_, &options);
    av_dict_free(&options);
    if (rc < 0) return av_result(rc);
    if (HRESULT hr = commit(); mf::failed(hr)) return hr;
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
    if (!fragments_) {
      int rc = av_interleaved_write_frame(format_, packet.get());
      return rc < 0 ? av_result(rc) : mf::S_OK;
    }
    // Each track's samples wait in the muxer until their fragment is written whole, so
    // packets need no interleaving here.
    int rc = av_write_frame(format_, packet.get());
    if (rc < 0) return av_result(rc);
    return commit();
  }

  // Puts what the muxer wrote on the disk: for a fragmented file, each whole fragment.
  HRESULT commit() { return fragments_ ? fragments_->commit() : mf::S_OK; }

  HRESULT close_file() {
    if (fragments_) return fragments_->close();
    const int rc = avio_closep(&format_->pb);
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
  // The fragmented layout's file; none for the plain one, which libavformat writes itself.
  std::unique_ptr<FragmentFile> fragments_;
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
  if (byte_stream != nullptr) return E_INVALIDARG;
  const std::filesystem::path path{std::u16string(url)};
  GUID container = path.extension() == ".mp4" ? MFTranscodeContainerType_MPEG4 : GUID{};
  if (attributes != nullptr) {
    GUID chosen{};
    if (succeeded(attributes->GetGUID(MF_TRANSCODE_CONTAINERTYPE, &chosen))) container = chosen;
  }
  using Layout = mf_impl::SinkWriter::Layout;
  Layout layout = Layout::Plain;
  if (container == MFTranscodeContainerType_FMPEG4) {
    layout = Layout::Fragmented;
  } else if (container != MFTranscodeContainerType_MPEG4) {
    return MF_E_TOPO_CODEC_NOT_FOUND;
  }
  auto* created = new mf_impl::SinkWriter;
  HRESULT hr = created->open(path, layout);
  if (failed(hr)) {
    created->Release();
    return hr;
  }
  *writer = created;
  return S_OK;
}

}  // namespace mf
