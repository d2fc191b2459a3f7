// Painting against headless Chromium: the same boxes drawn by the renderer and by the browser,
// compared pixel by pixel. The cases are where painting one shape after another goes wrong:
// an element with opacity below 1 whose children overlap (the browser composites the element
// once), and overflow clipping of an element with rounded corners (the browser cuts the
// children to the rounded rectangle, and to every such rectangle around it). All cases are on
// one page, so the browser starts once.
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <QImage>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ui/testing/browser.h"
#include "ui/testing/test_app.h"

namespace ui {
namespace {

constexpr Size kPage{320, 140};

struct Box {
  float left, top, width, height, radius;
  uint32_t color;  // 0xRRGGBB
  float opacity = 1;
  bool clip = false;
  std::vector<Box> children;
};

// Where the picture shows the fault, with what the browser must agree on there.
struct Probe {
  const char* what;
  int x, y;  // logical pixels
};

// A dimmed slider (track, fill, a thumb over the fill's end) as a group at 0.45; the pill that
// grows over a picture, clipped to radius 19; a clipped card inside a dimmed group; a clipped
// picture with corners of its own inside the pill, reaching past the pill's corners.
std::vector<Box> boxes() {
  Box slider{10, 20, 120, 24, 12, 0xFFFFFF, 0.45f, false,
             {{0, 8, 120, 8, 4, 0xD1D5DB}, {0, 8, 70, 8, 4, 0x4F46E5}, {58, 0, 24, 24, 12, 0xF59E0B}}};
  Box pill{150, 10, 76, 60, 19, 0x1F2937, 1, true,
           {{-10, -10, 96, 80, 0, 0x22C55E}, {0, 40, 76, 30, 0, 0xE11D48}}};
  Box dimmed{240, 10, 70, 120, 16, 0xFFFFFF, 0.6f, true,
             {{0, 0, 70, 120, 0, 0x0EA5E9}, {10, 50, 50, 80, 8, 0x111827}}};
  Box nested{10, 80, 100, 50, 19, 0x1F2937, 1, true,
             {{-10, -10, 120, 70, 8, 0x22C55E, 1, true, {{0, 0, 120, 70, 0, 0xE11D48}}}}};
  return {slider, pill, dimmed, nested};
}

std::vector<Probe> probes() {
  return {
      {"thumb over the fill", 10 + 70 - 2, 20 + 12},
      {"thumb beside the fill", 10 + 58 + 20, 20 + 12},
      {"fill beside the thumb", 10 + 30, 20 + 12},
      {"pill's top left ear", 150 + 2, 10 + 2},
      {"pill's bottom right ear", 150 + 76 - 2, 10 + 60 - 2},
      {"pill's bottom left ear over the red child", 150 + 2, 10 + 60 - 2},
      {"inside the pill's corner", 150 + 10, 10 + 10},
      {"dimmed card's top right ear", 240 + 70 - 2, 10 + 2},
      {"dimmed card's overlapping child", 240 + 30, 10 + 70},
      {"nested clips: the outer pill's top left ear", 10 + 2, 80 + 2},
      {"nested clips: the outer pill's bottom right ear", 10 + 100 - 2, 80 + 50 - 2},
      {"nested clips: inside both", 10 + 50, 80 + 25},
  };
}

std::string css_color(uint32_t c) { return fmt::format("#{:06x}", c); }

std::string html_of(const Box& b) {
  std::string out = fmt::format(
      "<div style='position:absolute;left:{}px;top:{}px;width:{}px;height:{}px;border-radius:{}px;"
      "background:{};opacity:{}{}'>",
      b.left, b.top, b.width, b.height, b.radius, css_color(b.color), b.opacity, b.clip ? ";overflow:hidden" : "");
  for (const Box& c : b.children) out += html_of(c);
  return out + "</div>";
}

AnyElement element_of(const Box& b) {
  Div d = div().absolute().left(b.left).top(b.top).w(b.width).h(b.height).rounded(b.radius).bg(rgb(b.color));
  if (b.opacity < 1) std::move(d).opacity(b.opacity);
  if (b.clip) std::move(d).overflow_hidden();
  for (const Box& c : b.children) std::move(d).child(element_of(c));
  return into_element(std::move(d));
}

struct Pixel {
  int r, g, b;
};

Pixel at(const QImage& image, int x, int y) {
  const QRgb p = image.pixel(x, y);
  return {qRed(p), qGreen(p), qBlue(p)};
}

int distance(Pixel a, Pixel b) {
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

TEST(PaintAgainstBrowser, GroupOpacityAndRoundedClippingAgree) {
  if (!testing::browser_available()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  std::string page = "<!doctype html><body style='margin:0;background:#f8fafc'>";
  for (const Box& b : boxes()) page += html_of(b);
  page += "</body>";

  for (float scale : {1.0f, 2.0f}) {
    SCOPED_TRACE(fmt::format("scale {}", scale));
    testing::BrowserOptions options;
    // A small window gives the page a viewport smaller than the window (and never narrower
    // than 500 px); the page is compared in the top left corner of a larger one.
    options.window_width = 600;
    options.window_height = 600;
    options.extra_args = {fmt::format("--force-device-scale-factor={}", scale)};
    auto png = testing::browser_screenshot(page, options);
    ASSERT_TRUE(png) << png.error().chain();
    QImage browser;
    ASSERT_TRUE(browser.loadFromData(reinterpret_cast<const uchar*>(png->data()), static_cast<int>(png->size()), "PNG"));
    browser = browser.convertToFormat(QImage::Format_RGB32)
                  .copy(0, 0, static_cast<int>(kPage.width * scale), static_cast<int>(kPage.height * scale));

    testing::TestWindow tw = testing::open_test_window(kPage, scale, [](Window&, Context<testing::FunctionView>&) {
      Div root = div().size_full().relative().bg(rgb(0xF8FAFC));
      for (const Box& b : boxes()) std::move(root).child(element_of(b));
      return into_element(std::move(root));
    });
    ASSERT_TRUE(tw.window().draw());
    const ImageData snap = tw.window().snapshot();
    tw.close();
    testing::app().run_until_idle();
    QImage ours(snap.pixels.data(), snap.width, snap.height, snap.width * 4, QImage::Format_RGBA8888);
    ours = ours.convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(ours.size(), browser.size());
    if (const char* dir = std::getenv("TOVRA_PAINT_DUMP")) {
      browser.save(QString::fromStdString(fmt::format("{}/browser_{}.png", dir, scale)));
      ours.save(QString::fromStdString(fmt::format("{}/ours_{}.png", dir, scale)));
    }

    // Where a single colour fills the pixel, both agree to rounding.
    for (const Probe& p : probes()) {
      const int x = static_cast<int>(p.x * scale);
      const int y = static_cast<int>(p.y * scale);
      const Pixel theirs = at(browser, x, y);
      const Pixel mine = at(ours, x, y);
      EXPECT_LE(distance(theirs, mine), 3)
          << p.what << " at " << p.x << "," << p.y << ": browser " << css_color(browser.pixel(x, y) & 0xFFFFFF)
          << ", ours " << css_color(ours.pixel(x, y) & 0xFFFFFF);
    }
    // Elsewhere only antialiased edges may differ, and not by much.
    int bad = 0;
    for (int y = 0; y < ours.height(); ++y) {
      for (int x = 0; x < ours.width(); ++x) {
        if (distance(at(browser, x, y), at(ours, x, y)) > 48) ++bad;
      }
    }
    EXPECT_LE(bad, static_cast<int>(40 * scale)) << "pixels that differ by more than an antialiased edge does";
  }
}

}  // namespace
}  // namespace ui
