/*
 * Tests the writer's side of the named frame texture: creation and clean-up, clearing, picture and
 * test-pattern writes, the mapping of keyed-mutex results to errors, and stopping a virtual
 * camera. The fixture makes the writer's device and a second device that opens the texture by name
 * and reads it under the keyed mutex, as a reader in another process would. Outside Windows,
 * `stand_in::ScopedFaults` forces chosen results on named calls and `stand_in::call_count` counts
 * calls. Each failure test then checks both which error wins and how often the mutex was released.
 * Forked `MutexHolder` processes hold the mutex, or die holding it, so that writes must skip or
 * take the texture over.
 */
#include "vcam/src/transport/frame_transport.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "base/testing/wine.h"
#include "platform/com/object.h"
#include "platform/d3d11/test_support.h"
#ifndef _WIN32
#include <sys/stat.h>

#include "platform/d3d11/faults.h"
#endif

namespace vcam {
namespace {

using namespace d3d11;
using d3d11::testing::bgra;
using d3d11::testing::channel_distance;
using d3d11::testing::Image;
using d3d11::testing::Yuv;
#ifndef _WIN32
using d3d11::testing::empty;
using d3d11::testing::FaultCase;
using d3d11::testing::forced;
using d3d11::testing::refused;
using stand_in::Call;
using stand_in::QueryAnswer;
#endif

// The transport shares its texture with a keyed mutex, and the writer draws with the video
// processor.
constexpr const char* kNoTransport =
    "keyed mutex nor IDXGIResource1 on shared textures, nor Direct3D 11 video processor, for the frame transport";

// `kClearColor` at 8 bits: 0.04, 0.05 and 0.06 times 255 give 10.2, 12.75 and 15.3, which round to
// 10, 13 and 15.
constexpr uint32_t kCleared = bgra(10, 13, 15);  // RGBA (0.04, 0.05, 0.06, 1.0)
constexpr uint32_t kRed = bgra(255, 0, 0);
constexpr uint32_t kGreen = bgra(0, 255, 0);

#ifndef _WIN32
// AddRef followed by Release returns the count as it was, so the helper reads a reference count
// without changing it. This lets a test compare the device's count before and after a failed
// creation.
uint32_t references(IUnknown* object) {
  object->AddRef();
  return object->Release();
}
#endif

// Each test gets a fresh writer device in `gpu_` and a separate reader device. The shared name is
// scoped by `namespace_`.
class FrameTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped under Wine for the reason given in `kNoTransport`.
    TOVRA_SKIP_UNDER_WINE(kNoTransport);
    auto gpu = decode::create_device();
    ASSERT_TRUE(gpu);
    gpu_ = *gpu;
    // A second device, so reads go through the shared name rather than through the writer's own
    // texture pointer.
    reader_ = d3d11::testing::make_device();
  }

  // Uses EXPECT rather than ASSERT, because gtest's ASSERT cannot return from a function that
  // returns a value. On failure it returns null, and callers ASSERT on that.
  std::unique_ptr<FrameTransport> make_transport() {
    auto transport = create_frame_transport(gpu_);
    EXPECT_TRUE(transport) << transport.error().chain();
    return transport ? std::move(*transport) : nullptr;
  }

  // What a reader sees: the texture opened by name, read under its keyed mutex.
  Image read_frame() {
    ComPtr<ID3D11Device1> device1;
    EXPECT_EQ(reader_.device.As(&device1), S_OK);
    ComPtr<ID3D11Texture2D> texture;
    EXPECT_EQ(device1->OpenSharedResourceByName(kFrameTextureName, DXGI_SHARED_RESOURCE_READ, com::iid_of<d3d11::ID3D11Texture2D>(),
                                           reinterpret_cast<void**>(texture.GetAddressOf())),
              S_OK);
    if (!texture) return {};
    ComPtr<IDXGIKeyedMutex> mutex;
    EXPECT_EQ(texture.As(&mutex), S_OK);
    // Waits up to 5 s, far longer than the writer's 5 ms picture wait, so the reader outlasts any
    // writer that holds the mutex for one draw.
    EXPECT_EQ(mutex->AcquireSync(0, 5000), S_OK);
    Image image = d3d11::testing::read_bgra(reader_, texture.Get());
    EXPECT_EQ(mutex->ReleaseSync(0), S_OK);
    return image;
  }

