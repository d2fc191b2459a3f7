/*
 * Tests Decoder two ways. The first uses ScriptedTransform, a scripted IMFTransform over a fixed
 * array of eight 64x48 NV12 surfaces; it records the messages, media types and inputs the decoder
 * gives it and plays back a queued list of output steps. The second decodes real H.264 and HEVC
 * streams on a hardware device and reads the pictures back. MediaFoundationTest gives every test
 * Media Foundation and that device. The scripted tests fix the creation order, the input and
 * output types, how input timestamps become 100 ns times from the first frame, what flush resets,
 * how many output passes one decode makes, and that every sample and event is released on success,
 * failure and drop.
 */
#include "decode/src/mf/decoder.h"

#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "decode/src/mf/hresult.h"
#include "decode/src/mf/media_foundation_guard.h"
#include "decode/src/mf/scripted_transform.h"
#include "platform/mf/faults.h"
#include "platform/mf/test_stream.h"

namespace decode {
namespace {

using testing::other_references;
using testing::OutputStep;
using testing::ScriptedTransform;

// Formats an HRESULT the way the decoder's errors do, so tests compare error texts against the
// exact code expected.
std::string hr_text(mf::HRESULT hr) { return hresult_error(hr).text(); }

// A hardware device at feature level 11.1, or else 11.0, with video support. The result code is
// ignored; SetUp asserts the pointer instead.
mf::ComPtr<d3d11::ID3D11Device> make_device() {
  mf::ComPtr<d3d11::ID3D11Device> device;
  const d3d11::D3D_FEATURE_LEVEL levels[] = {d3d11::D3D_FEATURE_LEVEL_11_1, d3d11::D3D_FEATURE_LEVEL_11_0};
  d3d11::D3D11CreateDevice(nullptr, d3d11::D3D_DRIVER_TYPE_HARDWARE, nullptr,
                           d3d11::D3D11_CREATE_DEVICE_BGRA_SUPPORT | d3d11::D3D11_CREATE_DEVICE_VIDEO_SUPPORT, levels,
                           2, d3d11::D3D11_SDK_VERSION, device.ReleaseAndGetAddressOf(), nullptr, nullptr);
  return device;
}

// Every test thread holds Media Foundation, as the video worker does.
class MediaFoundationTest : public ::testing::Test {
 protected:
  // guard_ was started when the fixture was built. Asserting it first means no test runs without
  // Media Foundation, and the device is made only after it.
  void SetUp() override {
    ASSERT_TRUE(guard_) << guard_.error().text();
    device_ = make_device();
    ASSERT_TRUE(device_);
  }

  // First, so it is dropped after every Media Foundation object of the test.
  base::Result<MediaFoundationGuard> guard_ = MediaFoundationGuard::start();
  // Every decoder, surface and staging texture in these tests lives on this device.
  mf::ComPtr<d3d11::ID3D11Device> device_;
};

// ---------------------------------------------------------------------------------------
// Against a scripted transform

class ScriptedDecoderTest : public MediaFoundationTest {
 protected:
  // After the base SetUp, makes an 8-slice 64x48 NV12 texture array bound for decoding. The script
  // hands out its slices as output, and returned frames must point back at it.
  void SetUp() override {
    MediaFoundationTest::SetUp();
    d3d11::D3D11_TEXTURE2D_DESC desc{};
    desc.Width = 64;
    desc.Height = 48;
    desc.MipLevels = 1;
    desc.SampleDesc.Count = 1;
    desc.ArraySize = 8;
    desc.Format = d3d11::DXGI_FORMAT_NV12;
    desc.BindFlags = d3d11::D3D11_BIND_DECODER;
    ASSERT_EQ(device_->CreateTexture2D(&desc, nullptr, surfaces_.ReleaseAndGetAddressOf()), mf::S_OK);
    // Attach adopts the reference that new creates, so the test holds exactly one reference. The
    // checks that pass 1 to other_references count everything beyond that one.
    script_.Attach(new ScriptedTransform(surfaces_));
  }

  // Hands the script over through a new ComPtr, which gives the decoder its own reference. The
  // declared stream is always 1280x720, independent of the 64x48 surfaces.
  base::Result<std::unique_ptr<Decoder>> create(uint32_t fps = 30, bool hevc = false) {
    return Decoder::create_with_transform(mf::ComPtr<mf::IMFTransform>(script_.Get()), device_.Get(), hevc, 1280, 720,
                                          fps);
  }

  // On failure, records the error and returns null, so callers ASSERT_TRUE the result.
  std::unique_ptr<Decoder> created(uint32_t fps = 30) {
    auto decoder = create(fps);
    EXPECT_TRUE(decoder) << decoder.error().text();
    return decoder ? std::move(*decoder) : nullptr;
  }

