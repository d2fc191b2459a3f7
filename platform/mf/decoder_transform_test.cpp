// The libavcodec-backed decoder transforms, driven through the platform's interfaces the way
// a Media Foundation client drives them.
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "platform/mf/mf.h"
#include "platform/mf/stand_in.h"
#include "platform/mf/test_stream.h"

namespace mf {
namespace {

using mf_testing::StreamCodec;

// Tests both libavcodec-backed decoder transforms, each obtained through CoCreateInstance, as a
// Media Foundation client would use them: reading attributes and ICodecAPI, negotiating types by
// index, the stream-change handshake on the first picture and on size or colour changes, flush and
// drain, NV12 output in memory or on D3D11 decoder textures, running out of surfaces, and garbage
// input. The fixture creates the transform in SetUp. Helpers build media types and one-picture
// input samples, encode solid-colour test streams, and pull output through `collect`, which picks
// the output type again after every stream change. The device tests hand over the device manager
// before they set any type.
ComPtr<IMFMediaType> video_type(const GUID& subtype, UINT32 width, UINT32 height) {
  ComPtr<IMFMediaType> type;
  MFCreateMediaType(type.ReleaseAndGetAddressOf());
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, subtype);
  // A zero width leaves MF_MT_FRAME_SIZE off entirely, so a caller can set a partly zero size
  // itself, as the refusal test does with 0x48.
  if (width != 0) MFSetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, width, height);
  // Every type gets 30/1, which the offered output type is expected to carry over.
  MFSetAttributeRatio(type.Get(), MF_MT_FRAME_RATE, 30, 1);
  return type;
}

