// The QR code's sizing and painting: module and frame sizes per scale, one quad per dark run
// on whole device pixels, and the painted codes of the shortest and longest pairing address
// read back with zbar.
#include "app/src/view/qr_paint.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <zbar.h>

#include "app/src/view/kit_testing.h"

namespace view {
namespace {

using testing::encode_qr;
using testing::paint_on_canvas;

TEST(QrSize, TakesWholeDevicePixelsPerModuleNearest164LogicalPixels) {
  struct SizeCase {
    size_t n;
    float scale;
    float module_px;
    float side;
  };
  const SizeCase cases[] = {
      {53, 1.0f, 3, 183},    {53, 1.25f, 3, 146.4f}, {53, 1.5f, 4, 244.0f / 1.5f},
      {53, 2.0f, 5, 152.5f}, {21, 1.0f, 6, 174},     {53, 0.1f, 1, 610},  // 0.27 rounds to 0: still 1
      {25, 1.0f, 5, 165},    // 164 / 33 = 4.97
      {74, 1.0f, 2, 164},    // exactly 2
      // The longest pairing address: 164 / 65 rounds to 3, a 195 frame taller than the card's 186.
      {57, 1.0f, 2, 130},    {57, 1.25f, 3, 156},    {57, 1.5f, 4, 260.0f / 1.5f}, {57, 2.0f, 5, 162.5f},
      {57, 2.25f, 6, 390.0f / 2.25f}, {57, 2.5f, 6, 156},
  };
  for (const SizeCase& c : cases) {
    EXPECT_EQ(qr_module_px(c.n, c.scale), c.module_px) << c.n << " at " << c.scale;
    EXPECT_NEAR(qr_side(c.n, c.scale), c.side, 1e-3) << c.n << " at " << c.scale;
  }
  // Halves go away from zero: 164 x 2.25 / 82 = 4.5 gives 5 (a 182.2 frame); 164 x 1.25 / 82 =
  // 2.5 would give 3, but a 196.8 frame does not fit the card, so 2.
  EXPECT_EQ(qr_module_px(74, 2.25f), 5);
  EXPECT_EQ(qr_module_px(74, 1.25f), 2);
  EXPECT_EQ(qr_module_px(0, std::numeric_limits<float>::quiet_NaN()), 1);
}

QrPaintState code(size_t n, const std::string& rows, float module_px) {
  QrPaintState s;
  s.width = n;
  s.module_px = module_px;
  for (char c : rows) s.modules.push_back(c == '#' ? 1 : 0);
  return s;
}

TEST(PaintQr, PaintsOneQuadPerDarkRunOnWholeDevicePixels) {
  // 4 x 4: a full dark row, two runs, nothing, one module at the end.
  const QrPaintState s = code(4, "####" "#.##" "...." "...#", 3);
  // A canvas whose centre lies between device pixels at scale 1.5.
  const ui::Bounds canvas{{10.3f, 7.7f}, {40, 40}};
  auto painted = paint_on_canvas(canvas, {60, 60}, 1.5f,
                                 [&](const ui::Bounds& b, ui::Window& w) { paint_qr(s, b, w); });
  ASSERT_EQ(painted.quads.size(), 4u);
  // x0 = round((10.3 + 20) x 1.5 - 6) = round(39.45) = 39; y0 = round(27.7 x 1.5 - 6) = 36.
  const ui::Bounds expected[] = {
      {{39, 36}, {12, 3}}, {{39, 39}, {3, 3}}, {{45, 39}, {6, 3}}, {{48, 45}, {3, 3}}};
  for (size_t i = 0; i < 4; ++i) {
    const ui::Bounds& b = painted.quads[i].bounds;
    EXPECT_NEAR(b.origin.x, expected[i].origin.x, 1e-4) << i;
    EXPECT_NEAR(b.origin.y, expected[i].origin.y, 1e-4) << i;
    EXPECT_NEAR(b.size.width, expected[i].size.width, 1e-4) << i;
    EXPECT_NEAR(b.size.height, expected[i].size.height, 1e-4) << i;
    EXPECT_EQ(painted.quads[i].background, ui::rgb(0x131711));
    EXPECT_EQ(painted.quads[i].corner_radii, ui::Corners<float>());
  }
}

TEST(PaintQr, PaintsNothingForALightCodeOrAShortBuffer) {
  auto count = [](const QrPaintState& s) {
    return paint_on_canvas({{0, 0}, {40, 40}}, {40, 40}, 1, [&](const ui::Bounds& b, ui::Window& w) {
             paint_qr(s, b, w);
           }).quads.size();
  };
  EXPECT_EQ(count(code(3, ".........", 2)), 0u);
  EXPECT_EQ(count(code(3, "########", 2)), 0u);  // one module short
  EXPECT_EQ(count(code(0, "", 2)), 0u);
}

// The pairing address as the shell writes it, with a 32-byte hex token and a SHA-256 hex pin.
std::string pairing_url(const std::string& host, const std::string& port) {
  return "tovra://pair?v=1&host=" + host + "&port=" + port + "&token=" + std::string(64, 'f') +
         "&pin=" + std::string(64, '0');
}

std::string decode(const ui::ImageData& image) {
  std::vector<uint8_t> grey(static_cast<size_t>(image.width) * image.height);
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = image.pixels[i * 4 + 1];
  zbar::zbar_image_scanner_t* scanner = zbar::zbar_image_scanner_create();
  zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  zbar::zbar_image_t* img = zbar::zbar_image_create();
  zbar::zbar_image_set_format(img, zbar_fourcc('Y', '8', '0', '0'));
  zbar::zbar_image_set_size(img, static_cast<unsigned>(image.width), static_cast<unsigned>(image.height));
  zbar::zbar_image_set_data(img, grey.data(), grey.size(), nullptr);
  std::string text;
  if (zbar::zbar_scan_image(scanner, img) > 0) {
    const zbar::zbar_symbol_t* symbol = zbar::zbar_image_first_symbol(img);
    text = zbar::zbar_symbol_get_data(symbol);
  }
  zbar::zbar_image_destroy(img);
  zbar::zbar_image_scanner_destroy(scanner);
  return text;
}

struct ScanCase {
  std::string url;
  float scale;
};
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.url.size() << " bytes at " << c.scale; }

class QrScanTest : public ::testing::TestWithParam<ScanCase> {};

// The white frame of the code's side at a fractional position: every module is a block of
// d x d device pixels of one of the two colours, and zbar reads the address back.
TEST_P(QrScanTest, PaintsSharpModulesThatReadBackAsTheAddress) {
  const ScanCase& c = GetParam();
  const QrPaintState s = encode_qr(c.url, c.scale);
  const size_t n = s.width;
  const float d = s.module_px;
  const float side = qr_side(n, c.scale);
  const ui::Point at{13.37f, 9.61f};
  auto tw = ui::testing::open_test_window({side + 30, side + 30}, c.scale, [&](ui::Window&, auto&) {
    return ui::into_element(ui::div().size_full().bg(ui::rgb(0x808080)).child(
        ui::div().absolute().left(at.x).top(at.y).w(side).h(side).bg(ui::white()).child(qr_canvas(s))));
  });
  ASSERT_TRUE(tw.window().draw());
  const ui::ImageData image = tw.window().snapshot();
  tw.close();
  ui::testing::app().run_until_idle();

  // The grid's origin as the paint computes it, in device pixels.
  const float x0 = std::round((at.x + side / 2) * c.scale - static_cast<float>(n) * d / 2);
  const float y0 = std::round((at.y + side / 2) * c.scale - static_cast<float>(n) * d / 2);
  const int step = static_cast<int>(d);
  int off = 0;
  std::string first;
  for (size_t r = 0; r < n; ++r) {
    for (size_t col = 0; col < n; ++col) {
      const bool dark = s.modules[r * n + col] != 0;
      for (int dy = 0; dy < step; ++dy) {
        for (int dx = 0; dx < step; ++dx) {
          const int px = static_cast<int>(x0) + static_cast<int>(col) * step + dx;
          const int py = static_cast<int>(y0) + static_cast<int>(r) * step + dy;
          const uint8_t* p = &image.pixels[(static_cast<size_t>(py) * image.width + px) * 4];
          const bool ok = dark ? (p[0] == 0x13 && p[1] == 0x17 && p[2] == 0x11) : (p[0] == 255 && p[1] == 255 && p[2] == 255);
          if (!ok && off++ == 0) {
            first = "(" + std::to_string(px) + ", " + std::to_string(py) + ") is " + std::to_string(p[0]) + " " +
                    std::to_string(p[1]) + " " + std::to_string(p[2]);
          }
        }
      }
    }
  }
  EXPECT_EQ(off, 0) << "device pixels of a module not in its colour, first " << first;
  EXPECT_EQ(decode(image), c.url);
}

std::vector<ScanCase> scan_cases() {
  std::vector<ScanCase> cases;
  for (const std::string& url : {pairing_url("0.0.0.0", "1"), pairing_url("255.255.255.255", "65535")}) {
    for (float scale : {1.0f, 1.25f, 1.5f, 1.75f, 2.0f}) cases.push_back({url, scale});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(PairingAddresses, QrScanTest, ::testing::ValuesIn(scan_cases()),
                         [](const ::testing::TestParamInfo<ScanCase>& info) {
                           std::string name = std::to_string(info.param.url.size()) + "_bytes_at_" +
                                              std::to_string(static_cast<int>(info.param.scale * 100));
                           return name;
                         });

}  // namespace
}  // namespace view