  // The open succeeds only while a handle keeps the name alive. The tests use it to check that a
  // dropped transport, or a failed creation, closed its handle.
  bool name_exists() {
    ComPtr<ID3D11Device1> device1;
    EXPECT_EQ(reader_.device.As(&device1), S_OK);
    ComPtr<ID3D11Texture2D> texture;
    return device1->OpenSharedResourceByName(kFrameTextureName, DXGI_SHARED_RESOURCE_READ, com::iid_of<d3d11::ID3D11Texture2D>(),
                                           reinterpret_cast<void**>(texture.GetAddressOf())) ==
           S_OK;
  }

  // A decoded picture: left half red, right half green, at the stream's size.
  decode::DecodedFrame picture(uint32_t width = 1280, uint32_t height = 720) {
    decode::DecodedFrame frame;
    // The callback picks the colour by column. At the default width of 1280, x from 0 to 639 is
    // red and x from 640 to 1279 is green.
    frame.texture = d3d11::testing::make_nv12(gpu_.device.Get(), width, height, 1, [&](uint32_t, uint32_t x, uint32_t) {
      return x < width / 2 ? Yuv{54, 99, 255} : Yuv{182, 30, 12};
    });
    return frame;
  }

  std::unique_ptr<decode::VideoProcessor> processor(uint32_t width = 1280, uint32_t height = 720) {
    // Scales from the picture's size to the frame texture's size, by default 1280 x 720 up to 1920
    // x 1080, a factor of 1.5.
    auto vp = decode::VideoProcessor::create(gpu_, width, height, kFrameWidth, kFrameHeight, 30);
    EXPECT_TRUE(vp);
    return vp ? std::move(*vp) : nullptr;
  }

  // Declared first, so it is constructed before every other member and destroyed after them.
  d3d11::testing::ScopedSharedNamespace namespace_;
#ifndef _WIN32
  stand_in::ScopedFaults faults_;
#endif
  decode::GpuDevice gpu_;
  d3d11::testing::Device reader_;
};

// --- Creation ---

