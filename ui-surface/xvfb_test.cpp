// A real window on an X server: Xvfb, a writer process that publishes the shared frame
// texture with the known picture, and a viewer process whose window shows it through the
// surface. The screen is read back with xwd and the picture looked for where the surface is.
//
// Skips when Xvfb cannot start. Every process is ended on every path (ChildProcess kills
// and reaps what is still running when it is dropped).
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/testing/temp_folder.h"
#include "platform/d3d11/test_support.h"
#include "ui-surface/testing/surface_testing.h"
#include "ui/testing/test_app.h"

namespace ui {
namespace {

using namespace std::chrono_literals;
using surface_testing::ChildProcess;
using surface_testing::Rgb;

// The screen as xwd writes it (a ZPixmap of 24 or 32 bits per pixel), as opaque RGBA.
struct Screen {
  ImageData image;
  uint32_t width() const { return static_cast<uint32_t>(image.width); }
  uint32_t height() const { return static_cast<uint32_t>(image.height); }
  Rgb at(uint32_t x, uint32_t y) const {
    const uint8_t* p = image.pixels.data() + (static_cast<size_t>(y) * image.width + x) * 4;
    return {p[0], p[1], p[2]};
  }
};

uint32_t mask_shift(uint32_t mask) {
  uint32_t shift = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

// Reads the dump's header (25 big-endian 32-bit fields), skips the window name and the
// colour map, and unpacks the pixels with the visual's masks.
std::optional<Screen> parse_xwd(const std::string& data, std::string& why) {
  auto field = [&](size_t i) {
    const auto* p = reinterpret_cast<const uint8_t*>(data.data()) + i * 4;
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
  };
  if (data.size() < 100) {
    why = fmt::format("xwd wrote {} bytes", data.size());
    return std::nullopt;
  }
  const uint32_t header_size = field(0), version = field(1), format = field(2), width = field(4), height = field(5),
                 byte_order = field(7), bits_per_pixel = field(11), bytes_per_line = field(12), red_mask = field(14),
                 green_mask = field(15), blue_mask = field(16), ncolors = field(19);
  if (version != 7 || format != 2 || (bits_per_pixel != 32 && bits_per_pixel != 24)) {
    why = fmt::format("unexpected dump: version {}, format {}, {} bits per pixel", version, format, bits_per_pixel);
    return std::nullopt;
  }
  const size_t start = static_cast<size_t>(header_size) + static_cast<size_t>(ncolors) * 12;
  if (data.size() < start + static_cast<size_t>(bytes_per_line) * height) {
    why = "the dump is cut short";
    return std::nullopt;
  }
  Screen screen;
  screen.image.width = static_cast<int>(width);
  screen.image.height = static_cast<int>(height);
  screen.image.pixels.resize(static_cast<size_t>(width) * height * 4);
  const uint32_t bytes = bits_per_pixel / 8;
  for (uint32_t y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const uint8_t*>(data.data()) + start + static_cast<size_t>(y) * bytes_per_line;
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t v = 0;
      for (uint32_t b = 0; b < bytes; ++b) {
        const uint32_t byte = row[x * bytes + b];
        v |= byte_order == 0 ? byte << (8 * b) : byte << (8 * (bytes - 1 - b));
      }
      auto channel = [&](uint32_t mask) { return ((v & mask) >> mask_shift(mask)) & 0xFF; };
      uint8_t* out = screen.image.pixels.data() + (static_cast<size_t>(y) * width + x) * 4;
      out[0] = static_cast<uint8_t>(channel(red_mask));
      out[1] = static_cast<uint8_t>(channel(green_mask));
      out[2] = static_cast<uint8_t>(channel(blue_mask));
      out[3] = 255;
    }
  }
  return screen;
}

TEST(SurfaceOnXServer, ShowsTheTextureThatAnotherProcessWrites) {
  // The logs of this run, apart from those of tests running beside it; they go with it.
  const base::testing::TempFolder logs("tovra-surface-xvfb");
  const std::string dir = logs.path().string() + "/";
  const std::string xvfb_log = dir + "surface-xvfb.log";
  const std::string writer_log = dir + "surface-xvfb-writer.log";
  const std::string viewer_log = dir + "surface-xvfb-viewer.log";

  // Xvfb picks a free display itself and names it on its output once it is ready.
  auto xvfb = ChildProcess::spawn({"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "640x480x24", "-nolisten", "tcp"},
                                  xvfb_log);
  if (!xvfb) GTEST_SKIP() << "Xvfb cannot start: " << fmt::format("{:#}", xvfb.error());
  const std::optional<std::string> display_number = xvfb->read_line(30s);
  if (!display_number || display_number->empty()) {
    GTEST_SKIP() << "Xvfb cannot start: it named no display; its log says:\n" << surface_testing::read_log(xvfb_log);
  }
  const std::string display = ":" + *display_number;

  d3d11::testing::ScopedSharedNamespace space;
  auto writer = ChildProcess::spawn({SURFACE_WRITER_PATH}, writer_log);
  ASSERT_TRUE(writer) << fmt::format("{:#}", writer.error());
  ASSERT_EQ(writer->read_line(30s), "ready") << surface_testing::read_log(writer_log);

  base::ScopedEnvVar display_var("DISPLAY", display);
  base::ScopedEnvVar platform_var("QT_QPA_PLATFORM", "xcb");
  auto viewer = ChildProcess::spawn({SURFACE_VIEWER_PATH}, viewer_log);
  ASSERT_TRUE(viewer) << fmt::format("{:#}", viewer.error());
  const std::optional<std::string> drawn = viewer->read_line(60s);
  ASSERT_TRUE(drawn && drawn->rfind("drawn ", 0) == 0) << surface_testing::read_log(viewer_log);
  int window_x = 0;
  int window_y = 0;
  std::istringstream(drawn->substr(6)) >> window_x >> window_y;

  auto xwd = ChildProcess::spawn({"xwd", "-root", "-silent", "-display", display}, dir + "surface-xwd.log");
  ASSERT_TRUE(xwd) << fmt::format("{:#}", xwd.error());
  const std::optional<std::string> dump = xwd->read_all(30s);
  ASSERT_TRUE(dump) << "xwd did not finish";
  EXPECT_EQ(xwd->finish(10s), 0) << surface_testing::read_log(dir + "surface-xwd.log");
  std::string why;
  const std::optional<Screen> screen = parse_xwd(*dump, why);
  ASSERT_TRUE(screen) << why;

  // The viewer's surface: a 320 x 180 clip at (40, 40) of the window, the picture contained
  // in it exactly, with 18 px corners.
  const int left = window_x + 40;
  const int top = window_y + 40;
  ASSERT_LE(left + 320, static_cast<int>(screen->width()));
  ASSERT_LE(top + 180, static_cast<int>(screen->height()));
  struct Probe {
    int x;
    int y;
    Rgb want;
  };
  constexpr Rgb kBackground{0x1E, 0x24, 0x2B};
  const Probe probes[] = {
      {80, 45, surface_testing::kTopLeft},     {240, 45, surface_testing::kTopRight},
      {80, 135, surface_testing::kBottomLeft}, {240, 135, surface_testing::kBottomRight},
      {160, 90, surface_testing::kDisc},       {0, 0, kBackground},
      {319, 179, kBackground},                 {-20, 90, kBackground},
      {18, 1, surface_testing::kTopLeft},
  };
  for (const Probe& p : probes) {
    const Rgb got = screen->at(static_cast<uint32_t>(left + p.x), static_cast<uint32_t>(top + p.y));
    EXPECT_LE(surface_testing::colour_distance(got, p.want), 8)
        << "at " << p.x << "," << p.y << " of the surface: " << surface_testing::describe(got) << ", want "
        << surface_testing::describe(p.want);
  }

  EXPECT_EQ(viewer->finish(10s), 0) << surface_testing::read_log(viewer_log);
  EXPECT_EQ(writer->finish(10s), 0) << surface_testing::read_log(writer_log);
  xvfb->terminate(10s);
}

}  // namespace
}  // namespace ui
