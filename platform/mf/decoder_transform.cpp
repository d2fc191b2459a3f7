/*
 * Wraps AvVideoDecoder as an IMFTransform for H.264 or HEVC. SetInputType opens the decoder and
 * records the size and frame rate the input type gives. SetOutputType accepts NV12 whose frame
 * size fits. ProcessInput decodes one sample into the pending_ queue, and ProcessOutput hands the
 * queued pictures out one per call. Before the first picture, and whenever size or colour changes,
 * ProcessOutput reports a stream change and clears the output type, so the caller must set a new
 * one. A picture goes out in one of three ways: its decoded memory wrapped as a texture, a copy
 * into a pooled D3D11 NV12 surface, or a copy into a system-memory buffer without a device
 * manager. All mutable state except low_latency_ and shared_out_ is guarded by mutex_.
 */
#include "platform/mf/decoder_transform.h"

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "platform/d3d11/stand_in.h"
#include "platform/mf/nv12_writer.h"
#include "platform/mf/objects.h"
#include "platform/mf/video_area.h"

namespace mf_impl {
namespace {

using mf::DWORD;
using mf::REFIID;

// Output surfaces come in texture arrays of this many slices, up to this many in all; the
// pictures handed out in libavcodec's own memory count against the same cap. A decode hands
// out at most 16 pictures before the caller releases them, so the cap leaves room for
// pictures a caller keeps a little longer.
constexpr uint32_t kSlicesPerTexture = 4;
// Eight texture arrays of 4 slices reach the cap.
constexpr uint32_t kMaxSurfaces = 32;

// Larger pictures are refused as input types; libavcodec has its own limits too.
constexpr uint32_t kMaxDimension = 8192;

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// Rounds odd sizes up, since NV12 chroma covers 2 by 2 pixels: 101 by 57 becomes 102 by 58.
Size even(uint32_t width, uint32_t height) { return {(width + 1) & ~1u, (height + 1) & ~1u}; }

// What the stream's parameter sets say of the colour of its pictures, in the output type's
// terms; 0 (unknown) for what they leave unsaid.
struct StreamColour {
  mf::UINT32 range = mf::MFNominalRange_Unknown;
  mf::UINT32 matrix = mf::MFVideoTransferMatrix_Unknown;
  bool operator==(const StreamColour&) const = default;
};

StreamColour colour_of(const AVFrame& picture) {
  StreamColour colour;
  // JPEG range is full range and MPEG range is limited range; an unspecified range stays unknown.
  if (picture.color_range == AVCOL_RANGE_JPEG) colour.range = mf::MFNominalRange_0_255;
  if (picture.color_range == AVCOL_RANGE_MPEG) colour.range = mf::MFNominalRange_16_235;
  switch (picture.colorspace) {
    case AVCOL_SPC_BT709:
      colour.matrix = mf::MFVideoTransferMatrix_BT709;
      break;
    // Both of these map to the BT.601 matrix.
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
      colour.matrix = mf::MFVideoTransferMatrix_BT601;
      break;
    case AVCOL_SPC_SMPTE240M:
      colour.matrix = mf::MFVideoTransferMatrix_SMPTE240M;
      break;
    case AVCOL_SPC_BT2020_NCL:
    // Constant and non-constant luminance BT.2020 both map to the same output matrix value.
    case AVCOL_SPC_BT2020_CL:
      colour.matrix = mf::MFVideoTransferMatrix_BT2020_10;
      break;
    default:
      break;
  }
  return colour;
}

// A picture's format as the output type tells it; a change of either part is a stream change.
struct OutputFormat {
  Size size;
  StreamColour colour;
  bool operator==(const OutputFormat&) const = default;
};

// The platform's H.264 decoder makes its frames, and so its surfaces, whole macroblocks of
// 16 by 16: 1920 by 1088 for 1080p. The picture is their top-left part, which the output
// type's display aperture names.
Size frame_of_picture(AvCodec codec, Size picture) {
  // HEVC frames are the picture size itself.
  if (codec != AvCodec::H264) return picture;
  // Rounds each side up to a multiple of 16: 1080 becomes 1088, and 100 by 58 becomes 112 by 64.
  return {(picture.width + 15) & ~15u, (picture.height + 15) & ~15u};
}

HRESULT from_av_error(int rc) {
  if (rc == AVERROR(ENOMEM)) return mf::E_OUTOFMEMORY;
  if (rc == AVERROR(EINVAL)) return mf::E_INVALIDARG;
  if (rc == AVERROR_INVALIDDATA) return mf::MF_E_INVALID_STREAM_DATA;
  // Any other libavcodec error becomes E_FAIL.
  return mf::E_FAIL;
}

// NV12 decoder surfaces of one device and size. Shared by the transform and every buffer
// that holds one of its surfaces, so a surface can come back after the transform is gone.
class SurfacePool : public std::enable_shared_from_this<SurfacePool> {
 public:
  SurfacePool(ComPtr<d3d11::ID3D11Device> device, Size size) : device_(std::move(device)), size_(size) {}

