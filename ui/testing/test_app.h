// Test support for the UI layer: one offscreen application per test program, windows whose
// root view is a function, and helpers to compare rendered frames.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ui/ui.h"

namespace ui::testing {

// The process's application on Qt's offscreen platform (no display needed). Created on
// first use; QT_QPA_PLATFORM is set to "offscreen" before Qt starts.
App& app();

// Ends the application while main still runs: Qt's own globals are gone by the time static
// destructors run. Tests need not call it (a test environment does); other programs that
// use `app()`, such as benchmarks, call it before main returns.
void shut_down_app();

// A view whose render is a function, so a test can build any tree.
struct FunctionView {
  std::function<AnyElement(Window&, Context<FunctionView>&)> build;
  AnyElement render(Window& window, Context<FunctionView>& cx) { return build(window, cx); }
};

struct TestWindow {
  WindowHandle handle;
  Entity<FunctionView> view;
  Window& window() const;
  void close() const;
};

// Opens a hidden window of `size` logical pixels at `scale`, drawing `build` every frame.
TestWindow open_test_window(Size size, float scale,
                            std::function<AnyElement(Window&, Context<FunctionView>&)> build,
                            bool transparent = false);

// Compares an image with a PNG file: each channel may differ by `channel_tolerance`, and at
// most `max_bad_fraction` of the pixels may differ by more. With TOVRA_REGEN_GOLDENS set,
// writes the image to the file instead. Answers an empty string or what differs.
// The defaults allow for the renderer's own noise between machines (a step or two of
// blending and antialiasing), not for a changed colour or a lost glyph.
std::string compare_with_golden(const ImageData& image, const std::string& path, int channel_tolerance = 6,
                                double max_bad_fraction = 0.00002);

bool write_png(const ImageData& image, const std::string& path);

// What is wrong with a laid-out tree (Window::inspect) inside `within` (the window, or the
// island in it), one line each: a text that does not fit its box or is cut by a clip; two
// texts on top of each other; a box that leaves the nearest enclosing box with a background
// (its card, pill or button) or `within`. Scrolling containers may cut their content
// vertically: that is what scrolling is for.
std::vector<std::string> layout_faults(const std::vector<Window::InspectedBox>& boxes, Bounds within);

// Whether `inner` lies in `outer` (give or take half a pixel of layout rounding); only across
// without `check_y`.
bool inside(const Bounds& inner, const Bounds& outer, bool check_y = true);

// The first box labelled `label` (an element id's text or a text), or -1.
int find_box(const std::vector<Window::InspectedBox>& boxes, const std::string& label);
// The children of box `parent`, in order.
std::vector<int> children_of(const std::vector<Window::InspectedBox>& boxes, int parent);

}  // namespace ui::testing