TEST_F(FrameTransportTest, PublishesTheClearedFrameTextureUntilDropped) {
  auto transport = make_transport();
  ASSERT_TRUE(transport);
  D3D11_TEXTURE2D_DESC desc{};
  transport->texture()->GetDesc(&desc);
  EXPECT_EQ(desc.Width, 1920u);
  EXPECT_EQ(desc.Height, 1080u);
  EXPECT_EQ(desc.Format, DXGI_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(desc.MipLevels, 1u);
  EXPECT_EQ(desc.ArraySize, 1u);
  EXPECT_EQ(desc.BindFlags, 0x28u);
  EXPECT_EQ(desc.MiscFlags, 0x900u);

#ifndef _WIN32  // the stand-in's shared memory
  struct stat st {};
  const std::string path = "/dev/shm" + stand_in::shm_name(kFrameTextureName);
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "owner only";
#endif

  const Image image = read_frame();
  ASSERT_EQ(image.width, 1920u);
  EXPECT_EQ(image.at(0, 0), kCleared);
  EXPECT_EQ(image.at(1919, 1079), kCleared);

  // A second writer on the same name fails while the first lives. Once the first is dropped, its
  // destructor has closed the shared handle and the name is gone.
  auto second = create_frame_transport(gpu_);
  ASSERT_FALSE(second) << "one writer per name";
  EXPECT_EQ(second.error().platform_code(), DXGI_ERROR_NAME_ALREADY_EXISTS);

  transport.reset();
  EXPECT_FALSE(name_exists());
}

// Failures forced through the stand-in: Linux's.
#ifndef _WIN32
TEST_F(FrameTransportTest, CreationFailuresReleaseWhatWasMade) {
  // In each case creation fails at a later step, and everything made before that step must be
  // released. For the descriptor, code 87 is positive and becomes 0x80070000 | 0x57 = 0x80070057,
  // while code 0 passes the `<= 0` test and stays 0.
  const FaultCase cases[] = {
      forced("texture", Call::CreateTexture2D, E_OUTOFMEMORY),
      refused("resource query", Iid::IDXGIResource1),
      empty("empty resource", Iid::IDXGIResource1),
      // The descriptor's failure is the last Win32 error as an HRESULT; 0 is kept as it is.
      forced("descriptor", Call::ConvertStringSecurityDescriptor, 87, 0x80070057),
      forced("descriptor without error", Call::ConvertStringSecurityDescriptor, 0, 0),
      forced("shared handle", Call::CreateSharedHandle, DXGI_ERROR_NAME_ALREADY_EXISTS),
      refused("keyed mutex", Iid::IDXGIKeyedMutex),
      empty("empty keyed mutex", Iid::IDXGIKeyedMutex),
      forced("clear", Call::AcquireSync, WAIT_TIMEOUT, 0x80070102),
  };
  // Taken once as the baseline: every failed creation must give back each reference it took on the
  // device.
  const uint32_t device_refs = references(gpu_.device.Get());
  for (const FaultCase& c : cases) {
    {
      stand_in::ScopedFaults faults;
      c.arrange(faults);
      auto transport = create_frame_transport(gpu_);
      ASSERT_FALSE(transport) << c.what;
      EXPECT_EQ(transport.error().platform_code(), c.want) << c.what << ": " << transport.error().chain();
    }
    EXPECT_FALSE(name_exists()) << c.what << ": the handle was closed";
    EXPECT_EQ(references(gpu_.device.Get()), device_refs) << c.what << ": the device pair was released";
  }
  // A normal creation after all the cases shows that none of them left the name, or a fault,
  // behind.
  EXPECT_TRUE(make_transport()) << "nothing left behind";
}

// --- Clearing ---

TEST_F(FrameTransportTest, ClearFrameResultsAndTheirPrecedence) {
  auto transport = make_transport();
  ASSERT_TRUE(transport);
  struct Case {
    const char* what;
    void (*arrange)(stand_in::ScopedFaults&);
    std::optional<HRESULT> want;  // none: success
    uint64_t releases;
  };
  // `releases` is 1 only where `AcquireSync` succeeded. Always answering WAIT_ABANDONED gives 1 +
  // 4 tries, after which 0x80 maps to 0x80070080.
  const Case cases[] = {
      {"cleared", [](stand_in::ScopedFaults&) {}, std::nullopt, 1},
      {"busy past 250 ms", [](stand_in::ScopedFaults& f) { f.force(Call::AcquireSync, WAIT_TIMEOUT); }, 0x80070102, 0},
      // One dead holder is taken over (below); holders that keep dying fail the clear.
      {"abandoned again and again", [](stand_in::ScopedFaults& f) { f.force(Call::AcquireSync, WAIT_ABANDONED); },
       0x80070080, 0},
      {"failed wait", [](stand_in::ScopedFaults& f) { f.force(Call::AcquireSync, DXGI_ERROR_DEVICE_REMOVED); },
       DXGI_ERROR_DEVICE_REMOVED, 0},
      {"view", [](stand_in::ScopedFaults& f) { f.force(Call::CreateRenderTargetView, E_OUTOFMEMORY); }, E_OUTOFMEMORY,
       1},
      {"release", [](stand_in::ScopedFaults& f) { f.force(Call::ReleaseSync, DXGI_ERROR_INVALID_CALL); },
       DXGI_ERROR_INVALID_CALL, 1},
      {"view before release",
       [](stand_in::ScopedFaults& f) {
         // Both calls fail. The view's error wins because `clear_frame` checks `viewed` before
         // `released`, yet the mutex is still released once.
         f.force(Call::CreateRenderTargetView, E_OUTOFMEMORY).force(Call::ReleaseSync, DXGI_ERROR_INVALID_CALL);
       },
       E_OUTOFMEMORY, 1},
  };
  for (const Case& c : cases) {
    stand_in::ScopedFaults faults;
    c.arrange(faults);
    auto cleared = clear_frame(*transport);
    if (c.want) {
      ASSERT_FALSE(cleared) << c.what;
      EXPECT_EQ(cleared.error().platform_code(), *c.want) << c.what;
    } else {
      EXPECT_TRUE(cleared) << c.what;
    }
    // Flush and ReleaseSync run only after a successful acquire. So both counts are 1 for cases
    // that got the mutex, and 0 for timeouts, repeated abandonment and failed waits.
    EXPECT_EQ(stand_in::call_count(Call::ReleaseSync), c.releases) << c.what;
    EXPECT_EQ(stand_in::call_count(Call::Flush), c.releases) << c.what << ": flushed whenever acquired";
  }
  // The reader can still take the mutex, so no case left it held.
  EXPECT_EQ(read_frame().at(5, 5), kCleared) << "the mutex is free again";
}
#endif

// --- Pictures ---

TEST_F(FrameTransportTest, WriteFrameFillsTheFrameFromASmallerStreamMirroredWhenAsked) {
  auto transport = make_transport();
  ASSERT_TRUE(transport);
  auto vp = processor();
  const decode::DecodedFrame frame = picture();
  // Unmirrored, the red left half lands at (0, 0) and the green right half at (1919, 1079). A
  // distance of up to 2 per channel allows for rounding in the colour conversion.
  ASSERT_TRUE(write_frame(*transport, *vp, frame, decode::Mirror::Off));
  Image image = read_frame();
  EXPECT_LE(channel_distance(image.at(0, 0), kRed), 2u);
  EXPECT_LE(channel_distance(image.at(1919, 1079), kGreen), 2u);
  ASSERT_TRUE(write_frame(*transport, *vp, frame, decode::Mirror::On));
  image = read_frame();
  EXPECT_LE(channel_distance(image.at(0, 0), kGreen), 2u);
  EXPECT_LE(channel_distance(image.at(1919, 1079), kRed), 2u);
}

#ifndef _WIN32
TEST_F(FrameTransportTest, WriteFrameResultsAndTheirPrecedence) {
  auto transport = make_transport();
  ASSERT_TRUE(transport);
  auto vp = processor();
  const decode::DecodedFrame frame = picture();
  struct Case {
    const char* what;
    void (*arrange)(stand_in::ScopedFaults&);
    std::optional<HRESULT> want;
    bool drawn;
    uint64_t releases;
  };
  const Case cases[] = {
      {"written", [](stand_in::ScopedFaults&) {}, std::nullopt, true, 1},
      {"busy: skipped", [](stand_in::ScopedFaults& f) { f.force(Call::AcquireSync, WAIT_TIMEOUT); }, std::nullopt,
       false, 0},
      {"abandoned again and again: skipped",
       [](stand_in::ScopedFaults& f) { f.force(Call::AcquireSync, WAIT_ABANDONED); }, std::nullopt, false, 0},
      {"failed wait", [](stand_in::ScopedFaults& f) { f.force(Call::AcquireSync, E_INVALIDARG); }, E_INVALIDARG, false,
       0},
      {"blit", [](stand_in::ScopedFaults& f) { f.force(Call::VideoProcessorBlt, DXGI_ERROR_DEVICE_REMOVED); },
       DXGI_ERROR_DEVICE_REMOVED, false, 1},
      {"release", [](stand_in::ScopedFaults& f) { f.force(Call::ReleaseSync, DXGI_ERROR_INVALID_CALL); },
       DXGI_ERROR_INVALID_CALL, true, 1},
      {"blit before release",
       [](stand_in::ScopedFaults& f) {
         // The blit's error wins, because `with_picture_lock` returns a failed draw before it
         // looks at the release result. The mutex is still released once.
         f.force(Call::VideoProcessorBlt, DXGI_ERROR_DEVICE_REMOVED).force(Call::ReleaseSync, DXGI_ERROR_INVALID_CALL);
       },
       DXGI_ERROR_DEVICE_REMOVED, false, 1},
  };
  for (const Case& c : cases) {
    // Each case starts from a cleared frame, so a skipped or failed write leaves kCleared at (3,
    // 3).
    ASSERT_TRUE(clear_frame(*transport));
    {
      stand_in::ScopedFaults faults;
      c.arrange(faults);
      auto written = write_frame(*transport, *vp, frame, decode::Mirror::Off);
      if (c.want) {
        ASSERT_FALSE(written) << c.what;
        EXPECT_EQ(written.error().platform_code(), *c.want) << c.what;
      } else {
        EXPECT_TRUE(written) << c.what;
      }
      EXPECT_EQ(stand_in::call_count(Call::ReleaseSync), c.releases) << c.what;
    }
    // The read comes after this case's fault scope has closed, so the reader's own `AcquireSync`
    // is not forced.
    const Image image = read_frame();
    // A failed release still counts as drawn: the blit ran and was flushed before `ReleaseSync`
    // failed.
    EXPECT_EQ(channel_distance(image.at(3, 3), kRed) <= 2, c.drawn) << c.what;
    if (!c.drawn) {
      EXPECT_EQ(image.at(3, 3), kCleared) << c.what << ": the previous content stays";
    }
  }
}

TEST_F(FrameTransportTest, WriteTestPatternFollowsTheSameRules) {
  auto transport = make_transport();
  ASSERT_TRUE(transport);
  const uint32_t second_bar = bgra(255, 196, 99);  // (1.0, 0.77, 0.39)
  {
    stand_in::ScopedFaults faults;
    faults.force(Call::AcquireSync, WAIT_TIMEOUT);
    EXPECT_TRUE(write_test_pattern(*transport, 0));
  }
  // The forced timeout skipped the pattern, so the pixel keeps the clear colour.
  EXPECT_EQ(read_frame().at(400, 10), kCleared) << "skipped";
  ASSERT_TRUE(write_test_pattern(*transport, 0));
  EXPECT_EQ(read_frame().at(400, 10), second_bar);
  {
    stand_in::ScopedFaults faults;
    faults.force(Call::CreateRenderTargetView, E_OUTOFMEMORY);
    // The view fails inside the pattern draw, after the mutex was taken. The draw's error is
    // returned and the mutex is still released once.
    auto drawn = write_test_pattern(*transport, 1);
    ASSERT_FALSE(drawn);
    EXPECT_EQ(drawn.error().platform_code(), E_OUTOFMEMORY);
    EXPECT_EQ(stand_in::call_count(Call::ReleaseSync), 1u);
  }
  {
    stand_in::ScopedFaults faults;
    faults.force(Call::AcquireSync, WAIT_ABANDONED);
    EXPECT_TRUE(write_test_pattern(*transport, 1)) << "skipped";
    // The first `AcquireSync` plus kAbandonedRetries (4) retries gives 5 calls, all answered
    // WAIT_ABANDONED. The picture is then skipped without an error.
    EXPECT_EQ(stand_in::call_count(Call::AcquireSync), 1u + kAbandonedRetries);
  }
}
#endif

// Positive wait results keep their low 16 bits under 0x80070000: WAIT_TIMEOUT 0x102 becomes
// 0x80070102, and 0x12345 becomes 0x80072345. Negative HRESULTs pass through unchanged.
TEST(KeyedMutexError, MapsWaitResultsToHresults) {
  EXPECT_EQ(keyed_mutex_error(WAIT_TIMEOUT).platform_code(), 0x80070102u);
  EXPECT_EQ(keyed_mutex_error(WAIT_ABANDONED).platform_code(), 0x80070080u);
  EXPECT_EQ(keyed_mutex_error(0x12345).platform_code(), 0x80072345u);
  EXPECT_EQ(keyed_mutex_error(DXGI_ERROR_DEVICE_REMOVED).platform_code(), DXGI_ERROR_DEVICE_REMOVED);
#ifndef _WIN32  // the stand-in's text; Windows words it itself
  EXPECT_EQ(keyed_mutex_error(WAIT_TIMEOUT).text(), "wait timed out");
#endif
}

// --- Readers in another process (forked) ---
#ifndef _WIN32

TEST_F(FrameTransportTest, ReaderInAnotherProcessMakesWritesSkipUntilItLetsGo) {
  auto transport = make_transport();
  ASSERT_TRUE(transport);
  auto vp = processor();
  const decode::DecodedFrame frame = picture();
  // The holder is another process. The counters are reset only after it holds the mutex, so they
  // count just the writes below.
  d3d11::testing::MutexHolder reader(kFrameTextureName);
  ASSERT_TRUE(reader.wait_until_holding());
  stand_in::reset();
  EXPECT_TRUE(write_frame(*transport, *vp, frame, decode::Mirror::Off)) << "skipped, not failed";
  EXPECT_TRUE(write_test_pattern(*transport, 3));
  // Neither write got the mutex, so neither released it; both were skipped and reported success.
  EXPECT_EQ(stand_in::call_count(Call::ReleaseSync), 0u);
  ASSERT_EQ(reader.let_go(), 0);
  EXPECT_EQ(read_frame().at(3, 3), kCleared) << "the previous picture stays";
  ASSERT_TRUE(write_frame(*transport, *vp, frame, decode::Mirror::Off));
  EXPECT_LE(channel_distance(read_frame().at(3, 3), kRed), 2u);
}

// With the mutex held elsewhere, `clear_frame` waits its 250 ms and then fails with WAIT_TIMEOUT
// as 0x80070102. Once the holder lets go, clearing works again.
TEST_F(FrameTransportTest, ClearFailsWhenAReaderHoldsPast250Ms) {
  auto transport = make_transport();
  ASSERT_TRUE(transport);
  d3d11::testing::MutexHolder reader(kFrameTextureName);
  ASSERT_TRUE(reader.wait_until_holding());
  stand_in::reset();
  auto cleared = clear_frame(*transport);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().platform_code(), 0x80070102u);
  EXPECT_EQ(stand_in::call_count(Call::ReleaseSync), 0u) << "nothing acquired, nothing released";
  ASSERT_EQ(reader.let_go(), 0);
  EXPECT_TRUE(clear_frame(*transport));
}