ComPtr<IMFSample> input_sample(const mf_testing::EncodedPicture& picture, LONGLONG time) {
  ComPtr<IMFMediaBuffer> buffer;
  MFCreateMemoryBuffer(static_cast<DWORD>(picture.data.size()), buffer.ReleaseAndGetAddressOf());
  BYTE* data = nullptr;
  buffer->Lock(&data, nullptr, nullptr);
  std::memcpy(data, picture.data.data(), picture.data.size());
  buffer->Unlock();
  // A new memory buffer starts with a current length of zero, so the length must be set or the
  // sample would appear empty.
  buffer->SetCurrentLength(static_cast<DWORD>(picture.data.size()));
  ComPtr<IMFSample> sample;
  MFCreateSample(sample.ReleaseAndGetAddressOf());
  sample->AddBuffer(buffer.Get());
  sample->SetSampleTime(time);
  // 333,333 units of 100 ns is one frame at 30 fps; the first-picture test expects this duration
  // to come back on the decoded sample.
  sample->SetSampleDuration(333'333);
  return sample;
}

// Holds one ProcessOutput call's result: its HRESULT, the buffer's dwStatus flags, and the sample
// the transform allocated, if any.
struct Output {
  HRESULT hr = S_OK;
  DWORD status = 0;
  ComPtr<IMFSample> sample;
};

// Parameterised over StreamCodec, so every test runs once against the H.264 transform and once
// against the HEVC transform.
class TransformTest : public ::testing::TestWithParam<StreamCodec> {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // The CLSID picks which of the two transforms CoCreateInstance returns; the codec under test
    // follows from the test parameter.
    const CLSID& clsid = hevc() ? CLSID_MSH265DecoderMFT : CLSID_MSH264DecoderMFT;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                               reinterpret_cast<void**>(transform_.ReleaseAndGetAddressOf())),
              S_OK);
  }
  void TearDown() override {
    // The transform is released before CoUninitialize, so the COM object goes away while COM is
    // still initialised on this thread.
    transform_ = nullptr;
    CoUninitialize();
  }

  bool hevc() const { return GetParam() == StreamCodec::Hevc; }
  GUID subtype() const { return hevc() ? MFVideoFormat_HEVC : MFVideoFormat_H264; }

  std::vector<mf_testing::EncodedPicture> encode(int width, int height, const std::vector<mf_testing::Yuv>& colours,
                                                 int b_frames = 0) {
    auto stream = mf_testing::encode_solid_pictures(
        {.codec = GetParam(), .width = width, .height = height, .b_frames = b_frames}, colours);
    // On an encoder error the failure is recorded and an empty vector is returned, so the test
    // goes on without aborting.
    EXPECT_TRUE(stream) << stream.error().text();
    return stream ? std::move(*stream) : std::vector<mf_testing::EncodedPicture>{};
  }

  void set_types(UINT32 width, UINT32 height) {
    ASSERT_EQ(transform_->SetInputType(0, video_type(subtype(), width, height).Get(), 0), S_OK);
    // The output type can only be chosen once an input type is set.
    select_output();
  }

  // Takes the only offered output type, index 0, and sets it unchanged. Each stream-change
  // recovery uses this.
  void select_output() {
    ComPtr<IMFMediaType> offered;
    ASSERT_EQ(transform_->GetOutputAvailableType(0, 0, offered.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(transform_->SetOutputType(0, offered.Get(), 0), S_OK);
  }

  void use_device() {
    device_manager();
    // The manager travels in the message's ULONG_PTR parameter as an IUnknown pointer.
    ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER,
                                         reinterpret_cast<ULONG_PTR>(static_cast<IUnknown*>(manager_.Get()))),
              S_OK);
  }

  void device_manager() {
    UINT32 token = 0;
    ASSERT_EQ(MFCreateDXGIDeviceManager(&token, manager_.ReleaseAndGetAddressOf()), S_OK);
    // Asks for a hardware device and does not check the HRESULT; the ASSERT_TRUE on the device
    // catches the failure instead.
    d3d11::D3D11CreateDevice(nullptr, d3d11::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                             d3d11::D3D11_SDK_VERSION, device_.ReleaseAndGetAddressOf(), nullptr, nullptr);
    ASSERT_TRUE(device_);
    ASSERT_EQ(manager_->ResetDevice(device_.Get(), token), S_OK);
  }

  // The buffer's pSample is left null, so the transform must allocate the sample itself.
  Output output() {
    Output out;
    MFT_OUTPUT_DATA_BUFFER buffer{};
    DWORD process_status = 0;
    out.hr = transform_->ProcessOutput(0, 1, &buffer, &process_status);
    // Attach takes over the reference the transform placed in pSample without adding another.
    out.sample.Attach(buffer.pSample);
    out.status = buffer.dwStatus;
    return out;
  }

  // Every sample ready now, choosing the output type again after each stream change.
  std::vector<ComPtr<IMFSample>> collect() {
    std::vector<ComPtr<IMFSample>> samples;
    // The guard caps the loop at 100 calls, so a transform that never answers NEED_MORE_INPUT
    // fails the test instead of hanging it.
    for (int guard = 0; guard < 100; ++guard) {
      Output out = output();
      if (out.hr == MF_E_TRANSFORM_NEED_MORE_INPUT) break;
      // A stream change hands out no sample; the loop picks the output type again and asks once
      // more.
      if (out.hr == MF_E_TRANSFORM_STREAM_CHANGE) {
        select_output();
        continue;
      }
      EXPECT_EQ(out.hr, S_OK);
      if (out.sample) samples.push_back(out.sample);
    }
    return samples;
  }

  ComPtr<IMFTransform> transform_;
  ComPtr<IMFDXGIDeviceManager> manager_;
  ComPtr<d3d11::ID3D11Device> device_;
};

// Y, U, V triples that serve as the solid picture colours; the decoded pixels are checked against
// them within 3.
const std::vector<mf_testing::Yuv> kColours = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {210, 16, 146}};

TEST_P(TransformTest, AnswersAsADirect3D11AwareLowLatencyDecoder) {
  ComPtr<IMFAttributes> attributes;
  ASSERT_EQ(transform_->GetAttributes(attributes.ReleaseAndGetAddressOf()), S_OK);
  UINT32 aware = 0;
  EXPECT_EQ(attributes->GetUINT32(MF_SA_D3D11_AWARE, &aware), S_OK);
  EXPECT_EQ(aware, 1u);
  ComPtr<ICodecAPI> codec_api;
  ASSERT_EQ(transform_->QueryInterface(codec_api.ReleaseAndGetAddressOf()), S_OK);
  VARIANT value{};
  VariantInit(&value);
  value.vt = VT_BOOL;
  value.boolVal = VARIANT_TRUE;
  // Low-latency mode is only recorded, so GetValue is expected to return the same VT_BOOL true.
  EXPECT_EQ(codec_api->SetValue(&CODECAPI_AVLowLatencyMode, &value), S_OK);
  VariantClear(&value);
  EXPECT_EQ(codec_api->GetValue(&CODECAPI_AVLowLatencyMode, &value), S_OK);
  EXPECT_EQ(value.vt, VT_BOOL);
  EXPECT_EQ(value.boolVal, VARIANT_TRUE);
  // A GUID that is no codec property is refused with E_NOTIMPL.
  EXPECT_EQ(codec_api->SetValue(&MF_MT_SUBTYPE, &value), E_NOTIMPL);
}

