/*
 * Keeps one application per process behind a static pointer. It is created on first use on Qt's
 * offscreen platform and destroyed by a test environment after the tests. Test windows open hidden
 * with a function view as their root. Rendered frames can be compared with PNG goldens, and
 * laid-out trees can be checked for boxes that leave their backdrop and for texts that do not fit
 * or that overlap. The inspection helpers work on a flat vector in which each box names its parent
 * by index.
 */
#include "ui/testing/test_app.h"

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include <QImage>
#include <gtest/gtest.h>

#include "base/env.h"

namespace ui::testing {

namespace {

// A function-local static exists before its first use, even when that use comes from another
// static initialiser.
std::unique_ptr<App>& holder() {
  static std::unique_ptr<App> instance;
  return instance;
}

class AppEnvironment final : public ::testing::Environment {
 public:
  // Runs after all tests while main is still running, so the app is destroyed before Qt's globals.
  void TearDown() override { shut_down_app(); }
};

// The bool only serves to run this lambda during static initialisation, before main runs any test.
const bool registered = [] {
  ::testing::AddGlobalTestEnvironment(new AppEnvironment);
  return true;
}();

}  // namespace

App& app() {
  std::unique_ptr<App>& instance = holder();
  if (!instance) {
    // Set before App::create so that Qt starts on this platform. The 1 overrides any value already
    // set.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    auto created = App::create();
    // The tests cannot go on without an app, so a failure aborts the process.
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
  // The lambda captures build by reference and moves it into the view.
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
  // A window that fails to open aborts the process, as the app does.
  if (!handle) std::abort();
  return TestWindow{*handle, view};
}

bool write_png(const ImageData& image, const std::string& path) {
  // QImage wraps the pixels without copying them, as packed RGBA rows of width * 4 bytes, so the
  // pixels must outlive the save.
  QImage q(image.pixels.data(), image.width, image.height, image.width * 4, QImage::Format_RGBA8888);
  return q.save(QString::fromStdString(path), "PNG");
}

std::string compare_with_golden(const ImageData& image, const std::string& path, int channel_tolerance,
                                double max_bad_fraction) {
  // In regeneration mode the image is written and the comparison succeeds unless the write failed.
  if (base::env_var("TOVRA_REGEN_GOLDENS")) {
    return write_png(image, path) ? std::string() : "could not write " + path;
  }
  QImage golden;
  if (!golden.load(QString::fromStdString(path))) return "no golden image at " + path;
  // After conversion the golden's bytes come in the same RGBA order as the image's, so channels
  // compare one to one.
  golden = golden.convertToFormat(QImage::Format_RGBA8888);
  if (golden.width() != image.width || golden.height() != image.height) {
    return "size " + std::to_string(image.width) + "x" + std::to_string(image.height) + " differs from the golden " +
           std::to_string(golden.width()) + "x" + std::to_string(golden.height());
  }
  size_t bad = 0;
  int worst = 0;
  for (int y = 0; y < image.height; ++y) {
    const uint8_t* g = golden.constScanLine(y);
    // The image rows are packed but the golden's scan lines may be padded, so each side is
    // addressed from its own row start.
    const uint8_t* p = image.pixels.data() + static_cast<size_t>(y) * image.width * 4;
    for (int x = 0; x < image.width * 4; x += 4) {
      int diff = 0;
      // A pixel's difference is its largest channel difference. Golden (10,20,30,255) against
      // (12,27,30,255) gives 7, which is bad at tolerance 6.
      for (int c = 0; c < 4; ++c) diff = std::max(diff, std::abs(int(g[x + c]) - int(p[x + c])));
      worst = std::max(worst, diff);
      if (diff > channel_tolerance) ++bad;
    }
  }
  // With the default of 0.00002, a 1000 x 1000 frame allows 20 bad pixels, and the 21st fails.
  const double fraction = static_cast<double>(bad) / (static_cast<double>(image.width) * image.height);
  if (fraction > max_bad_fraction) {
    // The failing frame is written next to the golden so it can be looked at.
    write_png(image, path + ".actual.png");
    return std::to_string(bad) + " pixels differ by more than " + std::to_string(channel_tolerance) +
           " (largest difference " + std::to_string(worst) + "); the frame is in " + path + ".actual.png";
  }
  return {};
}

namespace {

constexpr float kSlack = 0.5f;  // layout rounding

}  // namespace

bool inside(const Bounds& inner, const Bounds& outer, bool check_y) {
  // Allows half a pixel on each side: an inner left edge at 9.6 still counts as inside an outer
  // one that starts at 10.
  if (inner.left() < outer.left() - kSlack || inner.right() > outer.right() + kSlack) return false;
  if (check_y && (inner.top() < outer.top() - kSlack || inner.bottom() > outer.bottom() + kSlack)) return false;
  return true;
}

namespace {

std::string describe(const std::vector<Window::InspectedBox>& boxes, int i) {
  std::string path;
  // Walks up through the parents and prepends each non-empty label. It stops after the first
  // labelled ancestor that is not a text, so a text "Save" in a button "save" inside a card gives
  // "save > Save".
  for (int at = i; at >= 0; at = boxes[at].parent) {
    if (boxes[at].label.empty()) continue;
    path = path.empty() ? boxes[at].label : boxes[at].label + " > " + path;
    if (!boxes[at].text && at != i) break;
  }
  const Bounds& b = boxes[i].bounds;
  return fmt::format("\"{}\" at ({:.1f}, {:.1f}) {:.1f} x {:.1f}", path, b.origin.x, b.origin.y, b.size.width,
                     b.size.height);
}

}  // namespace

int find_box(const std::vector<Window::InspectedBox>& boxes, const std::string& label) {
  for (int i = 0; i < static_cast<int>(boxes.size()); ++i) {
    if (boxes[i].label == label) return i;
  }
  return -1;
}

std::vector<int> children_of(const std::vector<Window::InspectedBox>& boxes, int parent) {
  std::vector<int> out;
  for (int i = 0; i < static_cast<int>(boxes.size()); ++i) {
    if (boxes[i].parent == parent) out.push_back(i);
  }
  return out;
}

std::vector<std::string> layout_faults(const std::vector<Window::InspectedBox>& boxes, Bounds within) {
  std::vector<std::string> faults;
  const int n = static_cast<int>(boxes.size());
  // Whether a scrolling container encloses the box: it may then lie below or above the fold.
  std::vector<char> scrolled(n, 0);
  std::vector<int> backdrop(n, -1);  // the nearest enclosing box with a background
  std::vector<char> scrolled_in_backdrop(n, 0);
  // Each parent must come before its children in the vector, so that a parent's flags are complete
  // when a child reads them.
  for (int i = 0; i < n; ++i) {
    const int p = boxes[i].parent;
    if (p < 0) continue;
    scrolled[i] = scrolled[p] || boxes[p].scrolls;
    backdrop[i] = boxes[p].background ? p : backdrop[p];
    // Only scrolling between the box and its backdrop counts here: a scroller above the backdrop
    // moves both together, so the vertical check against the backdrop still holds.
    scrolled_in_backdrop[i] = boxes[p].scrolls || (!boxes[p].background && scrolled_in_backdrop[p]);
  }
  std::vector<int> texts;
  for (int i = 0; i < n; ++i) {
    const Window::InspectedBox& b = boxes[i];
    // Empty boxes are not checked and are never listed as texts.
    if (b.bounds.empty()) continue;
    // Scrolled wholly out of view: nothing to see.
    if (scrolled[i] && b.bounds.intersect(b.clip).empty()) continue;
    // The vertical extent is checked only when no scrolling container encloses the box.
    if (!inside(b.bounds, within, !scrolled[i])) {
      faults.push_back(fmt::format("{} leaves ({:.1f}, {:.1f}) {:.1f} x {:.1f}", describe(boxes, i), within.origin.x,
                                   within.origin.y, within.size.width, within.size.height));
    }
    if (backdrop[i] >= 0 && !inside(b.bounds, boxes[backdrop[i]].bounds, !scrolled_in_backdrop[i])) {
      faults.push_back(fmt::format("{} leaves {}", describe(boxes, i), describe(boxes, backdrop[i])));
    }
    // Only text boxes with a measured content width go on to the fit, clip and overlap checks.
    if (!b.text || b.content_width <= 0) continue;
    texts.push_back(i);
    if (b.content_width > b.bounds.size.width + kSlack || b.content_height > b.bounds.size.height + kSlack) {
      faults.push_back(fmt::format("{} needs {:.1f} x {:.1f}", describe(boxes, i), b.content_width, b.content_height));
    }
    if (!inside(b.bounds, b.clip, !scrolled[i])) {
      faults.push_back(fmt::format("{} is cut by the clip ({:.1f}, {:.1f}) {:.1f} x {:.1f}", describe(boxes, i),
                                   b.clip.origin.x, b.clip.origin.y, b.clip.size.width, b.clip.size.height));
    }
  }
  for (size_t a = 0; a < texts.size(); ++a) {
    const Window::InspectedBox& ta = boxes[texts[a]];
    for (size_t c = a + 1; c < texts.size(); ++c) {
      const Window::InspectedBox& tc = boxes[texts[c]];
      // Overlap is judged on the visible parts, each box cut by its own clip, so text hidden by a
      // clip does not collide.
      const Bounds common = ta.bounds.intersect(ta.clip).intersect(tc.bounds.intersect(tc.clip));
      // The overlap must exceed half a pixel in both directions, so touching edges do not count.
      if (common.size.width > kSlack && common.size.height > kSlack) {
        faults.push_back(fmt::format("{} overlaps {}", describe(boxes, texts[a]), describe(boxes, texts[c])));
      }
    }
  }
  return faults;
}

}  // namespace ui::testing