  Size size() const { return size_; }

  // A free surface wrapped in a buffer that gives it back when released.
  HRESULT acquire(ComPtr<mf::IMFMediaBuffer>* buffer, d3d11::D3D11_MAPPED_SUBRESOURCE* memory) {
    ComPtr<d3d11::ID3D11Texture2D> texture;
    uint32_t slice = 0;
    size_t index = 0;
    {
      base::MutexLock lock(mutex_);
      // Grows only when no slice is free, and under the lock, so two callers cannot both add an
      // array for one need.
      if (free_.empty()) {
        HRESULT hr = grow();
        if (mf::failed(hr)) return hr;
      }
      // grow queues slices in descending order, so slice 0 of a new array is taken first.
      std::tie(index, slice) = free_.back();
      free_.pop_back();
      texture = textures_[index];
    }
    // Mapping the surface runs outside the lock; on failure the slice goes back to the free list.
    HRESULT hr = d3d11::stand_in::decoder_surface(texture.Get(), slice, memory);
    if (mf::failed(hr)) {
      release(index, slice);
      return hr;
    }
    const auto length = static_cast<uint32_t>(packed_size(d3d11::DXGI_FORMAT_NV12, size_.width, size_.height));
    *buffer = make_surface_buffer(std::move(texture), slice, length,
                                  [pool = shared_from_this(), index, slice] { pool->release(index, slice); });
    return mf::S_OK;
  }

 private:
  // Adds one texture array.
  HRESULT grow() REQUIRES(mutex_) {
    // Refuses once the arrays already hold kMaxSurfaces slices.
    if (textures_.size() * kSlicesPerTexture >= kMaxSurfaces) return mf::MF_E_SAMPLEALLOCATOR_EMPTY;
    d3d11::D3D11_TEXTURE2D_DESC desc{};
    desc.Width = size_.width;
    desc.Height = size_.height;
    desc.MipLevels = 1;
    desc.SampleDesc.Count = 1;
    desc.ArraySize = kSlicesPerTexture;
    desc.Format = d3d11::DXGI_FORMAT_NV12;
    desc.BindFlags = d3d11::D3D11_BIND_DECODER;
    ComPtr<d3d11::ID3D11Texture2D> texture;
    HRESULT hr = device_->CreateTexture2D(&desc, nullptr, texture.ReleaseAndGetAddressOf());
    if (mf::failed(hr)) return hr;
    if (!texture) return mf::E_POINTER;
    textures_.push_back(std::move(texture));
    for (uint32_t slice = kSlicesPerTexture; slice-- > 0;) free_.emplace_back(textures_.size() - 1, slice);
    return mf::S_OK;
  }

  // Runs whenever a surface buffer is released, possibly on another thread and after the transform
  // is gone, hence the lock.
  void release(size_t index, uint32_t slice) {
    base::MutexLock lock(mutex_);
    free_.emplace_back(index, slice);
  }

  const ComPtr<d3d11::ID3D11Device> device_;
  const Size size_;
  base::Mutex mutex_;
  std::vector<ComPtr<d3d11::ID3D11Texture2D>> textures_ GUARDED_BY(mutex_);
  std::vector<std::pair<size_t, uint32_t>> free_ GUARDED_BY(mutex_);  // (texture, slice)
};

// A COM decoder transform with one input and one output stream; also answers ICodecAPI for the
// low-latency setting only.
class DecoderTransform final : public com::Object<mf::IMFTransform, mf::ICodecAPI> {
 public:
  explicit DecoderTransform(AvCodec codec) : codec_(codec), attributes_(make_attributes()) {
    // Marks the transform as able to use D3D11, so a caller may send MFT_MESSAGE_SET_D3D_MANAGER.
    attributes_->SetUINT32(mf::MF_SA_D3D11_AWARE, 1);
  }

  // IMFTransform
  HRESULT GetInputStreamInfo(DWORD stream, mf::MFT_INPUT_STREAM_INFO* info) override {
    if (stream != 0) return mf::MF_E_INVALIDSTREAMNUMBER;
    if (info == nullptr) return mf::E_POINTER;
    *info = {};
    info->dwFlags = mf::MFT_INPUT_STREAM_WHOLE_SAMPLES | mf::MFT_INPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER;
    return mf::S_OK;
  }