// A camera application killed while it copies the texture leaves the keyed mutex abandoned;
// the writer takes it over and goes on with its work at once.
TEST_F(FrameTransportTest, ReaderKilledHoldingTheTextureIsTakenOverByTheNextWrite) {
  // A holder killed mid-hold leaves the mutex abandoned. The next write or clear takes it over,
  // does its work and releases it once.
  auto transport = make_transport();
  ASSERT_TRUE(transport);
  auto vp = processor();
  const decode::DecodedFrame frame = picture();
  struct Case {
    const char* what;
    std::function<base::Result<void>()> write;
    uint32_t want;  // at (400, 10)
  };
  const Case cases[] = {
      {"picture", [&] { return write_frame(*transport, *vp, frame, decode::Mirror::Off); }, kRed},
      {"clear", [&] { return clear_frame(*transport); }, kCleared},
  };
  for (const Case& c : cases) {
    // The mirrored write puts green in the left half, so the red picture or the clear colour at
    // (400, 10) shows that the later write really ran.
    ASSERT_TRUE(write_frame(*transport, *vp, frame, decode::Mirror::On));  // green at the left
    // A new holder for each case, since the previous one was killed.
    d3d11::testing::MutexHolder reader(kFrameTextureName);
    ASSERT_TRUE(reader.wait_until_holding()) << c.what;
    reader.kill_holding();
    stand_in::reset();
    auto written = c.write();
    ASSERT_TRUE(written) << c.what << ": " << written.error().chain();
    EXPECT_EQ(stand_in::call_count(Call::ReleaseSync), 1u) << c.what << ": held and let go";
    EXPECT_LE(channel_distance(read_frame().at(400, 10), c.want), 2u) << c.what;
  }
}