TEST_P(TransformTest, OffersTypesByIndex) {
  ComPtr<IMFMediaType> type;
  ASSERT_EQ(transform_->GetInputAvailableType(0, 0, type.ReleaseAndGetAddressOf()), S_OK);
  GUID guid{};
  type->GetGUID(MF_MT_SUBTYPE, &guid);
  EXPECT_EQ(guid, subtype());
  EXPECT_EQ(transform_->GetInputAvailableType(0, 1, type.ReleaseAndGetAddressOf()), MF_E_NO_MORE_TYPES);
  // No output type is offered before an input type is set.
  EXPECT_EQ(transform_->GetOutputAvailableType(0, 0, type.ReleaseAndGetAddressOf()), MF_E_TRANSFORM_TYPE_NOT_SET);

  // Odd dimensions: 1279x719 is expected to come back rounded up to even, 1280x720, in the NV12
  // type.
  ASSERT_EQ(transform_->SetInputType(0, video_type(subtype(), 1279, 719).Get(), 0), S_OK);
  ASSERT_EQ(transform_->GetOutputAvailableType(0, 0, type.ReleaseAndGetAddressOf()), S_OK);
  type->GetGUID(MF_MT_SUBTYPE, &guid);
  EXPECT_EQ(guid, MFVideoFormat_NV12);
  UINT32 width = 0, height = 0;
  EXPECT_EQ(MFGetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, &width, &height), S_OK);
  EXPECT_EQ(width, 1280u) << "NV12 sizes are even";
  EXPECT_EQ(height, 720u);
  UINT32 numerator = 0, denominator = 0;
  EXPECT_EQ(MFGetAttributeRatio(type.Get(), MF_MT_FRAME_RATE, &numerator, &denominator), S_OK);
  EXPECT_EQ(numerator, 30u);
  EXPECT_EQ(denominator, 1u);
  EXPECT_EQ(transform_->GetOutputAvailableType(0, 1, type.ReleaseAndGetAddressOf()), MF_E_NO_MORE_TYPES);
  // Stream 1 does not exist, so any stream number other than 0 is refused.
  EXPECT_EQ(transform_->GetOutputAvailableType(1, 0, type.ReleaseAndGetAddressOf()), MF_E_INVALIDSTREAMNUMBER);
}