  HRESULT GetOutputStreamInfo(DWORD stream, mf::MFT_OUTPUT_STREAM_INFO* info) override {
    if (stream != 0) return mf::MF_E_INVALIDSTREAMNUMBER;
    if (info == nullptr) return mf::E_POINTER;
    base::MutexLock lock(mutex_);
    *info = {};
    // PROVIDES_SAMPLES means the caller passes no sample to ProcessOutput; the transform makes
    // each one.
    info->dwFlags = mf::MFT_OUTPUT_STREAM_WHOLE_SAMPLES | mf::MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER |
                    mf::MFT_OUTPUT_STREAM_FIXED_SAMPLE_SIZE | mf::MFT_OUTPUT_STREAM_PROVIDES_SAMPLES;
    // The sample size is that of the padded frame, so for H.264 it covers the macroblock rows
    // below the picture.
    const Size frame = frame_of_picture(codec_, size_);
    info->cbSize = static_cast<DWORD>(packed_size(d3d11::DXGI_FORMAT_NV12, frame.width, frame.height));
    return mf::S_OK;
  }

  HRESULT GetAttributes(mf::IMFAttributes** attributes) override {
    if (attributes == nullptr) return mf::E_POINTER;
    *attributes = ComPtr<mf::IMFAttributes>(attributes_).Detach();
    return mf::S_OK;
  }

  HRESULT GetInputAvailableType(DWORD stream, DWORD index, mf::IMFMediaType** type) override {
    if (stream != 0) return mf::MF_E_INVALIDSTREAMNUMBER;
    if (type == nullptr) return mf::E_POINTER;
    *type = nullptr;
    // Only one input type is offered: video of this codec's subtype.
    if (index > 0) return mf::MF_E_NO_MORE_TYPES;
    ComPtr<mf::IMFMediaType> offered = make_media_type();
    offered->SetGUID(mf::MF_MT_MAJOR_TYPE, mf::MFMediaType_Video);
    offered->SetGUID(mf::MF_MT_SUBTYPE, input_subtype());
    *type = offered.Detach();
    return mf::S_OK;
  }

  HRESULT GetOutputAvailableType(DWORD stream, DWORD index, mf::IMFMediaType** type) override {
    if (stream != 0) return mf::MF_E_INVALIDSTREAMNUMBER;
    if (type == nullptr) return mf::E_POINTER;
    *type = nullptr;
    base::MutexLock lock(mutex_);
    // Output types depend on the input type's size and rate, so none exist before an input type is
    // set.
    if (!input_type_) return mf::MF_E_TRANSFORM_TYPE_NOT_SET;
    if (index > 0) return mf::MF_E_NO_MORE_TYPES;
    *type = output_type_for_size().Detach();
    return mf::S_OK;
  }

  HRESULT SetInputType(DWORD stream, mf::IMFMediaType* type, DWORD flags) override {
    if (stream != 0) return mf::MF_E_INVALIDSTREAMNUMBER;
    base::MutexLock lock(mutex_);
    // Changing the input type would discard the pictures still waiting for ProcessOutput.
    if (!pending_.empty()) return mf::MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING;
    if (type == nullptr) {
      // A null type clears both types and the decoder, unless the call only tests.
      if ((flags & mf::MFT_SET_TYPE_TEST_ONLY) == 0) clear_types();
      return mf::S_OK;
    }
    mf::GUID major{}, subtype{};
    if (mf::failed(type->GetGUID(mf::MF_MT_MAJOR_TYPE, &major)) || !(major == mf::MFMediaType_Video) ||
        mf::failed(type->GetGUID(mf::MF_MT_SUBTYPE, &subtype)) || !(subtype == input_subtype())) {
      return mf::MF_E_INVALIDMEDIATYPE;
    }
    Size size;
    // The frame size is optional; without one, the first decoded picture decides the size through
    // a stream change.
    const bool sized = mf::succeeded(mf::MFGetAttributeSize(type, mf::MF_MT_FRAME_SIZE, &size.width, &size.height));
    if (sized && (size.width == 0 || size.height == 0 || size.width > kMaxDimension || size.height > kMaxDimension)) {
      return mf::MF_E_INVALIDMEDIATYPE;
    }
    mf::UINT32 rate_numerator = 0, rate_denominator = 0;
    const bool rated =
        mf::succeeded(mf::MFGetAttributeRatio(type, mf::MF_MT_FRAME_RATE, &rate_numerator, &rate_denominator));
    // A frame rate with a zero denominator is refused.
    if (rated && rate_denominator == 0) return mf::MF_E_INVALIDMEDIATYPE;
    // A test-only call stops after validation and changes no state.
    if ((flags & mf::MFT_SET_TYPE_TEST_ONLY) != 0) return mf::S_OK;

    // The decoder is opened before the old state is cleared, so a failed open leaves the previous
    // types in place.
    std::unique_ptr<AvVideoDecoder> decoder = AvVideoDecoder::open(codec_);
    if (!decoder) return mf::E_FAIL;
    clear_types();
    input_type_ = copy_of(type);
    av_ = std::move(decoder);
    size_ = sized ? even(size.width, size.height) : Size{};
    rate_ = rated ? std::optional<std::pair<mf::UINT32, mf::UINT32>>({rate_numerator, rate_denominator})
                  : std::nullopt;
    return mf::S_OK;
  }

