// Drawing surfaces from named shared textures on the Direct3D stand-in, through a renderer
// that records the sprites it is given.
#include "ui-surface/surface_drawing.h"

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/testing/page_faults.h"
#include "base/testing/temp_folder.h"
#include "platform/d3d11/faults.h"
#include "platform/d3d11/test_support.h"
#include "ui-surface/testing/surface_testing.h"

namespace ui {
namespace {

using namespace std::chrono_literals;
using d3d11::stand_in::Call;
using d3d11::stand_in::QueryAnswer;
using surface_testing::PublishedTexture;

constexpr char16_t kName16[] = u"Global\\Tovra.Frame.v1";
constexpr char kName[] = "Global\\Tovra.Frame.v1";
constexpr char16_t kOther16[] = u"Global\\Tovra.Other.v1";
constexpr char kOther[] = "Global\\Tovra.Other.v1";

struct DrawnSprite {
  PolychromeSpritePrimitive sprite;
  int width = 0;
  int height = 0;
  ImageView::Format format = ImageView::Format::Rgba8;
  std::vector<uint32_t> pixels;  // rows packed, as read through the stride
  uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// A renderer that keeps a copy of every sprite and its pixels.
class RecordingContext final : public SurfaceDrawContext {
 public:
  void draw_polychrome_sprite(const PolychromeSpritePrimitive& sprite, const ImageView& image) override {
    if (on_draw) on_draw();
    DrawnSprite d{sprite, image.width, image.height, image.format, {}};
    d.pixels.resize(static_cast<size_t>(image.width) * image.height);
    for (int y = 0; y < image.height; ++y) {
      std::memcpy(d.pixels.data() + static_cast<size_t>(y) * image.width,
                  image.data + static_cast<size_t>(y) * image.stride, static_cast<size_t>(image.width) * 4);
    }
    drawn.push_back(std::move(d));
  }
  float scale_factor() const override { return 1.5f; }

  std::vector<DrawnSprite> drawn;
  std::function<void()> on_draw;
};

SharedTextureSurface surface(std::string name, uint32_t order = 7) {
  SharedTextureSurface s;
  s.name = std::move(name);
  s.bounds = {{10, 20}, {300, 100}};
  s.content_mask = {{0, 0}, {200, 150}};
  s.corner_radii = {27, 27, 27, 27};
  s.order = order;
  s.opacity = 0.25f;
  return s;
}

uint32_t pixel_of(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  return surface_testing::bgra_of(surface_testing::picture_colour(x, y, w, h));
}

// The pixels where `surface()` shows its picture: its bounds cut by its clip rectangle.
constexpr Bounds kShown{{10, 20}, {190, 100}};

// The known picture, stretched over the bounds of `surface()`, shows each quadrant's colour
// well inside that quadrant (the picture's middle is at device pixel 160, 70).
void expect_known_picture(const DrawnSprite& d) {
  ASSERT_EQ(d.sprite.bounds, kShown);
  const std::pair<std::pair<int, int>, surface_testing::Rgb> expected[] = {
      {{30, 30}, surface_testing::kTopLeft},
      {{190, 30}, surface_testing::kTopRight},
      {{30, 110}, surface_testing::kBottomLeft},
      {{190, 110}, surface_testing::kBottomRight},
      {{160, 70}, surface_testing::kDisc},
  };
  for (const auto& [at, rgb] : expected) {
    EXPECT_EQ(d.at(at.first - 10, at.second - 20), surface_testing::bgra_of(rgb)) << at.first << "," << at.second;
  }
}

class SurfaceDrawingTest : public ::testing::Test {
 protected:
  SurfaceDrawingTest() {
    auto made = create_surface_device();
    EXPECT_TRUE(made) << fmt::format("{:#}", made.error());
    if (made) drawing_.emplace(*made);
  }

  base::Result<void> draw(std::vector<SharedTextureSurface> surfaces) {
    if (!drawing_) return base::fail("no device");
    return drawing_->draw(cx_, surfaces);
  }

  // Whether the texture's mutex is free again (taken and given back at once).
  static bool mutex_free(const PublishedTexture& texture) {
    if (texture.mutex()->AcquireSync(0, 0) != d3d11::S_OK) return false;
    return texture.mutex()->ReleaseSync(0) == d3d11::S_OK;
  }