TEST_P(TransformTest, RefusesTypesItCannotTake) {
  const GUID other = hevc() ? MFVideoFormat_H264 : MFVideoFormat_HEVC;
  EXPECT_EQ(transform_->SetInputType(0, video_type(other, 64, 48).Get(), 0), MF_E_INVALIDMEDIATYPE);
  EXPECT_EQ(transform_->SetInputType(0, video_type(MFVideoFormat_NV12, 64, 48).Get(), 0), MF_E_INVALIDMEDIATYPE);
  ComPtr<IMFMediaType> empty = video_type(subtype(), 0, 0);
  MFSetAttributeSize(empty.Get(), MF_MT_FRAME_SIZE, 0, 48);
  EXPECT_EQ(transform_->SetInputType(0, empty.Get(), 0), MF_E_INVALIDMEDIATYPE);
  EXPECT_EQ(transform_->SetInputType(0, video_type(subtype(), 64, 100'000).Get(), 0), MF_E_INVALIDMEDIATYPE);
  // An output type cannot be set before an input type.
  EXPECT_EQ(transform_->SetOutputType(0, video_type(MFVideoFormat_NV12, 64, 48).Get(), 0), MF_E_TRANSFORM_TYPE_NOT_SET);

  // A test-only call checks without setting.
  EXPECT_EQ(transform_->SetInputType(0, video_type(subtype(), 64, 48).Get(), MFT_SET_TYPE_TEST_ONLY), S_OK);
  ComPtr<IMFMediaType> current;
  // The test-only call left the input type unset.
  EXPECT_EQ(transform_->GetInputCurrentType(0, current.ReleaseAndGetAddressOf()), MF_E_TRANSFORM_TYPE_NOT_SET);

  ASSERT_EQ(transform_->SetInputType(0, video_type(subtype(), 64, 48).Get(), 0), S_OK);
  EXPECT_EQ(transform_->SetOutputType(0, video_type(MFVideoFormat_RGB32, 64, 48).Get(), 0), MF_E_INVALIDMEDIATYPE);
  // An output size that differs from the input's is refused, even in NV12.
  EXPECT_EQ(transform_->SetOutputType(0, video_type(MFVideoFormat_NV12, 128, 96).Get(), 0), MF_E_INVALIDMEDIATYPE);
  EXPECT_EQ(transform_->SetOutputType(0, video_type(MFVideoFormat_NV12, 64, 48).Get(), 0), S_OK);
}

TEST_P(TransformTest, AnnouncesTheFirstPictureAsAStreamChange) {
  const auto stream = encode(64, 48, {kColours[0], kColours[1]});
  MFT_OUTPUT_DATA_BUFFER buffer{};
  DWORD status = 0;
  // Before any type is set, both input and output answer MF_E_TRANSFORM_TYPE_NOT_SET.
  EXPECT_EQ(transform_->ProcessInput(0, input_sample(stream[0], 0).Get(), 0), MF_E_TRANSFORM_TYPE_NOT_SET);
  EXPECT_EQ(transform_->ProcessOutput(0, 1, &buffer, &status), MF_E_TRANSFORM_TYPE_NOT_SET);
  set_types(64, 48);
  // Types are set but nothing has been fed yet, so there is nothing to hand out.
  EXPECT_EQ(output().hr, MF_E_TRANSFORM_NEED_MORE_INPUT);
  ASSERT_EQ(transform_->ProcessInput(0, input_sample(stream[0], 1000).Get(), 0), S_OK);

  Output change = output();
  EXPECT_EQ(change.hr, MF_E_TRANSFORM_STREAM_CHANGE);
  // The stream change is flagged in dwStatus too and comes with no sample.
  EXPECT_EQ(change.status, MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE);
  EXPECT_FALSE(change.sample);
  EXPECT_EQ(output().hr, MF_E_TRANSFORM_TYPE_NOT_SET) << "the output type is unset until chosen again";
  EXPECT_EQ(transform_->ProcessInput(0, input_sample(stream[1], 2000).Get(), 0), MF_E_NOTACCEPTING)
      << "a picture waits to be collected";
  DWORD input_status = 0;
  EXPECT_EQ(transform_->GetInputStatus(0, &input_status), S_OK);
  // A status of 0 means the transform will not take input now; it matches the MF_E_NOTACCEPTING
  // above.
  EXPECT_EQ(input_status, 0u);

  select_output();
  Output picture = output();
  ASSERT_EQ(picture.hr, S_OK);
  ASSERT_TRUE(picture.sample);
  LONGLONG value = 0;
  EXPECT_EQ(picture.sample->GetSampleTime(&value), S_OK);
  // The input sample's time and duration pass through to the decoded picture.
  EXPECT_EQ(value, 1000);
  EXPECT_EQ(picture.sample->GetSampleDuration(&value), S_OK);
  EXPECT_EQ(value, 333'333);
  UINT32 clean_point = 0;
  EXPECT_EQ(picture.sample->GetUINT32(MFSampleExtension_CleanPoint, &clean_point), S_OK);
  EXPECT_EQ(clean_point, 1u);
  EXPECT_EQ(output().hr, MF_E_TRANSFORM_NEED_MORE_INPUT);

  // Same size again: no further stream change.
  ASSERT_EQ(transform_->ProcessInput(0, input_sample(stream[1], 2000).Get(), 0), S_OK);
  Output next = output();
  EXPECT_EQ(next.hr, S_OK);
  ASSERT_TRUE(next.sample);
  EXPECT_EQ(next.sample->GetUINT32(MFSampleExtension_CleanPoint, &clean_point), S_OK);
  EXPECT_EQ(clean_point, 0u);
}

TEST_P(TransformTest, AnnouncesASizeChange) {
  const auto small = encode(64, 48, {kColours[0]});
  const auto large = encode(128, 96, {kColours[1]});
  set_types(64, 48);
  ASSERT_EQ(transform_->ProcessInput(0, input_sample(small[0], 0).Get(), 0), S_OK);
  EXPECT_EQ(collect().size(), 1u);
  ASSERT_EQ(transform_->ProcessInput(0, input_sample(large[0], 1).Get(), 0), S_OK);
  // A larger picture size sets off a stream change, after which the offered type carries the new
  // size.
  EXPECT_EQ(output().hr, MF_E_TRANSFORM_STREAM_CHANGE);
  ComPtr<IMFMediaType> offered;
  ASSERT_EQ(transform_->GetOutputAvailableType(0, 0, offered.ReleaseAndGetAddressOf()), S_OK);
  UINT32 width = 0, height = 0;
  MFGetAttributeSize(offered.Get(), MF_MT_FRAME_SIZE, &width, &height);
  EXPECT_EQ(width, 128u);
  EXPECT_EQ(height, 96u);
}

// The output type tells the pictures' colour as the stream's parameter sets name it, and
// leaves out what they do not; a change of colour is a stream change like a change of size.
TEST_P(TransformTest, OutputTypeCarriesTheColourTheStreamNames) {
  // A nullopt expectation means the attribute must be absent from the offered type.
  struct Case {
    const char* what;
    AVColorRange range;
    AVColorSpace matrix;
    std::optional<UINT32> nominal_range;
    std::optional<UINT32> yuv_matrix;
  };
  const Case cases[] = {
      {"nothing said", AVCOL_RANGE_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED, std::nullopt, std::nullopt},
      {"full-range BT.709", AVCOL_RANGE_JPEG, AVCOL_SPC_BT709, MFNominalRange_0_255, MFVideoTransferMatrix_BT709},
      {"studio-range BT.601", AVCOL_RANGE_MPEG, AVCOL_SPC_SMPTE170M, MFNominalRange_16_235,
       MFVideoTransferMatrix_BT601},
  };
  set_types(64, 48);
  LONGLONG time = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // libx265 always writes the video signal type, studio range unless told otherwise.
    if (hevc() && c.range == AVCOL_RANGE_UNSPECIFIED) continue;
    auto stream = mf_testing::encode_solid_pictures(
        {.codec = GetParam(), .width = 64, .height = 48, .range = c.range, .matrix = c.matrix}, {kColours[0]});
    ASSERT_TRUE(stream) << stream.error().text();
    // Every case feeds a fresh stream's first picture with its own time. For the first case this
    // is the very first picture; after that the colour change itself must cause the stream change.
    ASSERT_EQ(transform_->ProcessInput(0, input_sample((*stream)[0], time++).Get(), 0), S_OK);
    EXPECT_EQ(output().hr, MF_E_TRANSFORM_STREAM_CHANGE);
    ComPtr<IMFMediaType> offered;
    ASSERT_EQ(transform_->GetOutputAvailableType(0, 0, offered.ReleaseAndGetAddressOf()), S_OK);
    UINT32 value = 0;
    const HRESULT range = offered->GetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, &value);
    // A failed GetUINT32 means the attribute is absent, which becomes nullopt for the comparison.
    EXPECT_EQ(succeeded(range) ? std::optional<UINT32>(value) : std::nullopt, c.nominal_range);
    const HRESULT matrix = offered->GetUINT32(MF_MT_YUV_MATRIX, &value);
    EXPECT_EQ(succeeded(matrix) ? std::optional<UINT32>(value) : std::nullopt, c.yuv_matrix);
    ASSERT_EQ(transform_->SetOutputType(0, offered.Get(), 0), S_OK);
    // After the type is chosen again, exactly one picture comes out for each case.
    EXPECT_EQ(collect().size(), 1u);
  }
}

TEST_P(TransformTest, FlushDropsWaitingPictures) {
  const auto stream = encode(64, 48, {kColours[0], kColours[1]});
  set_types(64, 48);
  ASSERT_EQ(transform_->ProcessInput(0, input_sample(stream[0], 0).Get(), 0), S_OK);
  // A flush right after input: the pending picture is dropped, so no output is expected.
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0), S_OK);
  EXPECT_EQ(output().hr, MF_E_TRANSFORM_NEED_MORE_INPUT);
  // After the flush the transform takes input again and decodes normally.
  ASSERT_EQ(transform_->ProcessInput(0, input_sample(stream[0], 5).Get(), 0), S_OK);
  EXPECT_EQ(collect().size(), 1u);
}