  mf::ComPtr<d3d11::ID3D11Texture2D> surfaces_;
  mf::ComPtr<ScriptedTransform> script_;
};

TEST_F(ScriptedDecoderTest, CreationSetsUpTheTransformInOrder) {
  {
    // The decoder lives only inside these braces, so its teardown messages can be checked after
    // them.
    auto decoder = created();
    ASSERT_TRUE(decoder);
    EXPECT_EQ(script_->messages,
              (std::vector<mf::MFT_MESSAGE_TYPE>{mf::MFT_MESSAGE_SET_D3D_MANAGER, mf::MFT_MESSAGE_NOTIFY_BEGIN_STREAMING,
                                                 mf::MFT_MESSAGE_NOTIFY_START_OF_STREAM}));
    // The manager the transform got holds our device.
    ASSERT_TRUE(script_->device_manager);
    // A handle opened on the manager the transform got must yield device_ itself as its
    // ID3D11Device, so the transform decodes on the test's device.
    mf::HANDLE handle = nullptr;
    ASSERT_EQ(script_->device_manager->OpenDeviceHandle(&handle), mf::S_OK);
    mf::ComPtr<d3d11::ID3D11Device> shared;
    ASSERT_EQ(script_->device_manager->GetVideoService(handle, mf::IID_ID3D11Device,
                                                       reinterpret_cast<void**>(shared.ReleaseAndGetAddressOf())),
              mf::S_OK);
    EXPECT_EQ(shared.Get(), device_.Get());
    script_->device_manager->CloseDeviceHandle(handle);

    // Low latency is asked for twice: as the CODECAPI_AVLowLatencyMode attribute with value 1, and
    // as a VT_BOOL VARIANT_TRUE value through the codec API.
    mf::UINT32 low_latency = 0;
    EXPECT_EQ(script_->attributes->GetUINT32(mf::CODECAPI_AVLowLatencyMode, &low_latency), mf::S_OK);
    EXPECT_EQ(low_latency, 1u);
    ASSERT_TRUE(script_->low_latency_value);
    EXPECT_EQ(script_->low_latency_value->vt, mf::VT_BOOL);
    EXPECT_EQ(script_->low_latency_value->boolVal, mf::VARIANT_TRUE);
    // Cleared, so the check after the braces sees only what the drop sends.
    script_->messages.clear();
  }
  // Dropping ends the stream without draining.
  EXPECT_EQ(script_->messages, (std::vector<mf::MFT_MESSAGE_TYPE>{mf::MFT_MESSAGE_NOTIFY_END_OF_STREAM,
                                                                  mf::MFT_MESSAGE_NOTIFY_END_STREAMING}));
  // No ProcessOutput call on drop: held pictures are not pulled out.
  EXPECT_EQ(script_->process_output_calls, 0);
}

// Codec and frame rate passed to create, with the subtype GUID the input type must carry.
struct InputTypeCase {
  bool hevc;
  uint32_t fps;
  mf::GUID subtype{};
};
// gtest prints parameters in failure messages through this overload, e.g. "hevc 60 fps".
void PrintTo(const InputTypeCase& c, std::ostream* os) { *os << (c.hevc ? "hevc " : "h264 ") << c.fps << " fps"; }

class InputTypeTest : public ScriptedDecoderTest, public ::testing::WithParamInterface<InputTypeCase> {};

TEST_P(InputTypeTest, DescribesTheStream) {
  auto decoder = create(GetParam().fps, GetParam().hevc);
  ASSERT_TRUE(decoder) << decoder.error().text();
  mf::IMFMediaType* type = script_->input_type.Get();
  ASSERT_NE(type, nullptr);
  mf::GUID guid{};
  ASSERT_EQ(type->GetGUID(mf::MF_MT_MAJOR_TYPE, &guid), mf::S_OK);
  EXPECT_EQ(guid, mf::MFMediaType_Video);
  ASSERT_EQ(type->GetGUID(mf::MF_MT_SUBTYPE, &guid), mf::S_OK);
  EXPECT_EQ(guid, GetParam().subtype);
  mf::UINT64 packed = 0;
  // Width sits in the high 32 bits and height in the low: 1280 << 32 | 720.
  ASSERT_EQ(type->GetUINT64(mf::MF_MT_FRAME_SIZE, &packed), mf::S_OK);
  EXPECT_EQ(packed, (uint64_t{1280} << 32) | 720);
  // The rate is the ratio fps / 1, numerator high: 60 fps gives 60 << 32 | 1.
  ASSERT_EQ(type->GetUINT64(mf::MF_MT_FRAME_RATE, &packed), mf::S_OK);
  EXPECT_EQ(packed, (uint64_t{GetParam().fps} << 32) | 1);
  mf::UINT32 interlace = 0;
  ASSERT_EQ(type->GetUINT32(mf::MF_MT_INTERLACE_MODE, &interlace), mf::S_OK);
  // 2 is MFVideoInterlace_Progressive.
  EXPECT_EQ(interlace, 2u);
}

// Test names come out as H264At30 and HevcAt60.
INSTANTIATE_TEST_SUITE_P(Streams, InputTypeTest,
                         ::testing::Values(InputTypeCase{false, 30, mf::MFVideoFormat_H264},
                                           InputTypeCase{true, 60, mf::MFVideoFormat_HEVC}),
                         [](const auto& info) {
                           return std::string(info.param.hevc ? "Hevc" : "H264") + "At" +
                                  std::to_string(info.param.fps);
                         });

// Four non-NV12 subtypes come before two NV12 ones. The decoder must ask for indices 0 to 4 and
// stop at the first NV12, never asking for index 5.
TEST_F(ScriptedDecoderTest, PicksNv12AmongTheOutputTypes) {
  script_->output_subtypes = {mf::video_format_guid(mf::fourcc('I', 'Y', 'U', 'V')),
                              mf::video_format_guid(mf::fourcc('Y', 'V', '1', '2')),
                              mf::video_format_guid(mf::fourcc('Y', 'U', 'Y', '2')),
                              mf::video_format_guid(mf::fourcc('I', '4', '2', '0')), mf::MFVideoFormat_NV12,
                              mf::MFVideoFormat_NV12};
  auto decoder = created();
  ASSERT_TRUE(decoder);
  EXPECT_EQ(script_->output_type_indices, (std::vector<mf::DWORD>{0, 1, 2, 3, 4}));
  mf::UINT32 stride = 0;
  ASSERT_TRUE(script_->output_type);
  ASSERT_EQ(script_->output_type->GetUINT32(mf::MF_MT_DEFAULT_STRIDE, &stride), mf::S_OK);
  // The script puts 1004 on the type at index 4. Reading it back shows the decoder set the offered
  // type itself rather than one it built.
  EXPECT_EQ(stride, 1004u) << "the fifth type, unchanged";
}

// Without a codec API on the transform, creation still succeeds and no low-latency value is
// recorded.
TEST_F(ScriptedDecoderTest, LowLatencyIsOnlyAskedFor) {
  script_->offers_codec_api = false;
  auto decoder = created();
  EXPECT_TRUE(decoder);
  EXPECT_FALSE(script_->low_latency_value);
}

// A test name, a function that breaks one part of the script before create, and the HRESULT create
// must then report.
struct CreationFailure {
  const char* name;
  void (*script)(ScriptedTransform&);
  mf::HRESULT expected;
};
void PrintTo(const CreationFailure& c, std::ostream* os) { *os << c.name; }

class CreationFailureTest : public ScriptedDecoderTest, public ::testing::WithParamInterface<CreationFailure> {};

// texts().size() of 1 means the error is just the HRESULT's text, with no further message stacked
// on it.
TEST_P(CreationFailureTest, ReturnsTheFailingHresult) {
  GetParam().script(*script_.Get());
  auto decoder = create();
  ASSERT_FALSE(decoder);
  EXPECT_EQ(decoder.error().text(), hr_text(GetParam().expected));
  EXPECT_EQ(decoder.error().texts().size(), 1u);
}

// Not D3D11-aware, awareness not stated, and no attributes store all fail with E_NOTIMPL. Each
// other case returns exactly the code the script was told to fail with.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreationFailureTest,
    ::testing::Values(
        CreationFailure{"NotD3D11Aware", [](ScriptedTransform& s) { s.d3d11_aware = 0; }, mf::E_NOTIMPL},
        CreationFailure{"AwarenessUnknown", [](ScriptedTransform& s) { s.d3d11_aware.reset(); }, mf::E_NOTIMPL},
        CreationFailure{"NoAttributes", [](ScriptedTransform& s) { s.attributes_fail = true; }, mf::E_NOTIMPL},
        CreationFailure{"ManagerRefused",
                        [](ScriptedTransform& s) { s.message_results[mf::MFT_MESSAGE_SET_D3D_MANAGER] = mf::E_FAIL; },
                        mf::E_FAIL},
        CreationFailure{"InputTypeRefused",
                        [](ScriptedTransform& s) { s.set_input_type_result = mf::MF_E_INVALIDMEDIATYPE; },
                        mf::MF_E_INVALIDMEDIATYPE},
        CreationFailure{"OutputTypeRefused",
                        [](ScriptedTransform& s) { s.set_output_type_result = mf::E_INVALIDARG; }, mf::E_INVALIDARG},
        CreationFailure{"NoNv12InThirtyTwoTypes",
                        [](ScriptedTransform& s) {
                          // 40 offered types, none of them NV12: the search gives up after 32 with
                          // MF_E_INVALIDMEDIATYPE instead of walking all 40.
                          s.output_subtypes.assign(40, mf::video_format_guid(mf::fourcc('Y', 'U', 'Y', '2')));
                        },
                        mf::MF_E_INVALIDMEDIATYPE},
        CreationFailure{"TypeListEndsEarly",
                        [](ScriptedTransform& s) {
                          // Only 3 types: the transform's MF_E_NO_MORE_TYPES at index 3 becomes
                          // the error.
                          s.output_subtypes.assign(3, mf::video_format_guid(mf::fourcc('Y', 'U', 'Y', '2')));
                        },
                        mf::MF_E_NO_MORE_TYPES},
        CreationFailure{"BeginStreamingRefused",
                        [](ScriptedTransform& s) {
                          // A refused streaming message fails creation with the transform's own
                          // code.
                          s.message_results[mf::MFT_MESSAGE_NOTIFY_BEGIN_STREAMING] = mf::MF_E_INVALIDREQUEST;
                        },
                        mf::MF_E_INVALIDREQUEST},
        CreationFailure{"StartOfStreamRefused",
                        [](ScriptedTransform& s) {
                          s.message_results[mf::MFT_MESSAGE_NOTIFY_START_OF_STREAM] = mf::E_UNEXPECTED;
                        },
                        mf::E_UNEXPECTED}),
    [](const auto& info) { return std::string(info.param.name); });

// Start of stream is the last message: creation that fails at that point sends no end of stream
// and no end streaming. It also lets go of the transform.
TEST_F(ScriptedDecoderTest, FailedCreationSendsNoEndOfStream) {
  script_->message_results[mf::MFT_MESSAGE_NOTIFY_START_OF_STREAM] = mf::E_FAIL;
  ASSERT_FALSE(create());
  EXPECT_EQ(script_->messages.back(), mf::MFT_MESSAGE_NOTIFY_START_OF_STREAM);
  EXPECT_EQ(other_references(script_.Get(), 1), 0u) << "the half-built decoder released the transform";
}

// A frame rate of 0 fails creation with E_INVALIDARG.
TEST_F(ScriptedDecoderTest, ZeroFrameRateIsRefused) {
  auto decoder = create(0);
  ASSERT_FALSE(decoder);
  EXPECT_EQ(decoder.error().text(), hr_text(mf::E_INVALIDARG));
}

// CoCreateInstance forced to REGDB_E_CLASSNOTREG: Decoder::create makes its own transform and
// fails with that HRESULT's system message.
TEST_F(ScriptedDecoderTest, MissingDecoderClassFailsWithItsHresult) {
  mf::stand_in::ScopedFaults faults;
  faults.force(mf::stand_in::Call::CoCreateInstance, mf::REGDB_E_CLASSNOTREG);
  auto decoder = Decoder::create(device_.Get(), true, 1920, 1080, 30);
  ASSERT_FALSE(decoder);
  EXPECT_EQ(decoder.error().text(), "The class is not registered.");
}

// --- Time line

struct RateCase {
  // Frame rate and the duration every input must carry, 10'000'000 / fps in 100 ns units.
  uint32_t fps;
  int64_t duration;
};
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.fps << " fps"; }