  HRESULT SetOutputType(DWORD stream, mf::IMFMediaType* type, DWORD flags) override {
    if (stream != 0) return mf::MF_E_INVALIDSTREAMNUMBER;
    base::MutexLock lock(mutex_);
    if (!input_type_) return mf::MF_E_TRANSFORM_TYPE_NOT_SET;
    if (type == nullptr) {
      if ((flags & mf::MFT_SET_TYPE_TEST_ONLY) == 0) output_type_ = nullptr;
      return mf::S_OK;
    }
    mf::GUID major{}, subtype{};
    if (mf::failed(type->GetGUID(mf::MF_MT_MAJOR_TYPE, &major)) || !(major == mf::MFMediaType_Video) ||
        mf::failed(type->GetGUID(mf::MF_MT_SUBTYPE, &subtype)) || !(subtype == mf::MFVideoFormat_NV12)) {
      return mf::MF_E_INVALIDMEDIATYPE;
    }
    Size size;
    // Once a size is known, the output frame size must equal the padded frame: an H.264 input of
    // 1920 by 1080 needs an output of 1920 by 1088. Before that, any size passes.
    if (mf::succeeded(mf::MFGetAttributeSize(type, mf::MF_MT_FRAME_SIZE, &size.width, &size.height)) &&
        size_.width != 0 && !(size == frame_of_picture(codec_, size_))) {
      return mf::MF_E_INVALIDMEDIATYPE;
    }
    if ((flags & mf::MFT_SET_TYPE_TEST_ONLY) != 0) return mf::S_OK;
    output_type_ = copy_of(type);
    return mf::S_OK;
  }

  HRESULT GetInputCurrentType(DWORD stream, mf::IMFMediaType** type) override {
    return current_type(stream, type, &DecoderTransform::input_type_);
  }

  HRESULT GetOutputCurrentType(DWORD stream, mf::IMFMediaType** type) override {
    return current_type(stream, type, &DecoderTransform::output_type_);
  }

  HRESULT GetInputStatus(DWORD stream, DWORD* flags) override {
    if (stream != 0) return mf::MF_E_INVALIDSTREAMNUMBER;
    if (flags == nullptr) return mf::E_POINTER;
    base::MutexLock lock(mutex_);
    *flags = pending_.empty() && !draining_ ? DWORD{mf::MFT_INPUT_STATUS_ACCEPT_DATA} : DWORD{0};
    return mf::S_OK;
  }

  HRESULT ProcessMessage(mf::MFT_MESSAGE_TYPE message, mf::ULONG_PTR parameter) override {
    base::MutexLock lock(mutex_);
    switch (message) {
      case mf::MFT_MESSAGE_COMMAND_FLUSH:
        // A flush drops queued pictures, ends a drain and resets the decoder's state.
        pending_.clear();
        draining_ = false;
        if (av_) av_->flush();
        return mf::S_OK;
      case mf::MFT_MESSAGE_COMMAND_DRAIN:
        if (!av_) return mf::S_OK;
        // Draining appends the decoder's remaining pictures to pending_. draining_ stays set,
        // refusing input, until ProcessOutput finds the queue empty.
        draining_ = true;
        if (int rc = av_->drain(pending_); rc < 0) return from_av_error(rc);
        return mf::S_OK;
      case mf::MFT_MESSAGE_SET_D3D_MANAGER: {
        // A new manager means a new device, so the surface pool and cached device are dropped;
        // buffers already handed out keep their old pool alive.
        pool_.reset();
        device_ = nullptr;
        manager_ = nullptr;
        if (parameter == 0) return mf::S_OK;
        auto* unknown = reinterpret_cast<mf::IUnknown*>(parameter);
        // If the object is not a device manager, manager_ stays null and output goes to system
        // memory.
        return unknown->QueryInterface(manager_.ReleaseAndGetAddressOf());
      }
      case mf::MFT_MESSAGE_NOTIFY_BEGIN_STREAMING:
      case mf::MFT_MESSAGE_NOTIFY_END_STREAMING:
      case mf::MFT_MESSAGE_NOTIFY_START_OF_STREAM:
      case mf::MFT_MESSAGE_NOTIFY_END_OF_STREAM:
        return mf::S_OK;
      default:
        return mf::E_NOTIMPL;
    }
  }