TEST_P(TransformTest, DrainHandsOutPicturesHeldForReordering) {
  const std::vector<mf_testing::Yuv> colours(8, kColours[2]);
  // Eight pictures with 2 B-frames, so the decoder may hold pictures back for reordering until the
  // drain.
  const auto stream = encode(64, 48, colours, 2);
  ASSERT_EQ(stream.size(), colours.size());
  set_types(64, 48);
  size_t before_drain = 0;
  for (size_t i = 0; i < stream.size(); ++i) {
    ASSERT_EQ(transform_->ProcessInput(0, input_sample(stream[i], static_cast<LONGLONG>(i)).Get(), 0), S_OK);
    before_drain += collect().size();
  }
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0), S_OK);
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
  const size_t drained = collect().size();
  // Every fed picture must come out exactly once, either before the drain or from it.
  EXPECT_EQ(before_drain + drained, stream.size());
  if (hevc()) {
    EXPECT_GT(drained, 0u) << "the HEVC decoder holds pictures for reordering";
  }
  // After the drain the transform takes a new stream.
  ASSERT_EQ(transform_->ProcessInput(0, input_sample(stream[0], 100).Get(), 0), S_OK);
  size_t again = collect().size();
  // A second drain after a new input; one picture is expected from the collect and drain together.
  ASSERT_EQ(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
  again += collect().size();
  EXPECT_EQ(again, 1u);
}

