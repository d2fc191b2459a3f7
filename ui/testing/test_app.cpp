#include "ui/testing/test_app.h"

#include <cstdlib>
#include <memory>

#include <QImage>
#include <gtest/gtest.h>

#include "base/env.h"

namespace ui::testing {

namespace {

std::unique_ptr<App>& holder() {
  static std::unique_ptr<App> instance;
  return instance;
}

class AppEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override { shut_down_app(); }
};

const bool registered = [] {
  ::testing::AddGlobalTestEnvironment(new AppEnvironment);
  return true;
}();

}  // namespace

App& app() {
  std::unique_ptr<App>& instance = holder();
  if (!instance) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    auto created = App::create();
    if (!created) std::abort();
    instance = std::move(*created);
  }
  return *instance;
}

void shut_down_app() { holder().reset(); }

Window& TestWindow::window() const { return *app().window(handle); }

void TestWindow::close() const { app().close_window(handle); }

TestWindow open_test_window(Size size, float scale, std::function<AnyElement(Window&, Context<FunctionView>&)> build,
                            bool transparent) {
  App& a = app();
  Entity<FunctionView> view = a.new_entity<FunctionView>([&](Context<FunctionView>&) {
    return FunctionView{std::move(build)};
  });
  WindowOptions options;
  options.bounds = Bounds{{0, 0}, size};
  options.show = false;
  options.scale_factor = scale;
  options.appearance = Appearance::Dark;
  options.transparent = transparent;
  auto handle = a.open_window(options, [&](Window&, App&) { return AnyView(view); });
  if (!handle) std::abort();
  return TestWindow{*handle, view};
}

bool write_png(const ImageData& image, const std::string& path) {
  QImage q(image.pixels.data(), image.width, image.height, image.width * 4, QImage::Format_RGBA8888);
  return q.save(QString::fromStdString(path), "PNG");
}

std::string compare_with_golden(const ImageData& image, const std::string& path, int channel_tolerance,
                                double max_bad_fraction) {
  if (base::env_var("TOVRA_REGEN_GOLDENS")) {
    return write_png(image, path) ? std::string() : "could not write " + path;
  }
  QImage golden;
  if (!golden.load(QString::fromStdString(path))) return "no golden image at " + path;
  golden = golden.convertToFormat(QImage::Format_RGBA8888);
  if (golden.width() != image.width || golden.height() != image.height) {
    return "size " + std::to_string(image.width) + "x" + std::to_string(image.height) + " differs from the golden " +
           std::to_string(golden.width()) + "x" + std::to_string(golden.height());
  }
  size_t bad = 0;
  int worst = 0;
  for (int y = 0; y < image.height; ++y) {
    const uint8_t* g = golden.constScanLine(y);
    const uint8_t* p = image.pixels.data() + static_cast<size_t>(y) * image.width * 4;
    for (int x = 0; x < image.width * 4; x += 4) {
      int diff = 0;
      for (int c = 0; c < 4; ++c) diff = std::max(diff, std::abs(int(g[x + c]) - int(p[x + c])));
      worst = std::max(worst, diff);
      if (diff > channel_tolerance) ++bad;
    }
  }
  const double fraction = static_cast<double>(bad) / (static_cast<double>(image.width) * image.height);
  if (fraction > max_bad_fraction) {
    write_png(image, path + ".actual.png");
    return std::to_string(bad) + " pixels differ by more than " + std::to_string(channel_tolerance) +
           " (largest difference " + std::to_string(worst) + "); the frame is in " + path + ".actual.png";
  }
  return {};
}

}  // namespace ui::testing
