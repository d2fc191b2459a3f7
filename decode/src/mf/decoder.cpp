/*
 * Wraps a Media Foundation H.264 or HEVC decoder transform so that it writes NV12 pictures into
 * textures of the caller's Direct3D 11 device. Creation follows a fixed order: it checks that the
 * transform is Direct3D 11 aware, requests low latency, hands over a DXGI device manager, sets the
 * input type and then the first NV12 output type, and starts streaming. `decode` copies each
 * access unit into a memory sample timed from the first timestamp, and drains output both before
 * and after submitting it. `drain` re-picks the output type on a stream change and updates
 * `picture_`, which `frame_of` copies into every frame. `flush` clears the transform and starts a
 * new time line.
 */
#include "decode/src/mf/decoder.h"

#include <cstring>
#include <limits>
#include <utility>

#include "decode/src/mf/hresult.h"
#include "platform/mf/video_area.h"

namespace decode {
namespace {

// Only output type indices 0 to 31 are probed.
constexpr int kMaxOutputTypes = 32;
// Each `drain` makes at most 8 `ProcessOutput` calls, and a stream change uses up one of them;
// `decode` drains twice, so it returns at most 16 frames.
constexpr int kDrainPasses = 8;
// 100-nanosecond units per second. At 30 fps, `default_duration` gives 333,333, and at 60 fps it
// gives 166,666.
constexpr int64_t kUnitsPerSecond = 10'000'000;

// Returns the failure of a platform call from the enclosing function.
#define RETURN_IF_FAILED(call)                                      \
  do {                                                              \
    const mf::HRESULT hr_ = (call);                                 \
    if (mf::failed(hr_)) return base::fail(hresult_error(hr_));     \
  } while (false)

// A call that reported success without yielding its object.
#define RETURN_IF_EMPTY(pointer)                                    \
  do {                                                              \
    if (!(pointer)) return base::fail(hresult_error(mf::E_POINTER)); \
  } while (false)

// Asks for low latency through the attribute and the codec property; a decoder that takes
// neither still decodes, only later.
void request_low_latency(mf::IMFTransform* transform, mf::IMFAttributes* attributes) {
  // The attribute is set whatever the codec property later does, so a decoder that reads only one
  // of them still gets the request.
  ignore_hresult(attributes->SetUINT32(mf::CODECAPI_AVLowLatencyMode, 1));
  mf::ComPtr<mf::ICodecAPI> codec_api;
  // A transform without `ICodecAPI` keeps only the attribute.
  if (mf::failed(transform->QueryInterface(codec_api.ReleaseAndGetAddressOf())) || !codec_api) return;
  mf::VARIANT value{};
  mf::VariantInit(&value);
  value.vt = mf::VT_BOOL;
  value.boolVal = mf::VARIANT_TRUE;
  ignore_hresult(codec_api->SetValue(&mf::CODECAPI_AVLowLatencyMode, &value));
  ignore_hresult(mf::VariantClear(&value));
}

base::Result<mf::ComPtr<mf::IMFMediaType>> input_type(bool hevc, uint32_t width, uint32_t height, uint32_t fps) {
  mf::ComPtr<mf::IMFMediaType> type;
  RETURN_IF_FAILED(mf::MFCreateMediaType(type.ReleaseAndGetAddressOf()));
  RETURN_IF_EMPTY(type);
  RETURN_IF_FAILED(type->SetGUID(mf::MF_MT_MAJOR_TYPE, mf::MFMediaType_Video));
  RETURN_IF_FAILED(type->SetGUID(mf::MF_MT_SUBTYPE, hevc ? mf::MFVideoFormat_HEVC : mf::MFVideoFormat_H264));
  // Width goes in the upper 32 bits and height in the lower: 1920 x 1080 becomes (1920 << 32) |
  // 1080. The frame rate below is the ratio fps/1.
  RETURN_IF_FAILED(type->SetUINT64(mf::MF_MT_FRAME_SIZE, (uint64_t{width} << 32) | height));
  RETURN_IF_FAILED(type->SetUINT64(mf::MF_MT_FRAME_RATE, (uint64_t{fps} << 32) | 1));
  RETURN_IF_FAILED(type->SetUINT32(mf::MF_MT_INTERLACE_MODE, mf::MFVideoInterlace_Progressive));
  return type;
}

}  // namespace

namespace {

// The picture in frames of `type`: its display aperture, else its whole frame; 0 by 0 when
// the type names neither.
std::pair<uint32_t, uint32_t> picture_size_of(mf::IMFMediaType* type) {
  mf::MFVideoArea aperture{};
  mf::UINT32 length = 0;
  // The blob is used only when it fills the whole `MFVideoArea` and has a non-zero area; otherwise
  // the frame size is used, which may include padding rows.
  if (mf::succeeded(type->GetBlob(mf::MF_MT_MINIMUM_DISPLAY_APERTURE, reinterpret_cast<mf::UINT8*>(&aperture),
                                  sizeof aperture, &length)) &&
      length == sizeof aperture && aperture.Area.cx > 0 && aperture.Area.cy > 0) {
    return {static_cast<uint32_t>(aperture.Area.cx), static_cast<uint32_t>(aperture.Area.cy)};
  }
  mf::UINT32 width = 0, height = 0;
  if (mf::succeeded(mf::MFGetAttributeSize(type, mf::MF_MT_FRAME_SIZE, &width, &height))) return {width, height};
  return {0, 0};
}

// The colour a type names; each part the type leaves out, or names as unknown, is the usual
// one of a phone's stream. Matrices the processor has no setting for are nearest BT.709.
YuvColour colour_of(mf::IMFMediaType* type) {
  // Starts from `YuvColour`'s defaults. Only a 16-235 range or a BT.601 matrix overrides them; any
  // other value, or a failed read, keeps the default.
  YuvColour colour;
  mf::UINT32 range = mf::MFNominalRange_Unknown;
  if (mf::succeeded(type->GetUINT32(mf::MF_MT_VIDEO_NOMINAL_RANGE, &range)) && range == mf::MFNominalRange_16_235) {
    colour.range = YuvRange::Studio;
  }
  mf::UINT32 matrix = mf::MFVideoTransferMatrix_Unknown;
  if (mf::succeeded(type->GetUINT32(mf::MF_MT_YUV_MATRIX, &matrix)) && matrix == mf::MFVideoTransferMatrix_BT601) {
    colour.matrix = YuvMatrix::Bt601;
  }
  return colour;
}

struct OutputFormat {
  std::pair<uint32_t, uint32_t> size;
  YuvColour colour;
};

// Sets the first NV12 type offered; the picture size and colour it names.
base::Result<OutputFormat> set_nv12_output(mf::IMFTransform* transform) {
  // A failed `GetOutputAvailableType` at any index returns that failure at once, so running out of
  // types before finding NV12 reports the transform's own error.
  for (int index = 0; index < kMaxOutputTypes; ++index) {
    mf::ComPtr<mf::IMFMediaType> type;
    RETURN_IF_FAILED(transform->GetOutputAvailableType(0, static_cast<mf::DWORD>(index), type.ReleaseAndGetAddressOf()));
    RETURN_IF_EMPTY(type);
    mf::GUID subtype{};
    if (mf::succeeded(type->GetGUID(mf::MF_MT_SUBTYPE, &subtype)) && subtype == mf::MFVideoFormat_NV12) {
      // The size and colour are read from the same type that was just set.
      RETURN_IF_FAILED(transform->SetOutputType(0, type.Get(), 0));
      return OutputFormat{picture_size_of(type.Get()), colour_of(type.Get())};
    }
  }
  // Reached only when all 32 indices yielded types and none was NV12.
  return base::fail(hresult_error(mf::MF_E_INVALIDMEDIATYPE));
}

}  // namespace

// Sets the output type like creation and stream changes do, but discards the format it names.
base::Result<void> select_nv12_output(mf::IMFTransform* transform) {
  TRY(set_nv12_output(transform));
  return {};
}

base::Result<std::unique_ptr<Decoder>> Decoder::create(d3d11::ID3D11Device* device, bool hevc, uint32_t width,
                                                       uint32_t height, uint32_t fps) {
  mf::ComPtr<mf::IMFTransform> transform;
  RETURN_IF_FAILED(mf::CoCreateInstance(hevc ? mf::CLSID_MSH265DecoderMFT : mf::CLSID_MSH264DecoderMFT, nullptr,
                                        mf::CLSCTX_INPROC_SERVER, mf::IID_IMFTransform,
                                        reinterpret_cast<void**>(transform.ReleaseAndGetAddressOf())));
  RETURN_IF_EMPTY(transform);
  return create_with_transform(std::move(transform), device, hevc, width, height, fps);
}

// An `fps` of 0 would divide by zero in `default_duration`. Width and height are not checked here.
base::Result<std::unique_ptr<Decoder>> Decoder::create_with_transform(mf::ComPtr<mf::IMFTransform> transform,
                                                                      d3d11::ID3D11Device* device, bool hevc,
                                                                      uint32_t width, uint32_t height, uint32_t fps) {
  // Every sample duration divides by the rate; the phone link admits only 30 and 60.
  if (fps == 0 || !transform || device == nullptr) return base::fail(hresult_error(mf::E_INVALIDARG));

  // A decoder that cannot work in Direct3D 11 textures is of no use here, whatever kept it
  // from saying so.
  mf::ComPtr<mf::IMFAttributes> attributes;
  mf::UINT32 d3d11_aware = 0;
  // Any failure to read the attributes or the flag counts as not aware and gives `E_NOTIMPL`.
  if (mf::failed(transform->GetAttributes(attributes.ReleaseAndGetAddressOf())) || !attributes ||
      mf::failed(attributes->GetUINT32(mf::MF_SA_D3D11_AWARE, &d3d11_aware)) || d3d11_aware == 0) {
    return base::fail(hresult_error(mf::E_NOTIMPL));
  }
  request_low_latency(transform.Get(), attributes.Get());

  mf::UINT32 reset_token = 0;
  mf::ComPtr<mf::IMFDXGIDeviceManager> device_manager;
  // The token from creation is required by `ResetDevice` to bind `device` to the manager.
  RETURN_IF_FAILED(mf::MFCreateDXGIDeviceManager(&reset_token, device_manager.ReleaseAndGetAddressOf()));
  RETURN_IF_EMPTY(device_manager);
  RETURN_IF_FAILED(device_manager->ResetDevice(device, reset_token));

  // From here the decoder allocates its output samples itself, in textures of `device`.
  RETURN_IF_FAILED(transform->ProcessMessage(
      mf::MFT_MESSAGE_SET_D3D_MANAGER,
      reinterpret_cast<mf::ULONG_PTR>(static_cast<mf::IUnknown*>(device_manager.Get()))));

  // The input type goes first, because the output types the transform offers depend on it.
  mf::ComPtr<mf::IMFMediaType> type = TRY(input_type(hevc, width, height, fps));
  RETURN_IF_FAILED(transform->SetInputType(0, type.Get(), 0));
  const OutputFormat output = TRY(set_nv12_output(transform.Get()));

  // Both messages precede the first `ProcessInput`; `flush` repeats only the start of stream.
  RETURN_IF_FAILED(transform->ProcessMessage(mf::MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0));
  RETURN_IF_FAILED(transform->ProcessMessage(mf::MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0));
  // The constructor is private, so `std::make_unique` cannot reach it.
  return std::unique_ptr<Decoder>(new Decoder(std::move(transform), std::move(device_manager), fps,
                                              PictureFormat{output.size.first, output.size.second, output.colour}));
}

Decoder::Decoder(mf::ComPtr<mf::IMFTransform> transform, mf::ComPtr<mf::IMFDXGIDeviceManager> device_manager,
                 uint32_t fps, PictureFormat picture)
    : transform_(std::move(transform)), device_manager_(std::move(device_manager)), fps_(fps), picture_(picture) {}

// The explicit resets release the transform before the device manager; member destruction alone
// would release them in the reverse order.
Decoder::~Decoder() {
  // The stream ends with the decoder; there is no one left to tell about a failure.
  ignore_hresult(transform_->ProcessMessage(mf::MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0));
  ignore_hresult(transform_->ProcessMessage(mf::MFT_MESSAGE_NOTIFY_END_STREAMING, 0));
  transform_ = nullptr;
  device_manager_ = nullptr;
}

// Integer division: 10,000,000 / 30 = 333,333, with the remainder dropped.
int64_t Decoder::default_duration() const { return kUnitsPerSecond / fps_; }

base::Result<std::vector<DecodedFrame>> Decoder::decode(std::span<const uint8_t> data, uint64_t timestamp_us,
                                                        bool keyframe) {
  std::vector<DecodedFrame> frames;
  // Collects pictures finished since the last call before new input goes in; a failure here
  // returns before anything is submitted.
  TRY(drain(frames));

  // The buffer length is a `DWORD`, so larger spans are refused rather than truncated.
  if (data.size() > std::numeric_limits<mf::DWORD>::max()) return base::fail(hresult_error(mf::E_INVALIDARG));
  const auto length = static_cast<mf::DWORD>(data.size());
  mf::ComPtr<mf::IMFMediaBuffer> buffer;
  RETURN_IF_FAILED(mf::MFCreateMemoryBuffer(length, buffer.ReleaseAndGetAddressOf()));
  RETURN_IF_EMPTY(buffer);
  mf::BYTE* bytes = nullptr;
  RETURN_IF_FAILED(buffer->Lock(&bytes, nullptr, nullptr));
  // Empty data skips the copy and is still submitted as a sample of length 0.
  if (length > 0) std::memcpy(bytes, data.data(), length);
  RETURN_IF_FAILED(buffer->Unlock());
  RETURN_IF_FAILED(buffer->SetCurrentLength(length));

  mf::ComPtr<mf::IMFSample> sample;
  RETURN_IF_FAILED(mf::MFCreateSample(sample.ReleaseAndGetAddressOf()));
  RETURN_IF_EMPTY(sample);
  RETURN_IF_FAILED(sample->AddBuffer(buffer.Get()));

  // Microseconds since the first frame of the time line, in 100-nanosecond units.
  if (!first_timestamp_) first_timestamp_ = timestamp_us;
  // Rejects times before the start and differences whose tenfold would overflow `int64_t`.
  // Example: a first timestamp of 5,000,000 us and a current one of 5,033,333 us give a sample
  // time of 33,333 * 10 = 333,330.
  if (timestamp_us < *first_timestamp_ ||
      timestamp_us - *first_timestamp_ > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 10) {
    return base::fail(hresult_error(mf::E_INVALIDARG));
  }
  RETURN_IF_FAILED(sample->SetSampleTime(static_cast<int64_t>((timestamp_us - *first_timestamp_) * 10)));
  // The duration comes from the rate, not from the gap between timestamps.
  RETURN_IF_FAILED(sample->SetSampleDuration(default_duration()));
  RETURN_IF_FAILED(sample->SetUINT32(mf::MFSampleExtension_CleanPoint, keyframe ? 1 : 0));

  // On failure only the error is returned, and frames from the first drain are released with
  // `frames`.
  RETURN_IF_FAILED(transform_->ProcessInput(0, sample.Get(), 0));
  TRY(drain(frames));
  return frames;
}

base::Result<void> Decoder::flush() {
  RETURN_IF_FAILED(transform_->ProcessMessage(mf::MFT_MESSAGE_COMMAND_FLUSH, 0));
  // The next `decode` sets a new first timestamp, so its sample time is 0. `picture_` is kept.
  first_timestamp_.reset();
  RETURN_IF_FAILED(transform_->ProcessMessage(mf::MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0));
  return {};
}

base::Result<void> Decoder::drain(std::vector<DecodedFrame>& frames) {
  // Frames are appended to `frames` only after every pass succeeds, so a failed drain leaves the
  // caller's vector as it was.
  std::vector<DecodedFrame> collected;
  for (int pass = 0; pass < kDrainPasses; ++pass) {
    // `pSample` starts null because the decoder allocates its own samples once the device manager
    // is set.
    mf::MFT_OUTPUT_DATA_BUFFER output{};
    mf::DWORD status = 0;
    const mf::HRESULT hr = transform_->ProcessOutput(0, 1, &output, &status);
    // Whatever the answer, the sample and events handed over are ours to release.
    mf::ComPtr<mf::IMFSample> sample;
    // `Attach` takes ownership without an extra reference, so whatever the transform handed over
    // is released on every path, failures included.
    sample.Attach(output.pSample);
    mf::ComPtr<mf::IMFCollection> events;
    events.Attach(output.pEvents);

    if (hr == mf::MF_E_TRANSFORM_NEED_MORE_INPUT) break;
    // The new output type is set and `picture_` updated, so frames from later passes carry the new
    // size and colour.
    if (hr == mf::MF_E_TRANSFORM_STREAM_CHANGE) {
      const OutputFormat output = TRY(set_nv12_output(transform_.Get()));
      picture_ = PictureFormat{output.size.first, output.size.second, output.colour};
      continue;
    }
    RETURN_IF_FAILED(hr);
    // A success without a sample just moves on to the next pass.
    if (!sample) continue;
    collected.push_back(TRY(frame_of(std::move(sample))));
  }
  for (DecodedFrame& frame : collected) frames.push_back(std::move(frame));
  return {};
}

// Reads the texture and subresource from the sample's first buffer through `IMFDXGIBuffer`. A
// missing sample time fails the frame, while a missing duration falls back to the rate.
base::Result<DecodedFrame> Decoder::frame_of(mf::ComPtr<mf::IMFSample> sample) const {
  mf::ComPtr<mf::IMFMediaBuffer> buffer;
  RETURN_IF_FAILED(sample->GetBufferByIndex(0, buffer.ReleaseAndGetAddressOf()));
  RETURN_IF_EMPTY(buffer);
  mf::ComPtr<mf::IMFDXGIBuffer> surface;
  RETURN_IF_FAILED(buffer->QueryInterface(surface.ReleaseAndGetAddressOf()));
  RETURN_IF_EMPTY(surface);
  DecodedFrame frame;
  RETURN_IF_FAILED(
      surface->GetResource(mf::IID_ID3D11Texture2D, reinterpret_cast<void**>(frame.texture.ReleaseAndGetAddressOf())));
  RETURN_IF_EMPTY(frame.texture);
  RETURN_IF_FAILED(surface->GetSubresourceIndex(&frame.subresource));
  RETURN_IF_FAILED(sample->GetSampleTime(&frame.time));
  if (mf::failed(sample->GetSampleDuration(&frame.duration))) frame.duration = default_duration();
  frame.width = picture_.width;
  frame.height = picture_.height;
  frame.colour = picture_.colour;
  // Moved last, after all reads through `sample`. The frame now keeps the surface busy until it is
  // dropped.
  frame.sample = std::move(sample);
  return frame;
}

}  // namespace decode