class InputTimingTest : public ScriptedDecoderTest, public ::testing::WithParamInterface<RateCase> {};

// Timestamps 5'000'000 and 5'033'333 go in as 0 and 33'333 * 10 = 333'330. Each input carries the
// rate's duration, a clean point flag of 1 for the key frame and 0 otherwise, and its bytes
// unchanged.
TEST_P(InputTimingTest, TimesRunFromTheFirstFrameInHundredNanoseconds) {
  auto decoder = created(GetParam().fps);
  ASSERT_TRUE(decoder);
  const std::vector<uint8_t> key = {0, 0, 0, 1, 0x65, 1, 2, 3};
  const std::vector<uint8_t> delta = {0, 0, 0, 1, 0x41, 9};
  ASSERT_TRUE(decoder->decode(key, 5'000'000, true));
  ASSERT_TRUE(decoder->decode(delta, 5'033'333, false));
  ASSERT_EQ(script_->inputs.size(), 2u);
  EXPECT_EQ(script_->inputs[0].time, 0);
  EXPECT_EQ(script_->inputs[1].time, 333'330);
  EXPECT_EQ(script_->inputs[0].duration, GetParam().duration);
  EXPECT_EQ(script_->inputs[1].duration, GetParam().duration);
  EXPECT_EQ(script_->inputs[0].clean_point, 1u);
  EXPECT_EQ(script_->inputs[1].clean_point, 0u);
  EXPECT_EQ(script_->inputs[0].bytes, key);
  EXPECT_EQ(script_->inputs[1].bytes, delta);
}

// 10'000'000 / 30 = 333'333 and 10'000'000 / 60 = 166'666, by integer division.
INSTANTIATE_TEST_SUITE_P(Rates, InputTimingTest, ::testing::Values(RateCase{30, 333'333}, RateCase{60, 166'666}),
                         [](const auto& info) { return "At" + std::to_string(info.param.fps); });

// Flush sends COMMAND_FLUSH, then START_OF_STREAM, and forgets the old origin.
TEST_F(ScriptedDecoderTest, FlushStartsANewTimeLine) {
  auto decoder = created();
  ASSERT_TRUE(decoder);
  ASSERT_TRUE(decoder->decode(std::vector<uint8_t>{1}, 1'000, true));
  script_->messages.clear();
  ASSERT_TRUE(decoder->flush());
  EXPECT_EQ(script_->messages, (std::vector<mf::MFT_MESSAGE_TYPE>{mf::MFT_MESSAGE_COMMAND_FLUSH,
                                                                  mf::MFT_MESSAGE_NOTIFY_START_OF_STREAM}));
  // Even a frame captured before the old first one starts the new line at 0.
  ASSERT_TRUE(decoder->decode(std::vector<uint8_t>{2}, 500, true));
  ASSERT_TRUE(decoder->decode(std::vector<uint8_t>{3}, 33'833, false));
  // 500 is earlier than the old first timestamp 1'000, yet goes in at 0. 33'833 - 500 = 33'333
  // then gives 333'330.
  EXPECT_EQ(script_->inputs[1].time, 0);
  EXPECT_EQ(script_->inputs[2].time, 333'330);
}

// A refused flush returns E_FAIL and sends no start of stream, and the origin stays at 1'000. A
// later non-key input at 2'000 goes in at (2'000 - 1'000) * 10 = 10'000.
TEST_F(ScriptedDecoderTest, FailedFlushKeepsTheTimeLine) {
  auto decoder = created();
  ASSERT_TRUE(decoder);
  ASSERT_TRUE(decoder->decode(std::vector<uint8_t>{1}, 1'000, true));
  script_->message_results[mf::MFT_MESSAGE_COMMAND_FLUSH] = mf::E_FAIL;
  auto flushed = decoder->flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().text(), hr_text(mf::E_FAIL));
  EXPECT_EQ(script_->messages.back(), mf::MFT_MESSAGE_COMMAND_FLUSH) << "no start of stream after a failed flush";
  ASSERT_TRUE(decoder->decode(std::vector<uint8_t>{2}, 2'000, false));
  EXPECT_EQ(script_->inputs[1].time, 10'000);
}

// The flush fails at start of stream, but the origin is already reset. 500, which the old origin
// 1'000 would refuse, goes in at 0.
TEST_F(ScriptedDecoderTest, FailedStartOfStreamAfterFlushStillEndsTheOldTimeLine) {
  auto decoder = created();
  ASSERT_TRUE(decoder);
  ASSERT_TRUE(decoder->decode(std::vector<uint8_t>{1}, 1'000, true));
  script_->message_results[mf::MFT_MESSAGE_NOTIFY_START_OF_STREAM] = mf::E_FAIL;
  ASSERT_FALSE(decoder->flush());
  ASSERT_TRUE(decoder->decode(std::vector<uint8_t>{2}, 500, true));
  EXPECT_EQ(script_->inputs[1].time, 0);
}

// 99'999 is before the origin 100'000, so it fails with E_INVALIDARG and never reaches the
// transform. The origin is kept: 166'666 goes in at 66'666 * 10 = 666'660.
TEST_F(ScriptedDecoderTest, FrameBeforeTheFirstIsRefusedAndTheDecoderGoesOn) {
  auto decoder = created();
  ASSERT_TRUE(decoder);
  ASSERT_TRUE(decoder->decode(std::vector<uint8_t>{1}, 100'000, true));
  auto refused = decoder->decode(std::vector<uint8_t>{2}, 99'999, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), hr_text(mf::E_INVALIDARG));
  EXPECT_EQ(script_->inputs.size(), 1u) << "the refused frame is not decoded";
  ASSERT_TRUE(decoder->decode(std::vector<uint8_t>{3}, 166'666, false));
  EXPECT_EQ(script_->inputs.back().time, 666'660);
}

// Only the first timestamp is a floor; later ones may step back towards it. 1'066'666, 1'033'333
// and 1'000'000 give 666'660, 333'330 and 0.
TEST_F(ScriptedDecoderTest, FramesOutOfOrderAfterTheFirstArePassedOn) {
  auto decoder = created();
  ASSERT_TRUE(decoder);
  ASSERT_TRUE(decoder->decode(std::vector<uint8_t>{1}, 1'000'000, true));
  ASSERT_TRUE(decoder->decode(std::vector<uint8_t>{2}, 1'066'666, false));
  ASSERT_TRUE(decoder->decode(std::vector<uint8_t>{3}, 1'033'333, false));
  ASSERT_TRUE(decoder->decode(std::vector<uint8_t>{4}, 1'000'000, false));
  ASSERT_EQ(script_->inputs.size(), 4u);
  EXPECT_EQ(script_->inputs[1].time, 666'660);
  EXPECT_EQ(script_->inputs[2].time, 333'330);
  EXPECT_EQ(script_->inputs[3].time, 0);
}

// largest = INT64_MAX / 10 = 922'337'203'685'477'580. An offset of largest gives
// 9'223'372'036'854'775'800, which fits in int64. One more gives ...810, which does not, so it
// fails with E_INVALIDARG. The uint64 maximum fails the same way, and neither reaches the
// transform.
TEST_F(ScriptedDecoderTest, TimeThatDoesNotFitIsRefused) {
  auto decoder = created();
  ASSERT_TRUE(decoder);
  const uint64_t largest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 10;
  ASSERT_TRUE(decoder->decode(std::vector<uint8_t>{1}, 7, true));
  ASSERT_TRUE(decoder->decode(std::vector<uint8_t>{2}, 7 + largest, false));
  EXPECT_EQ(script_->inputs.back().time, static_cast<int64_t>(largest * 10));
  for (uint64_t timestamp : {7 + largest + 1, std::numeric_limits<uint64_t>::max()}) {
    auto refused = decoder->decode(std::vector<uint8_t>{3}, timestamp, false);
    ASSERT_FALSE(refused) << timestamp;
    EXPECT_EQ(refused.error().text(), hr_text(mf::E_INVALIDARG));
  }
  EXPECT_EQ(script_->inputs.size(), 2u);
}

// --- Outputs

TEST_F(ScriptedDecoderTest, ReturnsPicturesFromBeforeAndAfterTheInputInOrder) {
  // One decode drains before feeding its input until the transform needs more, feeds the input,
  // then drains again. Frames from both drains are returned in order.
  auto decoder = created();
  ASSERT_TRUE(decoder);
  script_->outputs = {OutputStep::picture(111, 222, 3), OutputStep::need_more_input(),
                      OutputStep::picture(333, std::nullopt, 5)};
  auto frames = decoder->decode(std::vector<uint8_t>{1}, 0, true);
  ASSERT_TRUE(frames) << frames.error().text();
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0].time, 111);
  EXPECT_EQ((*frames)[0].duration, 222);
  EXPECT_EQ((*frames)[0].subresource, 3u);
  EXPECT_EQ((*frames)[0].texture.Get(), surfaces_.Get());
  // The frame keeps the sample the script handed out. Its texture is surfaces_, with the slice
  // taken from the output's subresource.
  EXPECT_EQ((*frames)[0].sample.Get(), script_->handed_out[0].Get());
  EXPECT_EQ((*frames)[1].time, 333);
  EXPECT_EQ((*frames)[1].duration, 333'333) << "no duration from the decoder: 10,000,000 / fps";
  EXPECT_EQ((*frames)[1].subresource, 5u);
  EXPECT_EQ(script_->inputs.size(), 1u);
}

// need_more_input ends the first drain. After the input, a stream change makes the decoder choose
// NV12 again and keep draining, so the picture after it still comes back in this call.
TEST_F(ScriptedDecoderTest, StreamChangeIsAbsorbedWithinTheCall) {
  auto decoder = created();
  ASSERT_TRUE(decoder);
  ASSERT_EQ(script_->output_types_set, 1);
  script_->outputs = {OutputStep::need_more_input(), OutputStep::stream_change(), OutputStep::picture(0)};
  auto frames = decoder->decode(std::vector<uint8_t>{1}, 0, true);
  ASSERT_TRUE(frames) << frames.error().text();
  EXPECT_EQ(frames->size(), 1u);
  EXPECT_EQ(script_->output_types_set, 2) << "NV12 chosen again";
  EXPECT_TRUE(script_->output_type);
}

// On the stream change, type enumeration fails with E_OUTOFMEMORY. The decode fails with that
// code, and the picture already collected is released, not returned.
TEST_F(ScriptedDecoderTest, StreamChangeWithoutNv12FailsTheDecode) {
  auto decoder = created();
  ASSERT_TRUE(decoder);
  script_->output_types_fail_at = mf::E_OUTOFMEMORY;
  script_->outputs = {OutputStep::need_more_input(), OutputStep::picture(0), OutputStep::stream_change()};
  auto frames = decoder->decode(std::vector<uint8_t>{1}, 0, true);
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error().text(), hr_text(mf::E_OUTOFMEMORY));
  EXPECT_EQ(other_references(script_->handed_out[0].Get(), 1), 0u) << "the collected picture was released";
}

TEST_F(ScriptedDecoderTest, DrainStopsAfterEightPassesAndTheRestComesNextTime) {
  auto decoder = created();
  ASSERT_TRUE(decoder);
  // 20 answers before the input; passes without a sample and stream changes count too.
  script_->outputs.push_back(OutputStep::no_sample());
  script_->outputs.push_back(OutputStep::stream_change());
  for (int i = 0; i < 18; ++i) script_->outputs.push_back(OutputStep::picture(i));
  // First drain, before the input: the no-sample pass, the stream change and pictures 0 to 5 use
  // its 8 passes. Second drain: pictures 6 to 13. That makes 14 frames from 16 ProcessOutput
  // calls, with no ninth pass in either drain.
  auto first = decoder->decode(std::vector<uint8_t>{1}, 0, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 14u) << "6 pictures in the first drain, 8 in the second";
  EXPECT_EQ(script_->process_output_calls, 16);
  // Pictures 14 to 17, still queued, come out in this call's first drain; the last has time 17.
  auto second = decoder->decode(std::vector<uint8_t>{2}, 1, false);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 4u);
  EXPECT_EQ(second->back().time, 17);
}

// 40 queued pictures: 8 passes before the input and 8 after cap one call at 16.
TEST_F(ScriptedDecoderTest, DecodeYieldsAtMostSixteenPictures) {
  auto decoder = created();
  ASSERT_TRUE(decoder);
  for (int i = 0; i < 40; ++i) script_->outputs.push_back(OutputStep::picture(i));
  auto frames = decoder->decode(std::vector<uint8_t>{1}, 0, true);
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->size(), 16u);
}

// ProcessInput refuses with MF_E_NOTACCEPTING. That code is the error, and the picture from the
// first drain is released.
TEST_F(ScriptedDecoderTest, RefusedInputReleasesTheEarlierPictures) {
  auto decoder = created();
  ASSERT_TRUE(decoder);
  script_->outputs = {OutputStep::picture(1), OutputStep::need_more_input()};
  script_->process_input_result = mf::MF_E_NOTACCEPTING;
  auto frames = decoder->decode(std::vector<uint8_t>{1}, 0, true);
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error().text(), hr_text(mf::MF_E_NOTACCEPTING));
  EXPECT_EQ(other_references(script_->handed_out[0].Get(), 1), 0u);
  // The decoder stays usable.
  script_->process_input_result = mf::S_OK;
  EXPECT_TRUE(decoder->decode(std::vector<uint8_t>{2}, 1, true));
}

// The step that follows two good pictures, and the HRESULT the decode must then fail with.
struct DrainFailure {
  const char* name;
  OutputStep step;
  mf::HRESULT expected;
};
void PrintTo(const DrainFailure& c, std::ostream* os) { *os << c.name; }

class DrainFailureTest : public ScriptedDecoderTest, public ::testing::WithParamInterface<DrainFailure> {};

// The failure comes in the second drain. The pictures from both drains must be released, none
// returned.
TEST_P(DrainFailureTest, FailsTheDecodeAndReleasesEveryPicture) {
  auto decoder = created();
  ASSERT_TRUE(decoder);
  // One picture from the first drain, one from the second, then the failure.
  script_->outputs = {OutputStep::picture(1), OutputStep::need_more_input(), OutputStep::picture(2), GetParam().step};
  auto frames = decoder->decode(std::vector<uint8_t>{1}, 0, true);
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error().text(), hr_text(GetParam().expected));
  for (const auto& sample : script_->handed_out) EXPECT_EQ(other_references(sample.Get(), 1), 0u);
}

// A picture with no sample time fails with MF_E_NO_SAMPLE_TIMESTAMP.
OutputStep without_time() {
  OutputStep step = OutputStep::picture(0);
  step.has_time = false;
  return step;
}

// A picture whose buffer is plain memory, not a D3D11 surface, fails with E_NOINTERFACE.
OutputStep in_memory() {
  OutputStep step = OutputStep::picture(0);
  step.kind = OutputStep::Kind::PictureInMemory;
  return step;
}

INSTANTIATE_TEST_SUITE_P(Cases, DrainFailureTest,
                         ::testing::Values(DrainFailure{"OutputFails", OutputStep::failure(mf::E_FAIL), mf::E_FAIL},
                                           DrainFailure{"NoSampleTime", without_time(), mf::MF_E_NO_SAMPLE_TIMESTAMP},
                                           DrainFailure{"NotASurface", in_memory(), mf::E_NOINTERFACE}),
                         [](const auto& info) { return std::string(info.param.name); });

// The transform returns event collections with a picture and with need-more-input. The decoder
// must release both.
TEST_F(ScriptedDecoderTest, EventsHandedOutAreReleased) {
  auto decoder = created();
  ASSERT_TRUE(decoder);
  OutputStep step = OutputStep::picture(1);
  step.with_events = true;
  OutputStep done = OutputStep::need_more_input();
  done.with_events = true;
  script_->outputs = {step, done};
  ASSERT_TRUE(decoder->decode(std::vector<uint8_t>{1}, 0, true));
  ASSERT_EQ(script_->events_handed_out.size(), 2u);
  for (const auto& events : script_->events_handed_out) EXPECT_EQ(other_references(events.Get(), 1), 0u);
}

// A returned frame holds one reference to its sample, and dropping the frames releases it.
TEST_F(ScriptedDecoderTest, DroppedFramesFreeTheirSamples) {
  auto decoder = created();
  ASSERT_TRUE(decoder);
  script_->outputs = {OutputStep::picture(1)};
  {
    auto frames = decoder->decode(std::vector<uint8_t>{1}, 0, true);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_EQ(other_references(script_->handed_out[0].Get(), 1), 1u) << "the frame holds the sample";
  }
  EXPECT_EQ(other_references(script_->handed_out[0].Get(), 1), 0u);
}

// ---------------------------------------------------------------------------------------
// Real streams through the libavcodec-backed transform

struct Nv12Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> luma;
  std::vector<uint8_t> chroma;  // interleaved U, V
  // Luma is read at full-resolution coordinates.
  uint8_t y(uint32_t x, uint32_t row) const { return luma[size_t{row} * width + x]; }
  // Chroma coordinates are half the luma ones. Pair x of a chroma row sits at byte 2x, V right
  // after U: for width 64, pair (31, 23) starts at 23 * 64 + 62.
  uint8_t u(uint32_t x, uint32_t row) const { return chroma[size_t{row} * width + 2 * x]; }
  uint8_t v(uint32_t x, uint32_t row) const { return chroma[size_t{row} * width + 2 * x + 1]; }
};

// Copies one decoded picture back to memory the way a photo is taken: through a staging
// texture.
Nv12Picture read_back(d3d11::ID3D11Device* device, const DecodedFrame& frame) {
  Nv12Picture picture;
  d3d11::D3D11_TEXTURE2D_DESC desc{};
  // Reads the whole texture's description; each slice has this size, and frame.subresource names
  // the slice to copy.
  frame.texture->GetDesc(&desc);
  EXPECT_EQ(desc.Format, d3d11::DXGI_FORMAT_NV12);
  picture.width = desc.Width;
  picture.height = desc.Height;
  // A decoder surface cannot be mapped, so a one-slice, one-mip staging texture with CPU read
  // access takes the copy.
  d3d11::D3D11_TEXTURE2D_DESC staging_desc{};
  staging_desc.Width = desc.Width;
  staging_desc.Height = desc.Height;
  staging_desc.MipLevels = 1;
  staging_desc.ArraySize = 1;
  staging_desc.SampleDesc.Count = 1;
  staging_desc.Format = desc.Format;
  staging_desc.Usage = d3d11::D3D11_USAGE_STAGING;
  staging_desc.CPUAccessFlags = d3d11::D3D11_CPU_ACCESS_READ;
  mf::ComPtr<d3d11::ID3D11Texture2D> staging;
  EXPECT_EQ(device->CreateTexture2D(&staging_desc, nullptr, staging.ReleaseAndGetAddressOf()), mf::S_OK);
  mf::ComPtr<d3d11::ID3D11DeviceContext> context;
  device->GetImmediateContext(context.ReleaseAndGetAddressOf());
  // Copies the frame's slice into subresource 0; with no box, both planes are copied.
  context->CopySubresourceRegion(staging.Get(), 0, 0, 0, 0, frame.texture.Get(), frame.subresource, nullptr);
  d3d11::D3D11_MAPPED_SUBRESOURCE mapped{};
  // Mapping for read with no flags waits until the copy has run.
  EXPECT_EQ(context->Map(staging.Get(), 0, d3d11::D3D11_MAP_READ, 0, &mapped), mf::S_OK);
  const auto* bytes = static_cast<const uint8_t*>(mapped.pData);
  // Keeps desc.Width bytes of each RowPitch-spaced row, dropping the pitch padding.
  for (uint32_t row = 0; row < desc.Height; ++row) {
    picture.luma.insert(picture.luma.end(), bytes + size_t{row} * mapped.RowPitch,
                        bytes + size_t{row} * mapped.RowPitch + desc.Width);
  }
  // The chroma plane starts RowPitch * Height bytes in. For a padded H.264 surface that is 48
  // rows, not 40.
  const uint8_t* chroma = bytes + size_t{mapped.RowPitch} * desc.Height;
  // Height / 2 rows of interleaved U,V, each desc.Width bytes: 24 rows of 64 for a 64x48 picture.
  for (uint32_t row = 0; row < desc.Height / 2; ++row) {
    picture.chroma.insert(picture.chroma.end(), chroma + size_t{row} * mapped.RowPitch,
                          chroma + size_t{row} * mapped.RowPitch + desc.Width);
  }
  context->Unmap(staging.Get(), 0);
  return picture;
}

// Checks a 3 by 3 grid of points, Y against colour and U, V at halved coordinates, each within 3.
// For 64x48 the columns are 0, 31, 62 and the rows 0, 23, 46.
void expect_colour(const Nv12Picture& picture, mf_testing::Yuv colour, const std::string& where) {
  // Corners and centre; encoding a flat colour loses at most a step or two.
  const uint32_t xs[] = {0, picture.width / 2 - 1, picture.width - 2};
  const uint32_t rows[] = {0, picture.height / 2 - 1, picture.height - 2};
  for (uint32_t x : xs) {
    for (uint32_t row : rows) {
      EXPECT_NEAR(picture.y(x, row), colour.y, 3) << where << " at " << x << "," << row;
      EXPECT_NEAR(picture.u(x / 2, row / 2), colour.u, 3) << where << " at " << x << "," << row;
      EXPECT_NEAR(picture.v(x / 2, row / 2), colour.v, 3) << where << " at " << x << "," << row;
    }
  }
}

// Each picture i in a stream is encoded in entry i, so a frame delivered late or from another
// input fails its colour check.
const std::vector<mf_testing::Yuv> kColours = {
    {81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {210, 16, 146}, {128, 128, 128}, {16, 128, 128}};

// Every TEST_P below runs for H.264 and for HEVC on the fixture's hardware device.
class StreamDecoderTest : public MediaFoundationTest, public ::testing::WithParamInterface<mf_testing::StreamCodec> {
 protected:
  // Keeps the decoder's codec in step with the stream encode() produces.
  bool hevc() const { return GetParam() == mf_testing::StreamCodec::Hevc; }

  // Encodes one picture per colour. On failure it records the error and returns an empty list,
  // which the following size checks catch.
  std::vector<mf_testing::EncodedPicture> encode(int width, int height, const std::vector<mf_testing::Yuv>& colours,
                                                 int keyframe_interval = 30) {
    auto stream = mf_testing::encode_solid_pictures(
        {.codec = GetParam(), .width = width, .height = height, .keyframe_interval = keyframe_interval}, colours);
    EXPECT_TRUE(stream) << stream.error().text();
    return stream ? std::move(*stream) : std::vector<mf_testing::EncodedPicture>{};
  }
};

// Timestamps begin at 77'000'000, but frame times begin at 0: picture i comes out at i * 333'330
// with duration 333'333. One frame per call means nothing is held back.
TEST_P(StreamDecoderTest, EachFrameComesOutAtOnceInItsColours) {
  const auto stream = encode(96, 64, kColours);
  ASSERT_EQ(stream.size(), kColours.size());
  auto decoder = Decoder::create(device_.Get(), hevc(), 96, 64, 30);
  ASSERT_TRUE(decoder) << decoder.error().text();
  const uint64_t start = 77'000'000;
  for (size_t i = 0; i < stream.size(); ++i) {
    auto frames = (*decoder)->decode(stream[i].data, start + i * 33'333, stream[i].keyframe);
    ASSERT_TRUE(frames) << frames.error().text();
    ASSERT_EQ(frames->size(), 1u) << "picture " << i << " is held back";
    const DecodedFrame& frame = (*frames)[0];
    EXPECT_EQ(frame.time, static_cast<int64_t>(i) * 333'330);
    EXPECT_EQ(frame.duration, 333'333);
    d3d11::D3D11_TEXTURE2D_DESC desc{};
    frame.texture->GetDesc(&desc);
    EXPECT_EQ(desc.Width, 96u);
    EXPECT_EQ(desc.Height, 64u);
    expect_colour(read_back(device_.Get(), frame), kColours[i], "picture " + std::to_string(i));
  }
}

// 60 fps: timestamps i * 16'667 become times i * 166'670, and the duration is 166'666.
TEST_P(StreamDecoderTest, SixtyFramesPerSecondCarriesItsDuration) {
  const auto stream = encode(64, 48, {kColours[0], kColours[1]});
  auto decoder = Decoder::create(device_.Get(), hevc(), 64, 48, 60);
  ASSERT_TRUE(decoder) << decoder.error().text();
  for (size_t i = 0; i < stream.size(); ++i) {
    auto frames = (*decoder)->decode(stream[i].data, i * 16'667, stream[i].keyframe);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_EQ((*frames)[0].time, static_cast<int64_t>(i) * 166'670);
    EXPECT_EQ((*frames)[0].duration, 166'666);
  }
}

// A 64x48 decoder meets 128x96 from the third picture on. It must follow the change inside that
// call and still return one frame of the new size.
TEST_P(StreamDecoderTest, ResolutionChangeContinuesInTheSameCall) {
  const auto small = encode(64, 48, {kColours[0], kColours[1]});
  const auto large = encode(128, 96, {kColours[2], kColours[3]});
  auto decoder = Decoder::create(device_.Get(), hevc(), 64, 48, 30);
  ASSERT_TRUE(decoder) << decoder.error().text();
  std::vector<mf_testing::EncodedPicture> stream = small;
  stream.insert(stream.end(), large.begin(), large.end());
  // The expected size of each of the four frames in turn.
  const std::vector<std::pair<uint32_t, uint32_t>> sizes = {{64, 48}, {64, 48}, {128, 96}, {128, 96}};
  for (size_t i = 0; i < stream.size(); ++i) {
    auto frames = (*decoder)->decode(stream[i].data, i * 33'333, stream[i].keyframe);
    ASSERT_TRUE(frames) << frames.error().text();
    ASSERT_EQ(frames->size(), 1u) << "picture " << i;
    EXPECT_EQ((*frames)[0].width, sizes[i].first) << "picture " << i;
    EXPECT_EQ((*frames)[0].height, sizes[i].second) << "picture " << i;
    Nv12Picture picture = read_back(device_.Get(), (*frames)[0]);
    EXPECT_EQ(picture.width, sizes[i].first);
    EXPECT_EQ(picture.height, sizes[i].second);
    expect_colour(picture, kColours[i], "picture " + std::to_string(i));
  }
}

// Each picture carries the colour its stream names, and a phone's usual full-range BT.709
// where the stream names none; a change within the stream is followed from its picture on.
TEST_P(StreamDecoderTest, PicturesCarryTheColourTheStreamNames) {
  // Range and matrix the encoder writes into the stream, and the YuvColour every decoded frame
  // must report.
  struct Case {
    const char* what;
    AVColorRange range;
    AVColorSpace matrix;
    YuvColour want;
  };
  const Case cases[] = {
      {"nothing said", AVCOL_RANGE_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED, {YuvRange::Full, YuvMatrix::Bt709}},
      {"studio-range BT.601", AVCOL_RANGE_MPEG, AVCOL_SPC_SMPTE170M, {YuvRange::Studio, YuvMatrix::Bt601}},
      {"full-range BT.709", AVCOL_RANGE_JPEG, AVCOL_SPC_BT709, {YuvRange::Full, YuvMatrix::Bt709}},
      {"studio-range BT.709", AVCOL_RANGE_MPEG, AVCOL_SPC_BT709, {YuvRange::Studio, YuvMatrix::Bt709}},
      {"full-range BT.601", AVCOL_RANGE_JPEG, AVCOL_SPC_BT470BG, {YuvRange::Full, YuvMatrix::Bt601}},
  };
  // The same decoder runs through all cases, so each new colour description is a change within one
  // stream.
  auto decoder = Decoder::create(device_.Get(), hevc(), 64, 48, 30);
  ASSERT_TRUE(decoder) << decoder.error().text();
  // Increased before each use, so inputs go in at 33'333, 66'666 and so on, always after the
  // first.
  uint64_t time = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // libx265 always writes the video signal type, studio range unless told otherwise.
    if (hevc() && c.range == AVCOL_RANGE_UNSPECIFIED) continue;
    auto stream = mf_testing::encode_solid_pictures(
        {.codec = GetParam(), .width = 64, .height = 48, .range = c.range, .matrix = c.matrix},
        {kColours[0], kColours[1]});
    ASSERT_TRUE(stream) << stream.error().text();
    for (const mf_testing::EncodedPicture& picture : *stream) {
      auto frames = (*decoder)->decode(picture.data, time += 33'333, picture.keyframe);
      ASSERT_TRUE(frames) << frames.error().text();
      ASSERT_EQ(frames->size(), 1u);
      EXPECT_EQ((*frames)[0].colour, c.want);
    }
  }
}

// The frame's size is the picture's 96x40; only the H.264 texture grows to 48 rows.
TEST_P(StreamDecoderTest, APaddedSurfaceKnowsItsPicturesOwnSize) {
  // As on the platform, H.264 surfaces are whole macroblocks: 40 rows take 48.
  const auto stream = encode(96, 40, {kColours[0]});
  ASSERT_EQ(stream.size(), 1u);
  auto decoder = Decoder::create(device_.Get(), hevc(), 96, 40, 30);
  ASSERT_TRUE(decoder) << decoder.error().text();
  auto frames = (*decoder)->decode(stream[0].data, 0, true);
  ASSERT_TRUE(frames) << frames.error().text();
  ASSERT_EQ(frames->size(), 1u);
  const DecodedFrame& frame = (*frames)[0];
  EXPECT_EQ(frame.width, 96u);
  EXPECT_EQ(frame.height, 40u);
  d3d11::D3D11_TEXTURE2D_DESC desc{};
  frame.texture->GetDesc(&desc);
  EXPECT_EQ(desc.Width, 96u);
  EXPECT_EQ(desc.Height, hevc() ? 40u : 48u);
  Nv12Picture picture = read_back(device_.Get(), frame);
  // Limits sampling to the picture's rows 0, 19 and 38, skipping the padding rows.
  picture.height = frame.height;
  expect_colour(picture, kColours[0], "the picture");
}

// With keyframe interval 2, picture 2 is a key frame. After picture 0 and a flush, pictures 2 and
// 3 at 9'000'000 and 9'033'333 must come out at 0 and 333'330 in their own colours.
TEST_P(StreamDecoderTest, FlushDropsHeldPicturesAndRestartsTimeAtTheNextKeyFrame) {
  const auto stream = encode(64, 48, {kColours[0], kColours[1], kColours[2], kColours[3]}, 2);
  ASSERT_TRUE(stream[2].keyframe);
  auto decoder = Decoder::create(device_.Get(), hevc(), 64, 48, 30);
  ASSERT_TRUE(decoder) << decoder.error().text();
  ASSERT_TRUE((*decoder)->decode(stream[0].data, 1'000'000, true));
  ASSERT_TRUE((*decoder)->flush());
  // Picture 1 is skipped, since after a flush decoding restarts at a key frame.
  for (size_t i = 2; i < 4; ++i) {
    auto frames = (*decoder)->decode(stream[i].data, 9'000'000 + (i - 2) * 33'333, stream[i].keyframe);
    ASSERT_TRUE(frames) << frames.error().text();
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_EQ((*frames)[0].time, static_cast<int64_t>(i - 2) * 333'330);
    expect_colour(read_back(device_.Get(), (*frames)[0]), kColours[i], "after flush");
  }
}

// 48 pictures, each call's frames freed before the next call. Every call still yielding one frame
// shows surfaces come back when frames are dropped.
TEST_P(StreamDecoderTest, SurfacesComeBackWhenFramesAreDropped) {
  const std::vector<mf_testing::Yuv> colours(48, kColours[4]);
  const auto stream = encode(64, 48, colours);
  auto decoder = Decoder::create(device_.Get(), hevc(), 64, 48, 30);
  ASSERT_TRUE(decoder) << decoder.error().text();
  for (size_t i = 0; i < stream.size(); ++i) {
    auto frames = (*decoder)->decode(stream[i].data, i * 33'333, stream[i].keyframe);
    ASSERT_TRUE(frames) << "picture " << i << ": " << frames.error().text();
    ASSERT_EQ(frames->size(), 1u);
  }
}

TEST_P(StreamDecoderTest, GarbageFailsOrYieldsNothingAndAFlushRecovers) {
  const auto stream = encode(64, 48, {kColours[0], kColours[1]});
  auto decoder = Decoder::create(device_.Get(), hevc(), 64, 48, 30);
  ASSERT_TRUE(decoder) << decoder.error().text();
  // 3000 bytes from a fixed-seed linear congruential sequence, taking the top byte of each state;
  // the bytes are the same on every run.
  std::vector<uint8_t> garbage(3000);
  uint32_t seed = 12345;
  for (auto& byte : garbage) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(seed >> 24);
  }
  // Garbage may fail or succeed, but a success may hold no more than the 16 frames one call can
  // yield.
  for (int i = 0; i < 3; ++i) {
    auto frames = (*decoder)->decode(garbage, static_cast<uint64_t>(i) * 33'333, false);
    if (frames) {
      EXPECT_LE(frames->size(), 16u);
    }
  }
  // The flush must still succeed, and a key frame at 0 must then decode in its colour on a new
  // time line.
  ASSERT_TRUE((*decoder)->flush());
  auto frames = (*decoder)->decode(stream[0].data, 0, true);
  ASSERT_TRUE(frames) << frames.error().text();
  ASSERT_EQ(frames->size(), 1u);
  expect_colour(read_back(device_.Get(), (*frames)[0]), kColours[0], "after garbage");
}

// Instantiates the stream tests for both codecs, with names ending H264 and Hevc.
INSTANTIATE_TEST_SUITE_P(Codecs, StreamDecoderTest,
                         ::testing::Values(mf_testing::StreamCodec::H264, mf_testing::StreamCodec::Hevc),
                         [](const auto& info) {
                           return info.param == mf_testing::StreamCodec::Hevc ? std::string("Hevc")
                                                                              : std::string("H264");
                         });

}  // namespace
}  // namespace decode