  HRESULT ProcessInput(DWORD stream, mf::IMFSample* sample, DWORD /*flags*/) override {
    if (stream != 0) return mf::MF_E_INVALIDSTREAMNUMBER;
    if (sample == nullptr) return mf::E_POINTER;
    base::MutexLock lock(mutex_);
    if (!input_type_) return mf::MF_E_TRANSFORM_TYPE_NOT_SET;
    // A full queue is reported before a missing output type, so a caller with pictures waiting is
    // told to collect them.
    if (!pending_.empty() || draining_) return mf::MF_E_NOTACCEPTING;
    if (!output_type_) return mf::MF_E_TRANSFORM_TYPE_NOT_SET;

    mf::LONGLONG time = 0, duration = 0;
    // A sample without a time gives AV_NOPTS_VALUE, and its picture then goes out with no sample
    // time.
    const int64_t pts = mf::succeeded(sample->GetSampleTime(&time)) ? time : AV_NOPTS_VALUE;
    // A missing or negative duration becomes 0.
    if (mf::failed(sample->GetSampleDuration(&duration)) || duration < 0) duration = 0;

    DWORD count = 0;
    HRESULT hr = sample->GetBufferCount(&count);
    if (mf::failed(hr)) return hr;
    if (count == 1) {
      // The usual case: decode straight out of the one buffer.
      ComPtr<mf::IMFMediaBuffer> buffer;
      hr = sample->GetBufferByIndex(0, buffer.ReleaseAndGetAddressOf());
      if (mf::failed(hr)) return hr;
      mf::BYTE* data = nullptr;
      DWORD length = 0;
      hr = buffer->Lock(&data, nullptr, &length);
      if (mf::failed(hr)) return hr;
      const int rc = av_->decode({data, length}, pts, duration, pending_);
      buffer->Unlock();
      return rc < 0 ? from_av_error(rc) : mf::S_OK;
    }
    // joined_ is reused across calls so its capacity stays; the buffers are joined in index order
    // into one access unit.
    joined_.clear();
    for (DWORD index = 0; index < count; ++index) {
      ComPtr<mf::IMFMediaBuffer> buffer;
      hr = sample->GetBufferByIndex(index, buffer.ReleaseAndGetAddressOf());
      if (mf::failed(hr)) return hr;
      mf::BYTE* data = nullptr;
      DWORD length = 0;
      hr = buffer->Lock(&data, nullptr, &length);
      if (mf::failed(hr)) return hr;
      joined_.insert(joined_.end(), data, data + length);
      buffer->Unlock();
    }
    const int rc = av_->decode(joined_, pts, duration, pending_);
    return rc < 0 ? from_av_error(rc) : mf::S_OK;
  }

  HRESULT ProcessOutput(DWORD /*flags*/, DWORD count, mf::MFT_OUTPUT_DATA_BUFFER* buffers, DWORD* status) override {
    if (buffers == nullptr || status == nullptr) return mf::E_POINTER;
    if (count != 1) return mf::E_INVALIDARG;
    *status = 0;
    mf::MFT_OUTPUT_DATA_BUFFER& out = buffers[0];
    if (out.dwStreamID != 0) return mf::MF_E_INVALIDSTREAMNUMBER;
    out.dwStatus = 0;
    out.pEvents = nullptr;
    // This transform provides its samples; one given by the caller is a misuse.
    if (out.pSample != nullptr) return mf::E_INVALIDARG;

    base::MutexLock lock(mutex_);
    if (!input_type_) return mf::MF_E_TRANSFORM_TYPE_NOT_SET;
    // An empty queue ends any drain and asks for more input.
    if (pending_.empty()) {
      draining_ = false;
      return mf::MF_E_TRANSFORM_NEED_MORE_INPUT;
    }
    const AVFrame& picture = *pending_.front();
    const Size size = even(static_cast<uint32_t>(picture.width), static_cast<uint32_t>(picture.height));
    const OutputFormat format{size, colour_of(picture)};
    // The first picture always announces, since announced_ starts empty; so does any change of
    // even size or colour. The output type is cleared and the picture stays at the front for the
    // next call.
    if (!announced_ || !(*announced_ == format)) {
      announced_ = format;
      size_ = size;
      colour_ = format.colour;
      output_type_ = nullptr;
      out.dwStatus = mf::MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE;
      return mf::MF_E_TRANSFORM_STREAM_CHANGE;
    }
    // After a stream change, no picture goes out until SetOutputType is called again.
    if (!output_type_) return mf::MF_E_TRANSFORM_TYPE_NOT_SET;

    ComPtr<mf::IMFSample> sample;
    HRESULT hr = picture_sample(picture, size, &sample);
    if (mf::failed(hr)) return hr;
    // The picture leaves the queue only once its sample is made, so a failure leaves it for the
    // next call.
    pending_.pop_front();
    // INCOMPLETE tells the caller that more pictures are ready without new input.
    if (!pending_.empty()) out.dwStatus = mf::MFT_OUTPUT_DATA_BUFFER_INCOMPLETE;
    out.pSample = sample.Detach();
    return mf::S_OK;
  }