#endif

}  // namespace
}  // namespace vcam

namespace {

// Records the calls made on it, each answering a scripted result.
class RecordingCamera final : public com::Object<mf::IMFVirtualCamera> {
 public:
  // The methods called, in order, so a test can check both which calls were made and their
  // sequence.
  std::vector<std::string> calls;
  mf::HRESULT stop_result = mf::S_OK;
  mf::HRESULT shutdown_result = mf::S_OK;

  mf::HRESULT Start(mf::IMFAsyncCallback*) override { return record("Start", mf::S_OK); }
  mf::HRESULT Stop() override { return record("Stop", stop_result); }
  mf::HRESULT Remove() override { return record("Remove", mf::S_OK); }
  mf::HRESULT Shutdown() override { return record("Shutdown", shutdown_result); }
#ifdef _WIN32
  // The SDK's virtual camera is an attribute store too, and has calls the program never makes.
  using GUID = com::GUID;
  using UINT32 = mf::UINT32;
  mf::HRESULT GetItem(const GUID&, mf::PROPVARIANT*) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetItemType(const GUID&, mf::MF_ATTRIBUTE_TYPE*) override { return mf::E_NOTIMPL; }
  mf::HRESULT CompareItem(const GUID&, mf::REFPROPVARIANT, mf::BOOL*) override { return mf::E_NOTIMPL; }
  mf::HRESULT Compare(mf::IMFAttributes*, mf::MF_ATTRIBUTES_MATCH_TYPE, mf::BOOL*) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetUINT32(const GUID&, UINT32*) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetUINT64(const GUID&, mf::UINT64*) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetDouble(const GUID&, double*) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetGUID(const GUID&, GUID*) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetStringLength(const GUID&, UINT32*) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetString(const GUID&, mf::LPWSTR, UINT32, UINT32*) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetAllocatedString(const GUID&, mf::LPWSTR*, UINT32*) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetBlobSize(const GUID&, UINT32*) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetBlob(const GUID&, mf::UINT8*, UINT32, UINT32*) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetAllocatedBlob(const GUID&, mf::UINT8**, UINT32*) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetUnknown(const GUID&, const com::IID&, void**) override { return mf::E_NOTIMPL; }
  mf::HRESULT SetItem(const GUID&, mf::REFPROPVARIANT) override { return mf::E_NOTIMPL; }
  mf::HRESULT DeleteItem(const GUID&) override { return mf::E_NOTIMPL; }
  mf::HRESULT DeleteAllItems() override { return mf::E_NOTIMPL; }
  mf::HRESULT SetUINT32(const GUID&, UINT32) override { return mf::E_NOTIMPL; }
  mf::HRESULT SetUINT64(const GUID&, mf::UINT64) override { return mf::E_NOTIMPL; }
  mf::HRESULT SetDouble(const GUID&, double) override { return mf::E_NOTIMPL; }
  mf::HRESULT SetGUID(const GUID&, const GUID&) override { return mf::E_NOTIMPL; }
  mf::HRESULT SetString(const GUID&, mf::LPCWSTR) override { return mf::E_NOTIMPL; }
  mf::HRESULT SetBlob(const GUID&, const mf::UINT8*, UINT32) override { return mf::E_NOTIMPL; }
  mf::HRESULT SetUnknown(const GUID&, com::IUnknown*) override { return mf::E_NOTIMPL; }
  mf::HRESULT LockStore() override { return mf::E_NOTIMPL; }
  mf::HRESULT UnlockStore() override { return mf::E_NOTIMPL; }
  mf::HRESULT GetCount(UINT32*) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetItemByIndex(UINT32, GUID*, mf::PROPVARIANT*) override { return mf::E_NOTIMPL; }
  mf::HRESULT CopyAllItems(mf::IMFAttributes*) override { return mf::E_NOTIMPL; }
  mf::HRESULT AddDeviceSourceInfo(LPCWSTR) override { return mf::E_NOTIMPL; }
  mf::HRESULT AddProperty(const DEVPROPKEY*, DEVPROPTYPE, const BYTE*, ULONG) override { return mf::E_NOTIMPL; }
  mf::HRESULT AddRegistryEntry(LPCWSTR, LPCWSTR, DWORD, const BYTE*, ULONG) override { return mf::E_NOTIMPL; }
  mf::HRESULT GetMediaSource(::IMFMediaSource**) override { return mf::E_NOTIMPL; }
  mf::HRESULT SendCameraProperty(REFGUID, ULONG, ULONG, void*, ULONG, void*, ULONG, ULONG*) override {
    return mf::E_NOTIMPL;
  }
  mf::HRESULT CreateSyncEvent(REFGUID, ULONG, ULONG, HANDLE, IMFCameraSyncObject**) override { return mf::E_NOTIMPL; }
  mf::HRESULT CreateSyncSemaphore(REFGUID, ULONG, ULONG, HANDLE, LONG, IMFCameraSyncObject**) override {
    return mf::E_NOTIMPL;
  }
#endif

 private:
  // Records the call name, then returns the scripted result unchanged.
  mf::HRESULT record(const char* call, mf::HRESULT result) {
    calls.emplace_back(call);
    return result;
  }
};

// Stop is followed by Shutdown whether Stop succeeds or fails. Shutdown's failure is ignored too,
// as `stop_virtual_camera` returns nothing.
TEST(StopVirtualCamera, StopsThenShutsDownWhateverEitherAnswers) {
  for (mf::HRESULT stop : {mf::S_OK, mf::E_FAIL}) {
    // `adopt` takes over the reference the new object starts with.
    auto camera = com::adopt(new RecordingCamera());
    camera->stop_result = stop;
    camera->shutdown_result = mf::MF_E_SHUTDOWN;
    vcam::stop_virtual_camera(*camera.Get());
    EXPECT_EQ(camera->calls, (std::vector<std::string>{"Stop", "Shutdown"}));
  }
}

}  // namespace