TEST_P(TransformTest, WithoutADeviceWritesNv12IntoMemory) {
  const auto stream = encode(64, 48, {kColours[3]});
  set_types(64, 48);
  ASSERT_EQ(transform_->ProcessInput(0, input_sample(stream[0], 0).Get(), 0), S_OK);
  auto samples = collect();
  ASSERT_EQ(samples.size(), 1u);
  ComPtr<IMFMediaBuffer> buffer;
  ASSERT_EQ(samples[0]->GetBufferByIndex(0, buffer.ReleaseAndGetAddressOf()), S_OK);
  ComPtr<IMFDXGIBuffer> surface;
  // Without a device manager the buffer is plain memory and has no IMFDXGIBuffer.
  EXPECT_EQ(buffer->QueryInterface(surface.ReleaseAndGetAddressOf()), E_NOINTERFACE);
  BYTE* data = nullptr;
  DWORD length = 0;
  ASSERT_EQ(buffer->Lock(&data, nullptr, &length), S_OK);
  // NV12 at 64x48: 64*48 = 3072 luma bytes plus 64*24 = 1536 interleaved chroma bytes, 64*72 =
  // 4608 in all.
  ASSERT_EQ(length, 64u * 72u);
  // Luma is read at row 24, column 32. Chroma starts at offset 64*48; at chroma row 12 (half of
  // 24), byte 32 is U and byte 33 is V.
  EXPECT_NEAR(data[64 * 24 + 32], kColours[3].y, 3);
  EXPECT_NEAR(data[64 * 48 + 64 * 12 + 32], kColours[3].u, 3);
  EXPECT_NEAR(data[64 * 48 + 64 * 12 + 33], kColours[3].v, 3);
  buffer->Unlock();
}