  // ICodecAPI
  HRESULT IsSupported(const mf::GUID* api) override {
    if (api == nullptr) return mf::E_POINTER;
    // CODECAPI_AVLowLatencyMode is the only setting answered; every other one returns E_NOTIMPL.
    return *api == mf::CODECAPI_AVLowLatencyMode ? mf::S_OK : mf::E_NOTIMPL;
  }
  HRESULT GetValue(const mf::GUID* api, mf::VARIANT* value) override {
    if (api == nullptr || value == nullptr) return mf::E_POINTER;
    if (!(*api == mf::CODECAPI_AVLowLatencyMode)) return mf::E_NOTIMPL;
    value->vt = mf::VT_BOOL;
    value->boolVal = low_latency_.load() ? mf::VARIANT_TRUE : mf::VARIANT_FALSE;
    return mf::S_OK;
  }
  HRESULT SetValue(const mf::GUID* api, mf::VARIANT* value) override {
    if (api == nullptr || value == nullptr) return mf::E_POINTER;
    if (!(*api == mf::CODECAPI_AVLowLatencyMode)) return mf::E_NOTIMPL;
    if (value->vt == mf::VT_BOOL) {
      // Both a VT_BOOL and a VT_UI4 value are accepted, with any nonzero value meaning on.
      low_latency_ = value->boolVal != mf::VARIANT_FALSE;
    } else if (value->vt == mf::VT_UI4) {
      low_latency_ = value->ulVal != 0;
    } else {
      return mf::E_INVALIDARG;
    }
    return mf::S_OK;
  }

 private:
  // The destructor is private, so the object is destroyed only through its reference count.
  ~DecoderTransform() = default;

  mf::GUID input_subtype() const {
    return codec_ == AvCodec::Hevc ? mf::MFVideoFormat_HEVC : mf::MFVideoFormat_H264;
  }

  // Types are copied in and out, so later changes by the caller do not reach the transform's
  // types.
  static ComPtr<mf::IMFMediaType> copy_of(mf::IMFMediaType* type) {
    ComPtr<mf::IMFMediaType> copy = make_media_type();
    type->CopyAllItems(copy.Get());
    return copy;
  }

  void clear_types() REQUIRES(mutex_) {
    input_type_ = nullptr;
    output_type_ = nullptr;
    av_.reset();
    // Clearing announced_ makes the next stream's first picture announce its format again.
    announced_.reset();
    size_ = {};
    colour_ = {};
    rate_.reset();
  }

