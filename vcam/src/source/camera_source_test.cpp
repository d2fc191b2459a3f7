/*
 * Tests the camera source through its COM interfaces in the way the camera service drives it. The
 * fixture builds a source with create_camera_source. `start` chooses a format on a fresh
 * presentation descriptor and calls Start. `start_streaming` also takes the stream from
 * MENewStream and consumes the start events. Samples are then asked for with RequestSample, and
 * `next_picture` reads them back from their Direct3D 11 texture as BGRA pixels. Each test ends
 * with Shutdown and the release of the fixture's references, after which the library is expected
 * to become unloadable. Tests that force call failures or hold the frame mutex from another
 * process are built only off Windows.
 */
#include "vcam/src/source/camera_source.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/testing/wine.h"
#include "platform/d3d11/test_support.h"
#ifndef _WIN32
#include "platform/d3d11/faults.h"
#include "platform/mf/faults.h"
#endif
#include "vcam/src/source/test_support.h"
#include "vcam/src/transport/frame_transport.h"

namespace vcam {
namespace {

using namespace std::chrono_literals;
using com::ComPtr;
using d3d11::testing::bgra;
using d3d11::testing::channel_distance;
using testing::choose_format;
using testing::event_type;
using testing::next_event;

// A sample that finds no frame texture to copy shows this colour. The checks allow a per-channel
// distance of 1 to absorb rounding in the video processor.
constexpr uint32_t kCleared = bgra(10, 13, 15);  // RGBA (0.04, 0.05, 0.06, 1.0)

// The pump sets up the video processor to draw every sample, also with no picture to show.
constexpr const char* kNoPump = "Direct3D 11 video processor, which the pump draws every sample with";

// A BGRA sample read back from its buffer.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> pixels;
  // Rows are packed with no padding, so pixel (x, y) is at y * width + x. In a 1280 x 720 picture,
  // (1279, 719) is index 719 * 1280 + 1279 = 921,599, the last of 921,600. The product is taken in
  // size_t so it cannot wrap at 32 bits.
  uint32_t at(uint32_t x, uint32_t y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// Each test gets its own source, and stream 0 is already selected in its presentation descriptor.
// stream_ stays empty until start_streaming takes the stream from MENewStream.
class CameraSourceTest : public ::testing::Test {
 protected:
  CameraSourceTest() {
    EXPECT_EQ(create_camera_source(source_.GetAddressOf()), com::S_OK);
    ComPtr<mf::IMFPresentationDescriptor> pd;
    EXPECT_EQ(source_->CreatePresentationDescriptor(pd.GetAddressOf()), com::S_OK);
    mf::BOOL selected = mf::FALSE;
    ComPtr<mf::IMFStreamDescriptor> sd;
    EXPECT_EQ(pd->GetStreamDescriptorByIndex(0, &selected, sd.GetAddressOf()), com::S_OK);
    // Stream 0 must come selected by default, so a caller that only sets a media type starts it.
    EXPECT_TRUE(selected);
    // Keeps a reference to the stream descriptor beyond the presentation descriptor. The lifetime
    // test releases it before it counts the objects still alive.
    own_descriptor_ = sd;
  }
  ~CameraSourceTest() override {
    // The null check covers tests that release source_ themselves. A source that was already shut
    // down answers a second Shutdown with S_OK, so this call is harmless after one. Shutdown comes
    // before the resets because the shared record holds the source until Shutdown; without it the
    // source could not go away.
    if (source_) source_->Shutdown();
    stream_.Reset();
    source_.Reset();
    // Checked after the fixture has dropped its stream and source references.
    EXPECT_TRUE(testing::becomes_unloadable());
  }

  // Starts with the given format; the result of `Start`.
  com::HRESULT start(uint32_t width, uint32_t height, uint32_t numerator, uint32_t denominator = 1,
                     const com::GUID* subtype = nullptr) {
    // A fresh descriptor on each call. choose_format sets the current media type on the stream
    // descriptor, which is shared with the source's own, so Start has to keep that choice or undo
    // it.
    ComPtr<mf::IMFPresentationDescriptor> pd;
    EXPECT_EQ(source_->CreatePresentationDescriptor(pd.GetAddressOf()), com::S_OK);
    EXPECT_EQ(choose_format(pd.Get(), width, height, numerator, denominator, subtype), com::S_OK);
    mf::PROPVARIANT position;
    // The start position is left VT_EMPTY. StartChecksItsArgumentsInOrder shows that a VT_I8 of 0
    // is also taken and that a later position is refused.
    mf::PropVariantInit(&position);
    return source_->Start(pd.Get(), nullptr, &position);
  }

  // Starts and takes the stream from the MENewStream event.
  void start_streaming(uint32_t width, uint32_t height, uint32_t fps) {
    ASSERT_EQ(start(width, height, fps), com::S_OK);
    // On the source's queue, MENewStream comes before MESourceStarted. MEStreamStarted goes to the
    // stream's own queue, and it can only be read once the stream has been taken from the first
    // event.
    auto event = next_event(source_.Get());
    ASSERT_TRUE(event);
    ASSERT_EQ(event_type(event.Get()), mf::MENewStream);
    mf::PROPVARIANT value;
    mf::PropVariantInit(&value);
    ASSERT_EQ(event->GetValue(&value), com::S_OK);
    ASSERT_EQ(value.vt, mf::VT_UNKNOWN);
    // ReleaseAndGetAddressOf drops any stream kept from an earlier start, so stream_ always refers
    // to the one just announced.
    ASSERT_EQ(value.punkVal->QueryInterface(stream_.ReleaseAndGetAddressOf()), com::S_OK);
    mf::PropVariantClear(&value);
    ASSERT_TRUE(next_event(source_.Get()));  // MESourceStarted
    auto started = next_event(stream_.Get());
    ASSERT_TRUE(started);
    ASSERT_EQ(event_type(started.Get()), mf::MEStreamStarted);
  }

  // The size of the source's current media type.
  std::pair<uint32_t, uint32_t> current_size() {
    uint32_t width = 0, height = 0;
    // If the attribute is missing, the pair stays {0, 0} and the comparison fails instead of
    // crashing.
    mf::MFGetAttributeSize(current_type().Get(), mf::MF_MT_FRAME_SIZE, &width, &height);
    return {width, height};
  }
  // The current media type as a new presentation descriptor advertises it.
  ComPtr<mf::IMFMediaType> current_type() {
    // A fresh descriptor shows what the source advertises now, including after a refused Start.
    ComPtr<mf::IMFPresentationDescriptor> pd;
    EXPECT_EQ(source_->CreatePresentationDescriptor(pd.GetAddressOf()), com::S_OK);
    mf::BOOL selected = mf::FALSE;
    ComPtr<mf::IMFStreamDescriptor> sd;
    EXPECT_EQ(pd->GetStreamDescriptorByIndex(0, &selected, sd.GetAddressOf()), com::S_OK);
    ComPtr<mf::IMFMediaTypeHandler> handler;
    EXPECT_EQ(sd->GetMediaTypeHandler(handler.GetAddressOf()), com::S_OK);
    ComPtr<mf::IMFMediaType> type;
    EXPECT_EQ(handler->GetCurrentMediaType(type.GetAddressOf()), com::S_OK);
    return type;
  }

  // The next sample event's picture; fails the test when another event comes.
  Picture next_picture(ComPtr<mf::IMFSample>* sample_out = nullptr) {
    // MEStreamStarted events left over from a restart are skipped, so callers need not consume
    // them first.
    auto event = next_event(stream_.Get());
    while (event && event_type(event.Get()) == mf::MEStreamStarted) event = next_event(stream_.Get());
    EXPECT_TRUE(event);
    // An empty Picture makes the caller's width checks fail rather than read freed or null data.
    if (!event) return {};
    EXPECT_EQ(event_type(event.Get()), mf::MEMediaSample);
    mf::PROPVARIANT value;
    mf::PropVariantInit(&value);
    EXPECT_EQ(event->GetValue(&value), com::S_OK);
    // A non-object value leaves nothing to read. The PROPVARIANT needs no clearing in that case
    // only because it holds no interface.
    if (value.vt != mf::VT_UNKNOWN) return {};
    ComPtr<mf::IMFSample> sample;
    EXPECT_EQ(value.punkVal->QueryInterface(sample.GetAddressOf()), com::S_OK);
    mf::PropVariantClear(&value);
    ComPtr<mf::IMFMediaBuffer> buffer;
    EXPECT_EQ(sample->GetBufferByIndex(0, buffer.GetAddressOf()), com::S_OK);
    ComPtr<mf::IMFDXGIBuffer> surface;
    EXPECT_EQ(buffer.As(&surface), com::S_OK);
    ComPtr<d3d11::ID3D11Texture2D> texture;
    EXPECT_EQ(surface->GetResource(mf::IID_ID3D11Texture2D, reinterpret_cast<void**>(texture.GetAddressOf())),
              com::S_OK);
    d3d11::D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    // The size comes from the texture, not the media type, so the tests check what was really
    // drawn.
    Picture picture{desc.Width, desc.Height, {}};
    mf::BYTE* data = nullptr;
    mf::DWORD length = 0;
    EXPECT_EQ(buffer->Lock(&data, nullptr, &length), com::S_OK);
    // Four bytes per pixel with no row padding. At 1280 x 720 that is 3,686,400 bytes, and a wider
    // pitch would fail this check.
    EXPECT_EQ(length, desc.Width * desc.Height * 4);
    picture.pixels.resize(length / 4);
    // Copies length bytes into length / 4 entries. The copy happens before Unlock because the
    // pointer is valid only while the buffer is locked.
    std::memcpy(picture.pixels.data(), data, length);
    buffer->Unlock();
    // Passed out only after the pixels are read, so callers can inspect the sample's attributes
    // such as its token and duration.
    if (sample_out != nullptr) *sample_out = sample;
    return picture;
  }

  // Requests a sample and expects MEError with `status` in its place.
  void expect_error_for_next_request(com::HRESULT status) {
    // RequestSample itself still answers S_OK. The failure arrives only as the status of the
    // MEError that takes the sample's place.
    ASSERT_EQ(stream_->RequestSample(nullptr), com::S_OK);
    auto event = next_event(stream_.Get());
    ASSERT_TRUE(event);
    EXPECT_EQ(event_type(event.Get()), mf::MEError);
    com::HRESULT reported = 0;
    event->GetStatus(&reported);
    EXPECT_EQ(reported, status);
  }

  // Declared first, so it is destroyed last, after the COM members below and the destructor's
  // body.
  d3d11::testing::ScopedSharedNamespace namespace_;
  ComPtr<mf::IMFMediaSourceEx> source_;
  ComPtr<mf::IMFStreamDescriptor> own_descriptor_;
  ComPtr<mf::IMFMediaStream> stream_;
};

// --- State machine and events ---

TEST_F(CameraSourceTest, StartRestartStopAndStartAgainQueueTheStandardEvents) {
  // A first Start, after which the stream is new and is announced with MENewStream.
  start_streaming(1920, 1080, 30);

  // A second Start without Stop: MEUpdatedStream instead of MENewStream.
  ASSERT_EQ(start(1280, 720, 60), com::S_OK);
  std::vector<mf::MediaEventType> source_events, stream_events;
  // Exactly two source events and one stream event are read. More reads would wait on queues that
  // this restart does not fill.
  for (int i = 0; i < 2; ++i) source_events.push_back(event_type(next_event(source_.Get()).Get()));
  stream_events.push_back(event_type(next_event(stream_.Get()).Get()));
  EXPECT_EQ(source_events, (std::vector<mf::MediaEventType>{mf::MEUpdatedStream, mf::MESourceStarted}));
  EXPECT_EQ(stream_events, (std::vector<mf::MediaEventType>{mf::MEStreamStarted}));

  ASSERT_EQ(source_->Stop(), com::S_OK);
  // The stream and source queues are separate. The test reads the stream's MEStreamStopped first,
  // so the order between the two queues is not tested.
  EXPECT_EQ(event_type(next_event(stream_.Get()).Get()), mf::MEStreamStopped);
  EXPECT_EQ(event_type(next_event(source_.Get()).Get()), mf::MESourceStopped);
  // Once stopped, a request is refused at the call itself rather than answered with MEError.
  EXPECT_EQ(stream_->RequestSample(nullptr), mf::MF_E_MEDIA_SOURCE_WRONGSTATE);

  // After Stop the stream is new again.
  ASSERT_EQ(start(1920, 1080, 30), com::S_OK);
  EXPECT_EQ(event_type(next_event(source_.Get()).Get()), mf::MENewStream);
  EXPECT_EQ(event_type(next_event(source_.Get()).Get()), mf::MESourceStarted);
  EXPECT_EQ(event_type(next_event(stream_.Get()).Get()), mf::MEStreamStarted);
}

TEST_F(CameraSourceTest, ShutdownTwiceAnswersOkAndLeavesOnlyShutDownAnswers) {
  start_streaming(1280, 720, 30);
  // The second Shutdown must also answer S_OK. Every other call below is then checked after
  // shutdown.
  EXPECT_EQ(source_->Shutdown(), com::S_OK);
  EXPECT_EQ(source_->Shutdown(), com::S_OK);

  ComPtr<mf::IMFMediaEvent> event;
  EXPECT_EQ(source_->GetEvent(mf::MF_EVENT_FLAG_NO_WAIT, event.GetAddressOf()), mf::MF_E_SHUTDOWN);
  EXPECT_EQ(stream_->GetEvent(mf::MF_EVENT_FLAG_NO_WAIT, event.GetAddressOf()), mf::MF_E_SHUTDOWN);
  EXPECT_EQ(stream_->RequestSample(nullptr), mf::MF_E_SHUTDOWN);
  ComPtr<mf::IMFMediaSource> back;
  EXPECT_EQ(stream_->GetMediaSource(back.GetAddressOf()), mf::MF_E_SHUTDOWN);
  mf::DWORD characteristics = 0;
  EXPECT_EQ(source_->GetCharacteristics(&characteristics), mf::MF_E_SHUTDOWN);
  ComPtr<mf::IMFPresentationDescriptor> pd;
  EXPECT_EQ(source_->CreatePresentationDescriptor(pd.GetAddressOf()), mf::MF_E_SHUTDOWN);
  EXPECT_EQ(source_->Stop(), mf::MF_E_SHUTDOWN);
  // Pause gives the same answer before Shutdown too, as FixedAnswersOfTheSourceInterfaces shows,
  // so this line does not test shutdown handling.
  EXPECT_EQ(source_->Pause(), mf::MF_E_INVALID_STATE_TRANSITION);
  EXPECT_EQ(source_->SetD3DManager(nullptr), mf::MF_E_SHUTDOWN);
  ComPtr<mf::IMFAttributes> attributes;
  EXPECT_EQ(source_->GetSourceAttributes(attributes.GetAddressOf()), mf::MF_E_SHUTDOWN);
  // Not checked for shut-down: the stream state.
  mf::MF_STREAM_STATE state = mf::MF_STREAM_STATE_RUNNING;
  ComPtr<mf::IMFMediaStream2> stream2;
  ASSERT_EQ(stream_.As(&stream2), com::S_OK);
  // The stream was running before Shutdown, yet it now answers S_OK and reports stopped.
  EXPECT_EQ(stream2->GetStreamState(&state), com::S_OK);
  EXPECT_EQ(state, mf::MF_STREAM_STATE_STOPPED);
}

TEST_F(CameraSourceTest, RequestsWhileNotStreamingAreRefused) {
  // The stream reaches the caller only with MENewStream, so it is stopped again here.
  start_streaming(1280, 720, 30);
  ASSERT_EQ(source_->Stop(), com::S_OK);
  // The stream refuses requests in the stopped state.
  EXPECT_EQ(stream_->RequestSample(nullptr), mf::MF_E_MEDIA_SOURCE_WRONGSTATE);
  // SetStreamState flips streaming without events.
  ComPtr<mf::IMFMediaStream2> stream2;
  ASSERT_EQ(stream_.As(&stream2), com::S_OK);
  ASSERT_EQ(stream2->SetStreamState(mf::MF_STREAM_STATE_RUNNING), com::S_OK);
  // Only acceptance is checked. No sample is read before the destructor shuts the source down.
  EXPECT_EQ(stream_->RequestSample(nullptr), com::S_OK);
}

// --- Format negotiation ---

struct FormatCase {
  uint32_t width, height, numerator, denominator;
  const com::GUID* subtype;  // null: the offered one
  // The result Start is expected to give for this choice.
  com::HRESULT want;
};

TEST_F(CameraSourceTest, StartAcceptsOnlyTheOfferedTypesAndARefusedOneLeavesTheFormatInForce) {
  // Wine 8 also lets Start take the NV12 choice below among the RGB32 offers: a Windows runner
  // tells whether the source or Wine's media type handler is at fault.
  TOVRA_SKIP_UNDER_WINE(kNoPump);
  // The cases run in order on one running stream, so each refusal is judged against the size of
  // the last accepted case.
  const FormatCase cases[] = {
      {1280, 720, 60, 1, nullptr, com::S_OK},
      {1920, 1080, 30, 1, nullptr, com::S_OK},
      {1280, 720, 30, 1001, nullptr, com::S_OK},  // the denominator is not looked at
      {640, 480, 30, 1, nullptr, mf::MF_E_INVALIDMEDIATYPE},
      {1280, 720, 25, 1, nullptr, mf::MF_E_INVALIDMEDIATYPE},
      {1920, 720, 30, 1, nullptr, mf::MF_E_INVALIDMEDIATYPE},
      {1280, 720, 30, 1, &mf::MFVideoFormat_NV12, mf::MF_E_INVALIDMEDIATYPE},  // the samples are RGB32
  };
  // Starts at 1920 x 1080 at 60, so the first case changes both the size and the rate.
  start_streaming(1920, 1080, 60);
  std::pair<uint32_t, uint32_t> in_force{1920, 1080};
  for (const FormatCase& c : cases) {
    EXPECT_EQ(start(c.width, c.height, c.numerator, c.denominator, c.subtype), c.want)
        << c.width << "x" << c.height << "@" << c.numerator << "/" << c.denominator;
    // Only accepted cases move in_force. A refused case must leave the advertised size as it was.
    if (c.want == com::S_OK) in_force = {c.width, c.height};
    // The caller chose on a copy that shares the source's stream descriptor: a refused
    // choice must not stay advertised.
    EXPECT_EQ(current_size(), in_force) << c.width << "x" << c.height << "@" << c.numerator;
    com::GUID subtype{};
    EXPECT_EQ(current_type()->GetGUID(mf::MF_MT_SUBTYPE, &subtype), com::S_OK);
    // Every offered type is RGB32, so even after the refused NV12 choice the advertised subtype
    // stays RGB32.
    EXPECT_EQ(subtype, mf::MFVideoFormat_RGB32);
  }
  // A Start without a new choice starts the format in force.
  ComPtr<mf::IMFPresentationDescriptor> pd;
  ASSERT_EQ(source_->CreatePresentationDescriptor(pd.GetAddressOf()), com::S_OK);
  mf::PROPVARIANT position;
  mf::PropVariantInit(&position);
  EXPECT_EQ(source_->Start(pd.Get(), nullptr, &position), com::S_OK);

  // The refused formats after the last accepted one (1280 x 720 at 30/1001) left it in force.
  ASSERT_EQ(stream_->RequestSample(nullptr), com::S_OK);
  ComPtr<mf::IMFSample> sample;
  Picture picture = next_picture(&sample);
  EXPECT_EQ(picture.width, 1280u);
  EXPECT_EQ(picture.height, 720u);
  mf::LONGLONG duration = 0;
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->GetSampleDuration(&duration), com::S_OK);
  // Sample times are in 100-nanosecond units, so 10,000,000 / 30, truncated, gives 333,333. The
  // last accepted case asked for 30/1001. The offered 30 fps type was used, because the source
  // matches on the numerator only.
  EXPECT_EQ(duration, 333'333) << "paced at 30";
}

TEST_F(CameraSourceTest, StartChecksItsArgumentsInOrder) {
  ComPtr<mf::IMFPresentationDescriptor> pd;
  ASSERT_EQ(source_->CreatePresentationDescriptor(pd.GetAddressOf()), com::S_OK);
  mf::PROPVARIANT zero;
  mf::PropVariantInit(&zero);
  // A VT_I8 of 0 means start from the beginning, which is the only position the source accepts.
  zero.vt = mf::VT_I8;
  mf::PROPVARIANT later = zero;
  // One second in 100-nanosecond units. It is used to show that a start position later than 0 is
  // refused.
  later.hVal.QuadPart = 10'000'000;
  // Any GUID other than GUID_NULL, used to test the time-format check.
  const com::GUID other_format{1, 2, 3, {4}};

  // Each of the calls that follow breaks exactly one argument and leaves the others valid, so each
  // result belongs to that argument alone.
  EXPECT_EQ(source_->Start(pd.Get(), &other_format, &zero), mf::MF_E_UNSUPPORTED_TIME_FORMAT);
  // A null descriptor gives E_POINTER even though the position is valid.
  EXPECT_EQ(source_->Start(nullptr, nullptr, &zero), com::E_POINTER);
  EXPECT_EQ(source_->Start(pd.Get(), nullptr, nullptr), com::E_POINTER);
  // GUID_NULL is accepted as the time format, so the refusal here comes from the non-zero
  // position.
  EXPECT_EQ(source_->Start(pd.Get(), &mf::GUID_NULL, &later), mf::MF_E_INVALIDREQUEST) << "no seeking";
  ASSERT_EQ(pd->DeselectStream(0), com::S_OK);
  // With stream 0 deselected the request is refused, because the source has only that stream to
  // start.
  EXPECT_EQ(source_->Start(pd.Get(), nullptr, &zero), mf::MF_E_INVALIDREQUEST) << "stream 0 not selected";
  ASSERT_EQ(pd->SelectStream(0), com::S_OK);
  // GUID_NULL behaves like a null time format. With everything valid, Start succeeds.
  EXPECT_EQ(source_->Start(pd.Get(), &mf::GUID_NULL, &zero), com::S_OK);
}

// --- Source methods with fixed answers ---

TEST_F(CameraSourceTest, FixedAnswersOfTheSourceInterfaces) {
  mf::DWORD characteristics = 0;
  EXPECT_EQ(source_->GetCharacteristics(&characteristics), com::S_OK);
  EXPECT_EQ(characteristics, 0x81u);
  EXPECT_EQ(source_->Pause(), mf::MF_E_INVALID_STATE_TRANSITION);

  ComPtr<mf::IMFAttributes> attributes;
  // Only stream 0 exists, so stream 1 is refused.
  EXPECT_EQ(source_->GetStreamAttributes(1, attributes.GetAddressOf()), mf::MF_E_INVALIDSTREAMNUMBER);
  ASSERT_EQ(source_->GetStreamAttributes(0, attributes.GetAddressOf()), com::S_OK);
  com::GUID category;
  EXPECT_EQ(attributes->GetGUID(mf::MF_DEVICESTREAM_STREAM_CATEGORY, &category), com::S_OK);
  EXPECT_EQ(category, mf::PINNAME_VIDEO_CAPTURE);

  ComPtr<mf::IMFSampleAllocatorControl> allocator;
  ASSERT_EQ(source_.As(&allocator), com::S_OK);
  mf::DWORD input = 7;
  // Both outputs start with values the source should overwrite, so the checks show that both are
  // written.
  mf::MFSampleAllocatorUsage usage = mf::MFSampleAllocatorUsage_DoesNotAllocate;
  EXPECT_EQ(allocator->GetAllocatorUsage(0, &input, &usage), com::S_OK);
  EXPECT_EQ(input, 0u);
  EXPECT_EQ(usage, mf::MFSampleAllocatorUsage_UsesProvidedAllocator);
  EXPECT_EQ(allocator->GetAllocatorUsage(1, &input, &usage), mf::MF_E_INVALIDSTREAMNUMBER);
  // A null input-stream pointer is refused even though the usage pointer is valid.
  EXPECT_EQ(allocator->GetAllocatorUsage(0, nullptr, &usage), com::E_POINTER);
  EXPECT_EQ(allocator->SetDefaultAllocator(0, nullptr), com::S_OK);
  // Stream numbers are checked here too, with 2 refused like 1 above.
  EXPECT_EQ(allocator->SetDefaultAllocator(2, nullptr), mf::MF_E_INVALIDSTREAMNUMBER);
  // Something that is no sample allocator is refused.
  EXPECT_EQ(allocator->SetDefaultAllocator(0, attributes.Get()), com::E_NOINTERFACE);

  ComPtr<mf::IMFGetService> service;
  ASSERT_EQ(source_.As(&service), com::S_OK);
  // out starts by pointing at itself, so the check below shows that a failing GetService sets it
  // to null.
  void* out = &out;
  EXPECT_EQ(service->GetService(mf::GUID_NULL, com::IID_IUnknown, &out), mf::MF_E_UNSUPPORTED_SERVICE);
  EXPECT_EQ(out, nullptr);

  ComPtr<mf::IKsControl> ks;
  ASSERT_EQ(source_.As(&ks), com::S_OK);
  mf::KSPROPERTY property{};
  mf::ULONG returned = 5;
  // KsProperty's result is compared as a raw HRESULT. returned starts at 5 so the test sees it
  // reset to 0.
  EXPECT_EQ(ks->KsProperty(&property, sizeof property, nullptr, 0, &returned), 0x80070492u);
  EXPECT_EQ(returned, 0u);
  returned = 5;
  EXPECT_EQ(ks->KsMethod(&property, sizeof property, nullptr, 0, &returned), com::E_NOTIMPL);
  EXPECT_EQ(returned, 0u);
  // KsEvent is given a null returned-bytes pointer and still answers E_NOTIMPL.
  EXPECT_EQ(ks->KsEvent(&property, sizeof property, nullptr, 0, nullptr), com::E_NOTIMPL);
}

TEST_F(CameraSourceTest, InterfaceTableOfSourceAndStream) {
  start_streaming(1280, 720, 30);
  const com::IID source_iids[] = {com::IID_IUnknown,          com::IID_IInspectable,     com::IID_IAgileObject,
                                  com::IID_IMarshal,          com::IID_IWeakReferenceSource, mf::IID_IMFMediaSourceEx,
                                  mf::IID_IMFMediaSource,     mf::IID_IMFMediaEventGenerator,
                                  mf::IID_IMFSampleAllocatorControl, mf::IID_IMFGetService, mf::IID_IKsControl};
  for (const com::IID& iid : source_iids) {
    ComPtr<com::IUnknown> out;
    // Every listed interface must resolve on the source, whatever the stream's state.
    EXPECT_EQ(source_->QueryInterface(iid, reinterpret_cast<void**>(out.GetAddressOf())), com::S_OK)
        << com::guid_text(iid).text;
  }
  // Interfaces of the other object fail.
  for (const com::IID& iid : {mf::IID_IMFMediaStream, mf::IID_IMFMediaStream2, mf::IID_IMFActivate}) {
    // Seeded with a non-null value so the test sees a failed query null it.
    void* out = &out;
    EXPECT_EQ(source_->QueryInterface(iid, &out), com::E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
  }
  for (const com::IID& iid : {mf::IID_IMFMediaStream, mf::IID_IMFMediaStream2, mf::IID_IMFMediaEventGenerator,
                              com::IID_IMarshal, com::IID_IInspectable}) {
    ComPtr<com::IUnknown> out;
    // The stream also answers for the event generator, IMarshal and IInspectable, but not for
    // IKsControl, which only the source serves.
    EXPECT_EQ(stream_->QueryInterface(iid, reinterpret_cast<void**>(out.GetAddressOf())), com::S_OK);
  }
  void* out = nullptr;
  EXPECT_EQ(stream_->QueryInterface(mf::IID_IKsControl, &out), com::E_NOINTERFACE);
  // A null output pointer gives E_POINTER rather than E_NOINTERFACE.
  EXPECT_EQ(stream_->QueryInterface(mf::IID_IKsControl, nullptr), com::E_POINTER);

  // One identity, whatever interface it is asked through.
  ComPtr<com::IUnknown> a, b;
  ComPtr<mf::IKsControl> ks;
  // Going out through IKsControl and back to IUnknown must give the same pointer as asking the
  // source directly.
  ASSERT_EQ(source_.As(&ks), com::S_OK);
  ASSERT_EQ(source_->QueryInterface(a.GetAddressOf()), com::S_OK);
  ASSERT_EQ(ks->QueryInterface(b.GetAddressOf()), com::S_OK);
  EXPECT_EQ(a.Get(), b.Get());

  // IMarshal is the free-threaded marshaler.
  ComPtr<com::IMarshal> marshal;
  ASSERT_EQ(source_.As(&marshal), com::S_OK);
  com::CLSID unmarshaler;
  // In process, where it names itself; in other contexts it defers to the standard marshaler.
  constexpr com::DWORD kInProcess = 3;  // MSHCTX_INPROC
  EXPECT_EQ(marshal->GetUnmarshalClass(com::IID_IUnknown, nullptr, kInProcess, nullptr, 0, &unmarshaler), com::S_OK);
  // In-process marshaling names the free-threaded marshaler's class.
  EXPECT_EQ(unmarshaler, com::CLSID_InProcFreeMarshaler);
}

TEST_F(CameraSourceTest, WeakReferenceResolvesOnlyWhileTheSourceLives) {
  ComPtr<com::IWeakReferenceSource> weak_source;
  ASSERT_EQ(source_.As(&weak_source), com::S_OK);
  ComPtr<com::IWeakReference> weak;
  ASSERT_EQ(weak_source->GetWeakReference(weak.GetAddressOf()), com::S_OK);
  // Only source_ now holds the source. The weak reference adds no strong reference.
  weak_source.Reset();
  ComPtr<com::IInspectable> resolved;
  // While source_ lives, Resolve gives a live IMFMediaSource.
  ASSERT_EQ(weak->Resolve(mf::IID_IMFMediaSource, resolved.GetAddressOf()), com::S_OK);
  EXPECT_TRUE(resolved);
  resolved.Reset();

  // Shutdown comes first because the shared record holds the source until Shutdown. Without it,
  // the Reset would not drop the last strong reference.
  source_->Shutdown();
  source_.Reset();
  // With the source gone, Resolve still answers S_OK but gives a null result.
  ASSERT_EQ(weak->Resolve(mf::IID_IMFMediaSource, resolved.GetAddressOf()), com::S_OK);
  EXPECT_FALSE(resolved);
}

// --- Samples ---

TEST_F(CameraSourceTest, WithoutTheDesktopProgramSamplesShowTheClearColourAtTheNegotiatedSize) {
  TOVRA_SKIP_UNDER_WINE(kNoPump);
  start_streaming(1280, 720, 30);
  ComPtr<mf::IMFAttributes> token;
  ASSERT_EQ(mf::MFCreateAttributes(token.GetAddressOf(), 1), com::S_OK);
  // Two requests, the first with a token and the second without. Their samples are read back in
  // request order.
  ASSERT_EQ(stream_->RequestSample(token.Get()), com::S_OK);
  ASSERT_EQ(stream_->RequestSample(nullptr), com::S_OK);

  ComPtr<mf::IMFSample> sample;
  Picture picture = next_picture(&sample);
  ASSERT_EQ(picture.width, 1280u);
  ASSERT_EQ(picture.height, 720u);
  // Opposite corners are checked, so the whole 1280 x 720 surface is known to have been cleared.
  EXPECT_LE(channel_distance(picture.at(0, 0), kCleared), 1u);
  EXPECT_LE(channel_distance(picture.at(1279, 719), kCleared), 1u);
  ComPtr<com::IUnknown> attached, expected;
  // The token comes back as the same IUnknown identity that was passed in, not a copy.
  ASSERT_EQ(sample->GetUnknown(mf::MFSampleExtension_Token, com::IID_IUnknown,
                               reinterpret_cast<void**>(attached.GetAddressOf())),
            com::S_OK);
  ASSERT_EQ(token->QueryInterface(expected.GetAddressOf()), com::S_OK);
  EXPECT_EQ(attached.Get(), expected.Get());
  mf::LONGLONG duration = 0;
  EXPECT_EQ(sample->GetSampleDuration(&duration), com::S_OK);
  // 10,000,000 / 30, truncated, in 100-nanosecond units, for the 30 fps type.
  EXPECT_EQ(duration, 333'333);
  mf::UINT32 clean = 0;
  EXPECT_EQ(sample->GetUINT32(mf::MFSampleExtension_CleanPoint, &clean), com::S_OK);
  // Each sample is marked as a clean point.
  EXPECT_EQ(clean, 1u);

  // A request without a token gets a sample without one.
  next_picture(&sample);
  EXPECT_EQ(sample->GetItem(mf::MFSampleExtension_Token, nullptr), mf::MF_E_ATTRIBUTENOTFOUND);
}

// A second process holds the mutex: forked, Linux's.
#ifndef _WIN32
TEST_F(CameraSourceTest, SamplesShowTheSharedPictureScaledAndRepeatItWhileTheMutexIsBusy) {
  // A device of the test's own, acting as the desktop program's side that writes the shared frame.
  auto gpu = decode::create_device();
  ASSERT_TRUE(gpu);
  auto transport = create_frame_transport(*gpu);
  ASSERT_TRUE(transport) << transport.error().chain();
  // Left half red, right half green, written through the writer's own path.
  decode::DecodedFrame frame;
  frame.texture = d3d11::testing::make_bgra(gpu->device.Get(), kFrameWidth, kFrameHeight, 1, 1,
                                            [](uint32_t, uint32_t x, uint32_t) {
                                              // Columns left of the middle are red and the rest
                                              // green, so the halves survive scaling.
                                              return x < kFrameWidth / 2 ? bgra(255, 0, 0) : bgra(0, 255, 0);
                                            });
  auto processor = decode::VideoProcessor::create(*gpu, kFrameWidth, kFrameHeight, kFrameWidth, kFrameHeight, 30);
  ASSERT_TRUE(processor);
  // Writes the two-colour frame into the shared frame texture before the source is started.
  ASSERT_TRUE(write_frame(**transport, **processor, frame, decode::Mirror::Off));

  // The frame is scaled to 1280 x 720. Columns 10 and 1270 lie well inside the red and green
  // halves, away from the blended seam in the middle.
  start_streaming(1280, 720, 60);
  ASSERT_EQ(stream_->RequestSample(nullptr), com::S_OK);
  Picture picture = next_picture();
  ASSERT_EQ(picture.width, 1280u);
  EXPECT_LE(channel_distance(picture.at(10, 360), bgra(255, 0, 0)), 2u);
  // The tolerance is 2 here, against 1 for a plain clear, to allow for filtering while scaling.
  EXPECT_LE(channel_distance(picture.at(1270, 360), bgra(0, 255, 0)), 2u);

  // The writer clears the texture while another process holds it: the pump cannot have
  // it and repeats the last picture it copied.
  ASSERT_TRUE(clear_frame(**transport));
  d3d11::testing::MutexHolder holder(kFrameTextureName);
  // The request must wait until the other process really holds the mutex. Otherwise the pump could
  // copy the cleared picture first and the check would fail.
  ASSERT_TRUE(holder.wait_until_holding());
  ASSERT_EQ(stream_->RequestSample(nullptr), com::S_OK);
  picture = next_picture();
  EXPECT_LE(channel_distance(picture.at(10, 360), bgra(255, 0, 0)), 2u);
  EXPECT_EQ(holder.let_go(), 0);

  // With the mutex free, the pump copies again and now shows the cleared texture.
  ASSERT_EQ(stream_->RequestSample(nullptr), com::S_OK);
  picture = next_picture();
  EXPECT_LE(channel_distance(picture.at(10, 360), kCleared), 1u);
}
#endif

// The camera service gives a device and a sample allocator: the pump draws each picture
// straight into the allocator's samples while they are textures of that device, and into
// textures of its own while the allocator has none free or gives another device's.
TEST_F(CameraSourceTest, PicturesAreDrawnIntoTheSamplesOfTheCameraServicesAllocator) {
  // The reason passed when the test is skipped under Wine.
  TOVRA_SKIP_UNDER_WINE("keyed mutex on shared textures nor video processor for the frame transport");
  auto gpu = decode::create_device();
  ASSERT_TRUE(gpu);
  auto transport = create_frame_transport(*gpu);
  ASSERT_TRUE(transport) << transport.error().chain();
  decode::DecodedFrame frame;
  frame.texture = d3d11::testing::make_bgra(gpu->device.Get(), kFrameWidth, kFrameHeight, 1, 1,
                                            [](uint32_t, uint32_t x, uint32_t) {
                                              return x < kFrameWidth / 2 ? bgra(255, 0, 0) : bgra(0, 255, 0);
                                            });
  auto processor = decode::VideoProcessor::create(*gpu, kFrameWidth, kFrameHeight, kFrameWidth, kFrameHeight, 30);
  ASSERT_TRUE(processor);
  ASSERT_TRUE(write_frame(**transport, **processor, frame, decode::Mirror::Off));

  struct Case {
    const char* what;
    bool same_device;
    size_t capacity;         // samples the allocator gives in all (the set-up tries one)
    int from_allocator;      // of the 3 samples requested
  };
  // In the second case, capacity 2 less the one sample taken during set-up leaves one for the
  // three requests. The other two are drawn into the pump's own textures.
  const Case cases[] = {
      {"textures of the source's device", true, 100, 3},
      {"one sample left after the set-up", true, 2, 1},
      {"textures of another device", false, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two fresh devices per case. The allocator gets one of them, depending on same_device.
    auto device = decode::create_device();
    ASSERT_TRUE(device);
    auto other = decode::create_device();
    ASSERT_TRUE(other);
    mf::UINT32 token = 0;
    ComPtr<mf::IMFDXGIDeviceManager> manager;
    ASSERT_EQ(mf::MFCreateDXGIDeviceManager(&token, manager.GetAddressOf()), com::S_OK);
    ASSERT_EQ(manager->ResetDevice(device->device.Get(), token), com::S_OK);
    auto allocator = com::adopt(new testing::FakeAllocator(c.same_device ? device->device : other->device, c.capacity));

    // Each case gets a new source, so it starts without a device manager or allocator. The old
    // source is shut down first, as in the destructor.
    if (source_) source_->Shutdown();
    stream_.Reset();
    source_.Reset();
    ASSERT_EQ(create_camera_source(source_.GetAddressOf()), com::S_OK);
    ComPtr<mf::IMFSampleAllocatorControl> control;
    ASSERT_EQ(source_.As(&control), com::S_OK);
    // Both the device manager and the allocator are given before Start, so the set-up at the first
    // request sees them.
    ASSERT_EQ(source_->SetD3DManager(manager.Get()), com::S_OK);
    ASSERT_EQ(control->SetDefaultAllocator(0, allocator.Get()), com::S_OK);
    start_streaming(1280, 720, 60);
    int from_allocator = 0;
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(stream_->RequestSample(nullptr), com::S_OK);
      ComPtr<mf::IMFSample> sample;
      const Picture picture = next_picture(&sample);
      ASSERT_EQ(picture.width, 1280u);
      // Every sample shows the frame, whether it was drawn into an allocator texture or one of the
      // pump's own.
      EXPECT_LE(channel_distance(picture.at(10, 360), bgra(255, 0, 0)), 2u);
      EXPECT_LE(channel_distance(picture.at(1270, 360), bgra(0, 255, 0)), 2u);
      EXPECT_EQ(sample->GetItem(mf::MFSampleExtension_Token, nullptr), mf::MF_E_ATTRIBUTENOTFOUND)
          << "no token of an earlier use";
      ComPtr<mf::IMFMediaBuffer> buffer;
      ComPtr<mf::IMFDXGIBuffer> surface;
      ComPtr<d3d11::ID3D11Texture2D> texture;
      ASSERT_EQ(sample->GetBufferByIndex(0, buffer.GetAddressOf()), com::S_OK);
      ASSERT_EQ(buffer.As(&surface), com::S_OK);
      ASSERT_EQ(surface->GetResource(mf::IID_ID3D11Texture2D, reinterpret_cast<void**>(texture.GetAddressOf())),
                com::S_OK);
      // made tells whether the texture behind this sample came from the allocator.
      from_allocator += allocator->made(texture.Get()) ? 1 : 0;
    }
    EXPECT_EQ(from_allocator, c.from_allocator);
    // Even the case whose textures belong to another device initialises the allocator at the
    // negotiated size.
    EXPECT_EQ(allocator->size(), std::make_pair(1280u, 720u)) << "initialised for the format";
  }
}

TEST_F(CameraSourceTest, FormatChangeRebuildsThePipelineAtTheNextRequest) {
  TOVRA_SKIP_UNDER_WINE(kNoPump);
  start_streaming(1920, 1080, 30);
  ASSERT_EQ(stream_->RequestSample(nullptr), com::S_OK);
  // The first pipeline is built for 1920 x 1080.
  EXPECT_EQ(next_picture().width, 1920u);
  // Restarted without a Stop. The new size appears only when the next request is served.
  ASSERT_EQ(start(1280, 720, 60), com::S_OK);
  next_event(stream_.Get());  // MEStreamStarted
  ASSERT_EQ(stream_->RequestSample(nullptr), com::S_OK);
  Picture picture = next_picture();
  EXPECT_EQ(picture.width, 1280u);
  EXPECT_EQ(picture.height, 720u);
}

// Failures forced through the stand-in: Linux's.
#ifndef _WIN32
TEST_F(CameraSourceTest, AFailedSetUpReportsOneErrorAndThenSilenceUntilTheNextStart) {
  start_streaming(1280, 720, 30);
  {
    d3d11::stand_in::ScopedFaults faults;
    // Device creation fails once, during the set-up done for the first request.
    faults.force(d3d11::stand_in::Call::D3D11CreateDevice, com::E_FAIL);
    // The failed set-up is reported once, as the MEError for the request that triggered it.
    expect_error_for_next_request(com::E_FAIL);
  }
  // With the failures lifted, the pump still does not retry for the same format. The request gets
  // no event within 200 ms.
  ASSERT_EQ(stream_->RequestSample(nullptr), com::S_OK);
  EXPECT_FALSE(next_event(stream_.Get(), 200ms)) << "requests of the failed format are dropped";

  // A Start of the same format sets up again (the camera service may have given a device
  // manager meanwhile).
  ASSERT_EQ(start(1280, 720, 30), com::S_OK);
  next_event(stream_.Get());  // MEStreamStarted
  ASSERT_EQ(stream_->RequestSample(nullptr), com::S_OK);
  // The new Start set up again, and the request is served at 1280 x 720.
  EXPECT_EQ(next_picture().width, 1280u);

  // Another format sets up again.
  ASSERT_EQ(start(1920, 1080, 30), com::S_OK);
  next_event(stream_.Get());  // MEStreamStarted
  ASSERT_EQ(stream_->RequestSample(nullptr), com::S_OK);
  EXPECT_EQ(next_picture().width, 1920u);
}
#endif

// Forces the stand-in to have no video processor; on Windows the camera host's test under Wine
// covers a device without one.
#ifndef _WIN32
// A device without a video processor (some drivers, and emulated ones) still serves the clear
// colour while the desktop program is not running; only a sample that finds the frame texture
// fails, with the reason the processor could not be made.
TEST_F(CameraSourceTest, WithoutAVideoProcessorOnlySamplesThatFindTheFrameTextureFail) {
  d3d11::stand_in::ScopedFaults faults;
  // Every attempt to make a video processor fails with E_NOTIMPL for the whole test.
  faults.force(d3d11::stand_in::Call::CreateVideoProcessor, com::E_NOTIMPL);
  start_streaming(1280, 720, 30);
  ASSERT_EQ(stream_->RequestSample(nullptr), com::S_OK);
  Picture picture = next_picture();
  ASSERT_EQ(picture.width, 1280u);
  // With no frame texture to find, the centre pixel still shows the clear colour.
  EXPECT_LE(channel_distance(picture.at(640, 360), kCleared), 1u);

  auto gpu = decode::create_device();
  ASSERT_TRUE(gpu);
  auto transport = create_frame_transport(*gpu);
  ASSERT_TRUE(transport) << transport.error().chain();
  // The frame texture now exists, so the next sample needs the processor that could not be made.
  ASSERT_TRUE(clear_frame(**transport));
  // The status is the processor's own failure, E_NOTIMPL, rather than a generic error.
  expect_error_for_next_request(com::E_NOTIMPL);

  // Destroys the transport. Samples find no frame texture again and go back to the clear colour.
  transport->reset();
  ASSERT_EQ(stream_->RequestSample(nullptr), com::S_OK);
  EXPECT_LE(channel_distance(next_picture().at(640, 360), kCleared), 1u);
}
#endif

TEST_F(CameraSourceTest, StopDropsTheRequestsMadeBeforeIt) {
  TOVRA_SKIP_UNDER_WINE(kNoPump);
  start_streaming(1280, 720, 60);
  ComPtr<mf::IMFAttributes> before, after;
  ASSERT_EQ(mf::MFCreateAttributes(before.GetAddressOf(), 1), com::S_OK);
  ASSERT_EQ(mf::MFCreateAttributes(after.GetAddressOf(), 1), com::S_OK);
  // Sixty requests are queued before Stop, all carrying the token `before`.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(stream_->RequestSample(before.Get()), com::S_OK);
  ASSERT_EQ(source_->Stop(), com::S_OK);
  // Restarts at the same format. Only the two requests made after this carry the token `after`.
  ASSERT_EQ(start(1280, 720, 60), com::S_OK);
  ASSERT_EQ(stream_->RequestSample(after.Get()), com::S_OK);
  ASSERT_EQ(stream_->RequestSample(after.Get()), com::S_OK);

  ComPtr<com::IUnknown> before_token, after_token;
  ASSERT_EQ(before->QueryInterface(before_token.GetAddressOf()), com::S_OK);
  ASSERT_EQ(after->QueryInterface(after_token.GetAddressOf()), com::S_OK);
  // Samples seen after the second MEStreamStarted, by the request's token.
  int restarted = 0, stale = 0, answered = 0;
  while (answered < 2) {
    auto event = next_event(stream_.Get());
    ASSERT_TRUE(event) << answered << " of 2 answered";
    const mf::MediaEventType type = event_type(event.Get());
    // Events up to and including the first MEStreamStarted seen here belong to the stop and
    // restart. Samples before it are ignored.
    if (type == mf::MEStreamStarted) ++restarted;
    if (type != mf::MEMediaSample || restarted == 0) continue;
    mf::PROPVARIANT value;
    mf::PropVariantInit(&value);
    ASSERT_EQ(event->GetValue(&value), com::S_OK);
    ComPtr<mf::IMFSample> sample;
    ASSERT_EQ(value.punkVal->QueryInterface(sample.GetAddressOf()), com::S_OK);
    mf::PropVariantClear(&value);
    ComPtr<com::IUnknown> token;
    ASSERT_EQ(sample->GetUnknown(mf::MFSampleExtension_Token, com::IID_IUnknown,
                                 reinterpret_cast<void**>(token.GetAddressOf())),
              com::S_OK);
    if (token.Get() == after_token.Get()) ++answered;
    // A sample carrying the token `before` after the restart means a request from before Stop was
    // still served.
    if (token.Get() == before_token.Get()) ++stale;
  }
  // One sample may have been on its way when Stop came.
  EXPECT_LE(stale, 1);
}

#ifndef _WIN32
TEST_F(CameraSourceTest, AFailedSampleIsReportedForThatRequestOnly) {
  start_streaming(1280, 720, 30);
  {
    mf::stand_in::ScopedFaults faults;
    // Sample creation fails once, for the next request only.
    faults.force(mf::stand_in::Call::MFCreateSample, com::E_OUTOFMEMORY);
    expect_error_for_next_request(com::E_OUTOFMEMORY);
  }
  ASSERT_EQ(stream_->RequestSample(nullptr), com::S_OK);
  // The pipeline is not torn down by that failure, and the next request is served normally.
  EXPECT_EQ(next_picture().width, 1280u);
}
#endif

// --- Lifetime ---

TEST_F(CameraSourceTest, ThePumpKeepsTheLibraryInUseUntilItHasEndedAndBeenJoined) {
  start_streaming(1280, 720, 30);
  // The pump is asked to end before any COM reference is dropped.
  ASSERT_EQ(source_->Shutdown(), com::S_OK);
  stream_.Reset();
  own_descriptor_.Reset();
  source_.Reset();
  // Every COM object is gone; the pump, ended or not, has not been joined yet.
  EXPECT_EQ(unjoined_pumps(), 1u);
  // While the pump is not joined, object_count stays above zero, so the library is still in use.
  EXPECT_GE(object_count.load(), 1);
  // Once becomes_unloadable succeeds, no pump is left unjoined.
  EXPECT_TRUE(testing::becomes_unloadable());
  EXPECT_EQ(unjoined_pumps(), 0u);
}

}  // namespace
}  // namespace vcam