TEST_P(TransformTest, WithADeviceHandsOutDecoderTexturesOfThatDevice) {
  const auto stream = encode(64, 48, {kColours[0], kColours[1], kColours[2]});
  use_device();
  set_types(64, 48);
  std::vector<ComPtr<IMFSample>> held;
  for (size_t i = 0; i < stream.size(); ++i) {
    ASSERT_EQ(transform_->ProcessInput(0, input_sample(stream[i], static_cast<LONGLONG>(i)).Get(), 0), S_OK);
    // Every sample stays in `held`, so none of them goes back to the transform during the test.
    for (auto& sample : collect()) held.push_back(sample);
  }
  ASSERT_EQ(held.size(), 3u);
  std::vector<d3d11::ID3D11Texture2D*> textures;
  for (size_t i = 0; i < held.size(); ++i) {
    ComPtr<IMFMediaBuffer> buffer;
    ASSERT_EQ(held[i]->GetBufferByIndex(0, buffer.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<IMFDXGIBuffer> surface;
    ASSERT_EQ(buffer->QueryInterface(surface.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<d3d11::ID3D11Texture2D> texture;
    ASSERT_EQ(surface->GetResource(IID_ID3D11Texture2D, reinterpret_cast<void**>(texture.ReleaseAndGetAddressOf())),
              S_OK);
    d3d11::D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    EXPECT_EQ(desc.Format, d3d11::DXGI_FORMAT_NV12);
    EXPECT_EQ(desc.Width, 64u);
    EXPECT_EQ(desc.Height, 48u);
    // The texture has to be a decoder texture of the test's own device, with the picture in one
    // subresource of it.
    EXPECT_NE(desc.BindFlags & d3d11::D3D11_BIND_DECODER, 0u);
    ComPtr<d3d11::ID3D11Device> owner;
    texture->GetDevice(owner.ReleaseAndGetAddressOf());
    EXPECT_EQ(owner.Get(), device_.Get());
    UINT32 index = 99;
    ASSERT_EQ(surface->GetSubresourceIndex(&index), S_OK);
    // The subresource index must fall within the texture's array slices and mip levels.
    ASSERT_LT(index, desc.ArraySize * desc.MipLevels);
    textures.push_back(texture.Get());
    // The buffer reads back what was decoded, luma and interleaved chroma.
    BYTE* data = nullptr;
    DWORD length = 0;
    ASSERT_EQ(buffer->Lock(&data, nullptr, &length), S_OK);
    ASSERT_EQ(length, 64u * 72u);
    EXPECT_NEAR(data[64 * 24 + 32], kColours[i].y, 3);
    EXPECT_NEAR(data[64 * 48 + 64 * 12 + 32], kColours[i].u, 3);
    EXPECT_NEAR(data[64 * 48 + 64 * 12 + 33], kColours[i].v, 3);
    buffer->Unlock();
  }
  // Held pictures never share a surface.
  for (size_t i = 1; i < textures.size(); ++i) EXPECT_NE(textures[i], textures[i - 1]);
}

TEST_P(TransformTest, SurfacesRunOutWhileEveryOneIsHeldAndComeBackWhenReleased) {
  // 34 pictures are encoded, but only 33 are fed.
  const std::vector<mf_testing::Yuv> colours(34, kColours[1]);
  const auto stream = encode(64, 48, colours);
  use_device();
  set_types(64, 48);
  std::vector<ComPtr<IMFSample>> held;
  size_t i = 0;
  for (; i < 32; ++i) {
    ASSERT_EQ(transform_->ProcessInput(0, input_sample(stream[i], static_cast<LONGLONG>(i)).Get(), 0), S_OK);
    for (auto& sample : collect()) held.push_back(sample);
  }
  // The test expects 32 pictures to be handed out while none of them is released.
  ASSERT_EQ(held.size(), 32u);
  ASSERT_EQ(transform_->ProcessInput(0, input_sample(stream[i], static_cast<LONGLONG>(i)).Get(), 0), S_OK);
  // The 33rd input is accepted, but with every surface held the output answers
  // MF_E_SAMPLEALLOCATOR_EMPTY.
  EXPECT_EQ(output().hr, MF_E_SAMPLEALLOCATOR_EMPTY);
  // Erasing drops the test's reference to the first sample, which frees one surface for the
  // waiting picture.
  held.erase(held.begin());
  Output out = output();
  EXPECT_EQ(out.hr, S_OK);
  EXPECT_TRUE(out.sample);
}

TEST_P(TransformTest, SurvivesGarbage) {
  set_types(64, 48);
  std::vector<uint8_t> garbage(5000);
  uint32_t seed = 99;
  for (auto& byte : garbage) {
    // A linear congruential step; the top byte of each state fills one byte, so the garbage is the
    // same on every run.
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(seed >> 24);
  }
  // The leading 00 00 01 is an Annex B start code, so the decoder parses the rest as a NAL unit
  // instead of skipping it.
  garbage[0] = 0;
  garbage[1] = 0;
  garbage[2] = 1;
  for (int i = 0; i < 4; ++i) {
    const HRESULT hr = transform_->ProcessInput(0, input_sample({garbage, true}, i).Get(), 0);
    // Garbage may be taken or refused with either error, but nothing else; collect then pulls out
    // whatever the transform produced.
    EXPECT_TRUE(hr == S_OK || hr == MF_E_INVALID_STREAM_DATA || hr == E_FAIL) << std::hex << hr;
    collect();
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, TransformTest, ::testing::Values(StreamCodec::H264, StreamCodec::Hevc),
                         [](const auto& info) {
                           return info.param == StreamCodec::Hevc ? std::string("Hevc") : std::string("H264");
                         });

}  // namespace
}  // namespace mf