  // The NV12 type offered for the current picture size and colour.
  ComPtr<mf::IMFMediaType> output_type_for_size() const REQUIRES(mutex_) {
    ComPtr<mf::IMFMediaType> type = make_media_type();
    type->SetGUID(mf::MF_MT_MAJOR_TYPE, mf::MFMediaType_Video);
    type->SetGUID(mf::MF_MT_SUBTYPE, mf::MFVideoFormat_NV12);
    type->SetUINT32(mf::MF_MT_INTERLACE_MODE, mf::MFVideoInterlace_Progressive);
    type->SetUINT32(mf::MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
    mf::MFSetAttributeRatio(type.Get(), mf::MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    if (size_.width != 0) {
      const Size frame = frame_of_picture(codec_, size_);
      mf::MFSetAttributeSize(type.Get(), mf::MF_MT_FRAME_SIZE, frame.width, frame.height);
      type->SetUINT32(mf::MF_MT_DEFAULT_STRIDE, frame.width);
      type->SetUINT32(mf::MF_MT_SAMPLE_SIZE,
                      static_cast<mf::UINT32>(packed_size(d3d11::DXGI_FORMAT_NV12, frame.width, frame.height)));
      // The aperture is the picture within the padded frame: 1920 by 1080 inside an H.264 frame of
      // 1920 by 1088.
      const mf::MFVideoArea aperture{
          {0, 0}, {0, 0}, {static_cast<int32_t>(size_.width), static_cast<int32_t>(size_.height)}};
      type->SetBlob(mf::MF_MT_MINIMUM_DISPLAY_APERTURE, reinterpret_cast<const mf::UINT8*>(&aperture),
                    sizeof aperture);
    }
    if (rate_) mf::MFSetAttributeRatio(type.Get(), mf::MF_MT_FRAME_RATE, rate_->first, rate_->second);
    if (colour_.range != mf::MFNominalRange_Unknown) type->SetUINT32(mf::MF_MT_VIDEO_NOMINAL_RANGE, colour_.range);
    if (colour_.matrix != mf::MFVideoTransferMatrix_Unknown) type->SetUINT32(mf::MF_MT_YUV_MATRIX, colour_.matrix);
    return type;
  }

  // which selects input_type_ or output_type_; the caller gets a copy, not the stored type.
  HRESULT current_type(DWORD stream, mf::IMFMediaType** type, ComPtr<mf::IMFMediaType> DecoderTransform::*which) {
    if (stream != 0) return mf::MF_E_INVALIDSTREAMNUMBER;
    if (type == nullptr) return mf::E_POINTER;
    base::MutexLock lock(mutex_);
    *type = nullptr;
    if (!(this->*which)) return mf::MF_E_TRANSFORM_TYPE_NOT_SET;
    *type = copy_of((this->*which).Get()).Detach();
    return mf::S_OK;
  }

  // Whether the picture can go out as it is, in libavcodec's memory: 8-bit 4:2:0 of the
  // announced size, which needs no padding to make a frame. Others are converted into a
  // decoder surface.
  bool shareable(const AVFrame& picture, Size size) const {
    // HEVC frames always equal the picture size; H.264 frames do only when both sides are
    // multiples of 16. Only positive pitches and equal U and V pitches are allowed.
    return frame_of_picture(codec_, size) == size &&
           (picture.format == AV_PIX_FMT_YUV420P || picture.format == AV_PIX_FMT_YUVJ420P) &&
           static_cast<uint32_t>(picture.width) == size.width && static_cast<uint32_t>(picture.height) == size.height &&
           picture.linesize[0] > 0 && picture.linesize[1] > 0 && picture.linesize[1] == picture.linesize[2];
  }

  // A texture over the decoded picture itself, holding a reference to its buffers until the
  // texture goes: what a hardware decoder hands out, a surface it decoded into.
  HRESULT shared_picture_buffer(const AVFrame& picture, Size size, ComPtr<mf::IMFMediaBuffer>* buffer)
      REQUIRES(mutex_) {
    // The device is taken from the manager once and cached until the manager changes.
    if (!device_) {
      HRESULT hr = manager_device(&device_);
      if (mf::failed(hr)) return hr;
    }
    // Wrapped pictures are counted separately from pool surfaces, each against kMaxSurfaces.
    if (shared_out_->load() >= kMaxSurfaces) return mf::MF_E_SAMPLEALLOCATOR_EMPTY;
    // av_frame_clone takes a new reference to the same decoded buffers, so the data outlives the
    // decoder's own reference.
    AVFrame* held = av_frame_clone(&picture);
    if (held == nullptr) return mf::E_OUTOFMEMORY;
    d3d11::stand_in::PlanarPicture planes;
    planes.y = held->data[0];
    planes.y_pitch = static_cast<uint32_t>(held->linesize[0]);
    planes.u = held->data[1];
    planes.v = held->data[2];
    planes.chroma_pitch = static_cast<uint32_t>(held->linesize[1]);
    planes.width = size.width;
    planes.height = size.height;
    shared_out_->fetch_add(1);
    ComPtr<d3d11::ID3D11Texture2D> texture;
    HRESULT hr = d3d11::stand_in::wrap_decoded_picture(
        device_.Get(), planes,
        [held, out = shared_out_]() mutable {
          av_frame_free(&held);
          out->fetch_sub(1);
        },
        texture.ReleaseAndGetAddressOf());
    if (mf::failed(hr)) return hr;
    const auto length = static_cast<uint32_t>(packed_size(d3d11::DXGI_FORMAT_NV12, size.width, size.height));
    *buffer = make_surface_buffer(std::move(texture), 0, length, nullptr);
    return mf::S_OK;
  }

  // The output sample of one picture.
  HRESULT picture_sample(const AVFrame& picture, Size size, ComPtr<mf::IMFSample>* sample) REQUIRES(mutex_) {
    ComPtr<mf::IMFMediaBuffer> buffer;
    Nv12Planes planes{};
    const Size frame = frame_of_picture(codec_, size);
    if (manager_ && shareable(picture, size)) {
      HRESULT hr = shared_picture_buffer(picture, size, &buffer);
      if (mf::failed(hr)) return hr;
    } else if (manager_) {
      // The pool is replaced when the frame size changes; the old pool lives on while its buffers
      // do.
      if (!pool_ || !(pool_->size() == frame)) {
        ComPtr<d3d11::ID3D11Device> device;
        HRESULT hr = manager_device(&device);
        if (mf::failed(hr)) return hr;
        pool_ = std::make_shared<SurfacePool>(std::move(device), frame);
      }
      d3d11::D3D11_MAPPED_SUBRESOURCE memory{};
      HRESULT hr = pool_->acquire(&buffer, &memory);
      if (mf::failed(hr)) return hr;
      auto* base = static_cast<uint8_t*>(memory.pData);
      // The chroma plane follows frame.height luma rows: at a row pitch of 2048 and a frame height
      // of 1088, it starts 2,228,224 bytes in.
      planes = {base, memory.RowPitch, base + size_t{memory.RowPitch} * frame.height, memory.RowPitch};
      if (!writer_.write(picture, planes)) return mf::MF_E_INVALIDMEDIATYPE;
    } else {
      const size_t length = packed_size(d3d11::DXGI_FORMAT_NV12, frame.width, frame.height);
      buffer = make_memory_buffer(length);
      if (!buffer) return mf::E_OUTOFMEMORY;
      mf::BYTE* base = nullptr;
      HRESULT hr = buffer->Lock(&base, nullptr, nullptr);
      if (mf::failed(hr)) return hr;
      // Tightly packed at pitch frame.width: for a 64 by 48 frame, chroma starts at byte 3072.
      planes = {base, frame.width, base + size_t{frame.width} * frame.height, frame.width};
      const bool written = writer_.write(picture, planes);
      buffer->Unlock();
      if (!written) return mf::MF_E_INVALIDMEDIATYPE;
      buffer->SetCurrentLength(static_cast<DWORD>(length));
    }
    ComPtr<mf::IMFSample> made = make_sample();
    made->AddBuffer(buffer.Get());
    if (picture.pts != AV_NOPTS_VALUE) made->SetSampleTime(picture.pts);
    if (picture.pkt_duration > 0) made->SetSampleDuration(picture.pkt_duration);
    // Key frames are marked as clean points, where decoding can start.
    made->SetUINT32(mf::MFSampleExtension_CleanPoint, picture.key_frame ? 1 : 0);
    *sample = std::move(made);
    return mf::S_OK;
  }

  // The device behind the manager, taken through a handle as the platform's decoders do.
  HRESULT manager_device(ComPtr<d3d11::ID3D11Device>* device) REQUIRES(mutex_) {
    mf::HANDLE handle = nullptr;
    HRESULT hr = manager_->OpenDeviceHandle(&handle);
    if (mf::failed(hr)) return hr;
    hr = manager_->GetVideoService(handle, mf::IID_ID3D11Device,
                                   reinterpret_cast<void**>(device->ReleaseAndGetAddressOf()));
    // The handle is closed whether or not the device was returned.
    manager_->CloseDeviceHandle(handle);
    // Success with a null device is reported as E_POINTER.
    if (mf::succeeded(hr) && !*device) hr = mf::E_POINTER;
    return hr;
  }

  const AvCodec codec_;
  const ComPtr<mf::IMFAttributes> attributes_;
  // Atomic because the ICodecAPI calls read and write it without taking mutex_.
  std::atomic<bool> low_latency_{false};

  base::Mutex mutex_;
  ComPtr<mf::IMFMediaType> input_type_ GUARDED_BY(mutex_);
  ComPtr<mf::IMFMediaType> output_type_ GUARDED_BY(mutex_);
  std::unique_ptr<AvVideoDecoder> av_ GUARDED_BY(mutex_);  // present while an input type is set
  Size size_ GUARDED_BY(mutex_);  // the picture size offered for output
  StreamColour colour_ GUARDED_BY(mutex_);  // and the pictures' colour
  std::optional<std::pair<mf::UINT32, mf::UINT32>> rate_ GUARDED_BY(mutex_);
  std::optional<OutputFormat> announced_ GUARDED_BY(mutex_);  // the format of the last stream change
  std::deque<AvFramePtr> pending_ GUARDED_BY(mutex_);  // decoded pictures not yet handed out
  bool draining_ GUARDED_BY(mutex_) = false;
  ComPtr<mf::IMFDXGIDeviceManager> manager_ GUARDED_BY(mutex_);
  std::shared_ptr<SurfacePool> pool_ GUARDED_BY(mutex_);
  ComPtr<d3d11::ID3D11Device> device_ GUARDED_BY(mutex_);  // the manager's, once asked for
  // Pictures out in libavcodec's memory; each one's texture counts itself down when it goes,
  // which may be after the transform.
  std::shared_ptr<std::atomic<uint32_t>> shared_out_ = std::make_shared<std::atomic<uint32_t>>(0);
  Nv12Writer writer_ GUARDED_BY(mutex_);
  std::vector<uint8_t> joined_ GUARDED_BY(mutex_);  // input of several buffers
};

}  // namespace

mf::HRESULT create_decoder_transform(AvCodec codec, mf::REFIID iid, void** out) {
  if (out == nullptr) return mf::E_POINTER;
  *out = nullptr;
  auto* transform = new DecoderTransform(codec);
  HRESULT hr = static_cast<mf::IMFTransform*>(transform)->QueryInterface(iid, out);
  // Drops the reference held since creation. On success only the one QueryInterface returned
  // remains; on failure the object goes.
  static_cast<mf::IMFTransform*>(transform)->Release();
  return hr;
}

}  // namespace mf_impl