  d3d11::testing::ScopedSharedNamespace namespace_;
  d3d11::stand_in::ScopedFaults faults_;
  std::optional<SurfaceDrawing> drawing_;
  RecordingContext cx_;
};

TEST_F(SurfaceDrawingTest, DrawsThePictureScaledIntoTheShownPixelsRoundedAtTheClip) {
  // A texture whose size differs from what any element assumed is drawn whole.
  PublishedTexture texture(kName16, 64, 36, [](uint32_t x, uint32_t y) { return pixel_of(x, y, 64, 36); });
  ASSERT_TRUE(texture.ok());
  const uint64_t flushes = d3d11::stand_in::call_count(Call::Flush);

  ASSERT_TRUE(draw({surface(kName)}));
  ASSERT_EQ(cx_.drawn.size(), 1u);
  const DrawnSprite& d = cx_.drawn[0];
  EXPECT_EQ(d.sprite.order, 7u);
  EXPECT_EQ(d.sprite.corner_mode, 1u);
  EXPECT_FALSE(d.sprite.grayscale);
  EXPECT_FLOAT_EQ(d.sprite.opacity, 0.25f);
  EXPECT_EQ(d.sprite.content_mask, (Bounds{{0, 0}, {200, 150}}));
  EXPECT_EQ(d.sprite.corner_radii, Corners<float>::all(27));
  // Scaled once, to the pixels that the clip lets through: the renderer draws it 1:1.
  EXPECT_EQ(d.sprite.tile, (Bounds{{0, 0}, kShown.size}));
  EXPECT_EQ(d.width, 190);
  EXPECT_EQ(d.height, 100);
  EXPECT_EQ(d.format, ImageView::Format::Bgra8Premultiplied);
  expect_known_picture(d);
  // The reader's copy is flushed before the mutex passes on, and the mutex is free again.
  EXPECT_EQ(d3d11::stand_in::call_count(Call::Flush), flushes + 1);
  EXPECT_TRUE(mutex_free(texture));
}

// The writer waits for the mutex at most 5 ms per picture: the reader holds it only for the
// copy, so the renderer's drawing never keeps the writer out.
TEST_F(SurfaceDrawingTest, DrawsOnlyAfterLettingGoOfTheMutex) {
  PublishedTexture texture(kName16, 64, 36, [](uint32_t x, uint32_t y) { return pixel_of(x, y, 64, 36); });
  ASSERT_TRUE(texture.ok());
  bool free_while_drawing = false;
  cx_.on_draw = [&] { free_while_drawing = mutex_free(texture); };
  ASSERT_TRUE(draw({surface(kName)}));
  ASSERT_EQ(cx_.drawn.size(), 1u);
  EXPECT_TRUE(free_while_drawing);
}

// Nor is the writer kept waiting on page faults: the staging texture's memory and the
// picture's mapping are ready before the mutex is taken.
TEST_F(SurfaceDrawingTest, HoldsTheMutexWithoutPageFaults) {
  if (base::testing::kShadowMemory) GTEST_SKIP() << "the sanitizer's shadow memory takes page faults of its own";
  ASSERT_TRUE(drawing_);
  // A small picture first, so that code that runs once is not counted.
  PublishedTexture small(kOther16, 64, 36, [](uint32_t x, uint32_t y) { return pixel_of(x, y, 64, 36); });
  PublishedTexture frame(kName16, 1920, 1080, [](uint32_t x, uint32_t y) { return pixel_of(x, y, 1920, 1080); });
  ASSERT_TRUE(small.ok() && frame.ok());
  auto first = drawing_->open_texture(kOther);
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(drawing_->copy_picture(**first));
  auto opened = drawing_->open_texture(kName);
  ASSERT_TRUE(opened && *opened);
  const long before = base::testing::thread_minor_faults();
  auto copied = drawing_->copy_picture(**opened);
  const long faults = base::testing::thread_minor_faults() - before;
  ASSERT_TRUE(copied && *copied);
  EXPECT_EQ(faults, 0);
}

// The staging texture that the picture is copied into is made once per picture size, not
// once per frame.
TEST_F(SurfaceDrawingTest, KeepsItsStagingTextureWhileThePictureSizeStays) {
  PublishedTexture texture(kName16, 64, 36, [](uint32_t x, uint32_t y) { return pixel_of(x, y, 64, 36); });
  ASSERT_TRUE(texture.ok());
  ASSERT_TRUE(draw({surface(kName)}));
  const uint64_t made = d3d11::stand_in::call_count(Call::CreateTexture2D);
  ASSERT_TRUE(draw({surface(kName), surface(kName)}));
  EXPECT_EQ(d3d11::stand_in::call_count(Call::CreateTexture2D), made);
  ASSERT_EQ(cx_.drawn.size(), 3u);
  expect_known_picture(cx_.drawn[2]);
}

// Nothing is kept between frames: each frame sees whichever texture carries the name.
TEST_F(SurfaceDrawingTest, TextureIsDrawnFromTheFirstFrameItExistsUntilItIsGone) {
  ASSERT_TRUE(draw({surface(kName)}));
  EXPECT_TRUE(cx_.drawn.empty());

  {
    PublishedTexture texture(kName16, 16, 9, [](uint32_t, uint32_t) { return surface_testing::bgra_of({1, 2, 3}); });
    ASSERT_TRUE(texture.ok());
    ASSERT_TRUE(draw({surface(kName)}));
    ASSERT_EQ(cx_.drawn.size(), 1u);
    EXPECT_EQ(cx_.drawn[0].at(5, 5), surface_testing::bgra_of({1, 2, 3}));
  }
  {
    // A new texture under the same name, of another size.
    PublishedTexture texture(kName16, 32, 8, [](uint32_t x, uint32_t y) { return pixel_of(x, y, 32, 8); });
    ASSERT_TRUE(draw({surface(kName)}));
    ASSERT_EQ(cx_.drawn.size(), 2u);
    expect_known_picture(cx_.drawn[1]);
  }
  ASSERT_TRUE(draw({surface(kName)}));
  EXPECT_EQ(cx_.drawn.size(), 2u);
}

TEST_F(SurfaceDrawingTest, AFailedOpenStillLetsTheNextSurfaceDraw) {
  PublishedTexture texture(kOther16, 8, 8, [](uint32_t x, uint32_t y) { return pixel_of(x, y, 8, 8); });
  ASSERT_TRUE(draw({surface(kName, 3), surface(kOther, 4), surface("", 5), surface("\xff\xfe", 6)}));
  ASSERT_EQ(cx_.drawn.size(), 1u);
  EXPECT_EQ(cx_.drawn[0].sprite.order, 4u);
}

TEST_F(SurfaceDrawingTest, NamesBeyondAsciiReachTheirTexture) {
  constexpr char16_t kWide16[] = u"Local\\Kamera-\u00FC\u20AC-\U0001D11E";
  PublishedTexture texture(kWide16, 8, 8, [](uint32_t x, uint32_t y) { return pixel_of(x, y, 8, 8); });
  ASSERT_TRUE(texture.ok());
  ASSERT_TRUE(draw({surface("Local\\Kamera-\xC3\xBC\xE2\x82\xAC-\xF0\x9D\x84\x9E")}));
  EXPECT_EQ(cx_.drawn.size(), 1u);
  // Bytes that start no valid sequence, truncated sequences and encoded surrogates name
  // nothing and break nothing.
  ASSERT_TRUE(draw({surface("Local\\Kamera-\xC3"), surface("Local\\Kamera-\xED\xA0\x80"),
                    surface("Local\\Kamera-\xF0\x9D\x84")}));
  EXPECT_EQ(cx_.drawn.size(), 1u);
}

// A writer that keeps the texture past the 2 ms wait: this frame leaves the picture out
// without an error, the next one draws it.
enum class Holder { Thread, Process, DeadProcess };
void PrintTo(Holder holder, std::ostream* os) {
  *os << (holder == Holder::Thread ? "a thread" : holder == Holder::Process ? "a process" : "a dead process");
}

class BusyTextureTest : public SurfaceDrawingTest, public ::testing::WithParamInterface<Holder> {};

TEST_P(BusyTextureTest, LeavesThePictureOutOfThatFrameOnly) {
  PublishedTexture texture(kName16, 16, 16, [](uint32_t x, uint32_t y) { return pixel_of(x, y, 16, 16); });
  ASSERT_TRUE(texture.ok());
  std::optional<surface_testing::MutexHoldingThread> thread;
  std::optional<d3d11::testing::MutexHolder> process;
  if (GetParam() == Holder::Thread) {
    thread.emplace(texture.mutex());
    ASSERT_TRUE(thread->holding());
  } else {
    process.emplace(kName16);
    ASSERT_TRUE(process->wait_until_holding());
  }

  ASSERT_TRUE(draw({surface(kName)}));
  EXPECT_TRUE(cx_.drawn.empty());
  // Held across several frames, it is left out of each.
  ASSERT_TRUE(draw({surface(kName)}));
  EXPECT_TRUE(cx_.drawn.empty());

  switch (GetParam()) {
    case Holder::Thread:
      thread->let_go();
      break;
    case Holder::Process:
      EXPECT_EQ(process->let_go(), 0);
      break;
    case Holder::DeadProcess:
      // The first frame after the holder died finds the mutex abandoned and skips too.
      process->kill_holding();
      ASSERT_TRUE(draw({surface(kName)}));
      EXPECT_TRUE(cx_.drawn.empty());
      break;
  }
  ASSERT_TRUE(draw({surface(kName)}));
  ASSERT_EQ(cx_.drawn.size(), 1u);
  expect_known_picture(cx_.drawn[0]);
}

INSTANTIATE_TEST_SUITE_P(Holders, BusyTextureTest,
                         ::testing::Values(Holder::Thread, Holder::Process, Holder::DeadProcess),
                         [](const ::testing::TestParamInfo<Holder>& info) {
                           switch (info.param) {
                             case Holder::Thread:
                               return "AnotherThread";
                             case Holder::Process:
                               return "AnotherProcess";
                             case Holder::DeadProcess:
                               return "AProcessThatDiedHoldingIt";
                           }
                           return "";
                         });

// Failures other than a missing or busy texture end the frame: no further surface of the
// batch is drawn, the error carries the failing call's code, and the mutex is given back.
struct FailureCase {
  const char* name;
  std::function<void(d3d11::stand_in::ScopedFaults&)> arrange;
  bool keyed;
  com::HRESULT code;
  const char* call;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SurfaceFailureTest : public SurfaceDrawingTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SurfaceFailureTest, EndsTheFrame) {
  const FailureCase& c = GetParam();
  PublishedTexture texture(kName16, 8, 8, [](uint32_t x, uint32_t y) { return pixel_of(x, y, 8, 8); }, c.keyed);
  PublishedTexture other(kOther16, 8, 8, [](uint32_t x, uint32_t y) { return pixel_of(x, y, 8, 8); });
  ASSERT_TRUE(texture.ok());
  c.arrange(faults_);

  auto drawn = draw({surface(kName), surface(kOther)});
  ASSERT_FALSE(drawn);
  EXPECT_EQ(drawn.error().platform_code(), static_cast<uint32_t>(c.code)) << fmt::format("{:#}", drawn.error());
  const std::string chain = fmt::format("{:#}", drawn.error());
  EXPECT_NE(chain.find(c.call), std::string::npos) << chain;
  EXPECT_NE(chain.find(base::platform_call_text(static_cast<uint32_t>(c.code), d3d11::error_message(c.code))), std::string::npos) << chain;
  EXPECT_TRUE(cx_.drawn.empty()) << "neither surface is drawn";

  d3d11::stand_in::reset();
  if (c.keyed) {
    EXPECT_TRUE(mutex_free(texture));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SurfaceFailureTest,
    ::testing::Values(
        FailureCase{"DeviceWithoutDevice1",
                    [](auto& f) { f.answer(d3d11::Iid::ID3D11Device1, QueryAnswer::Refuse); }, true,
                    d3d11::E_NOINTERFACE, "ID3D11Device1"},
        FailureCase{"DeviceGivingNoDevice1", [](auto& f) { f.answer(d3d11::Iid::ID3D11Device1, QueryAnswer::Empty); },
                    true, d3d11::E_POINTER, "ID3D11Device1"},
        FailureCase{"TextureWithoutKeyedMutex", [](auto&) {}, false, d3d11::E_NOINTERFACE, "IDXGIKeyedMutex"},
        FailureCase{"KeyedMutexQueryGivingNothing",
                    [](auto& f) { f.answer(d3d11::Iid::IDXGIKeyedMutex, QueryAnswer::Empty); }, true,
                    d3d11::E_POINTER, "IDXGIKeyedMutex"},
        FailureCase{"StagingCannotBeMade", [](auto& f) { f.force(Call::CreateTexture2D, d3d11::E_OUTOFMEMORY); },
                    true, d3d11::E_OUTOFMEMORY, "CreateTexture2D"},
        FailureCase{"ReleaseFails", [](auto& f) { f.force(Call::ReleaseSync, d3d11::DXGI_ERROR_DEVICE_REMOVED); },
                    true, d3d11::DXGI_ERROR_DEVICE_REMOVED, "ReleaseSync"},
        FailureCase{"CopyCannotBeMapped", [](auto& f) { f.force(Call::Map, d3d11::DXGI_ERROR_DEVICE_REMOVED); }, true,
                    d3d11::DXGI_ERROR_DEVICE_REMOVED, "Map"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A staging texture that cannot be made fails before the mutex is taken; a copy that cannot
// be mapped fails after it was given back. Either way the writer is not held up.
TEST_F(SurfaceDrawingTest, FailuresAroundTheCopyLeaveTheMutexFree) {
  PublishedTexture texture(kName16, 8, 8, [](uint32_t x, uint32_t y) { return pixel_of(x, y, 8, 8); });
  const uint64_t acquires = d3d11::stand_in::call_count(Call::AcquireSync);
  faults_.force(Call::CreateTexture2D, d3d11::E_OUTOFMEMORY);
  ASSERT_FALSE(draw({surface(kName)}));
  EXPECT_EQ(d3d11::stand_in::call_count(Call::AcquireSync), acquires);

  d3d11::stand_in::clear_forced_result(Call::CreateTexture2D);
  faults_.force(Call::Map, d3d11::E_OUTOFMEMORY);
  const uint64_t releases = d3d11::stand_in::call_count(Call::ReleaseSync);
  ASSERT_FALSE(draw({surface(kName)}));
  EXPECT_EQ(d3d11::stand_in::call_count(Call::ReleaseSync), releases + 1);
  EXPECT_TRUE(mutex_free(texture));
}

// The shared frame texture as the frame transport of another process writes it.
TEST_F(SurfaceDrawingTest, DrawsTheFrameTextureThatAWriterProcessWrote) {
  const base::testing::TempFolder logs("tovra-surface-writer");
  const std::string log = (logs.path() / "writer.log").string();
  auto writer = surface_testing::ChildProcess::spawn({SURFACE_WRITER_PATH}, log);
  ASSERT_TRUE(writer) << fmt::format("{:#}", writer.error());
  ASSERT_EQ(writer->read_line(30s), "ready") << surface_testing::read_log(log);

  ASSERT_TRUE(draw({surface(kName)}));
  ASSERT_EQ(cx_.drawn.size(), 1u);
  expect_known_picture(cx_.drawn[0]);
  EXPECT_EQ(writer->finish(10s), 0) << surface_testing::read_log(log);

  // The writer has gone, and the name with it.
  ASSERT_TRUE(draw({surface(kName)}));
  EXPECT_EQ(cx_.drawn.size(), 1u);

  auto holding = surface_testing::ChildProcess::spawn({SURFACE_WRITER_PATH, "--hold"}, log);
  ASSERT_TRUE(holding);
  ASSERT_EQ(holding->read_line(30s), "ready") << surface_testing::read_log(log);
  ASSERT_TRUE(draw({surface(kName)}));
  EXPECT_EQ(cx_.drawn.size(), 1u);
  EXPECT_EQ(holding->finish(10s), 0) << surface_testing::read_log(log);
}

}  // namespace
}  // namespace ui
