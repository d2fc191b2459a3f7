/*
 * Turns a rounded rectangle into the pixel shapes an X window needs, and installs them through
 * Qt's own X connection. round_rect_bands yields the pixels whose centres fall inside the curve,
 * as row bands. round_rect_corner grades the top-left corner's coverage with alpha, clamping the
 * radii the same way so both agree. set_x11_shape and clear_x11_shape install or remove the bands,
 * and x11_compositing asks whether the screen has a compositor. Each X call looks up the display
 * afresh and does nothing off X.
 */
#include "ui/window_shape.h"

#include <algorithm>
#include <cmath>
#include <string>

// Qt first: Xlib's macros clash with its names.
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace ui::detail {

std::vector<ShapeBand> round_rect_bands(int width, int height, int ellipse_width, int ellipse_height) {
  std::vector<ShapeBand> bands;
  if (width <= 0 || height <= 0) return bands;
  // Radii are half the ellipse, kept within 0 and half the rectangle so opposite corners never
  // cross: an 80-pixel ellipse in a 60-wide rectangle gives rx 30.
  const double rx = std::clamp(ellipse_width / 2.0, 0.0, width / 2.0);
  const double ry = std::clamp(ellipse_height / 2.0, 0.0, height / 2.0);
  // Pixels left out at each end of row `row`: those whose centre lies outside the corner's
  // ellipse. The lower half mirrors the upper one, so the shape is symmetric.
  const auto inset = [&](int row) {
    const int upper = std::min(row, height - 1 - row);
    // dy is how far this row's pixel centre lies above the corner ellipse's centre; rows at or
    // below it, and zero radii, lose nothing.
    const double dy = ry - (upper + 0.5);
    if (dy <= 0 || rx <= 0) return 0;
    const double dx = rx * std::sqrt(std::max(0.0, 1.0 - (dy / ry) * (dy / ry)));
    // A column c stays when its centre c + 0.5 reaches rx - dx. With rx = ry = 20, row 0 has dy
    // 19.5 and dx ≈ 4.44, so ceil(15.06) = 16 pixels go at each end.
    return std::clamp(static_cast<int>(std::ceil(rx - dx - 0.5)), 0, width / 2);
  };
  for (int row = 0; row < height; ++row) {
    const int in = inset(row);
    if (in * 2 >= width) continue;
    // An equal inset means an equal span, as both ends lose the same count, so the row joins the
    // band only if that band ends just above it.
    if (!bands.empty() && bands.back().x == in && bands.back().y + bands.back().height == row) {
      ++bands.back().height;
    } else {
      bands.push_back({in, row, width - 2 * in, 1});
    }
  }
  return bands;
}

CornerCoverage round_rect_corner(int width, int height, int ellipse_width, int ellipse_height) {
  CornerCoverage out;
  if (width <= 0 || height <= 0) return out;
  const double rx = std::clamp(ellipse_width / 2.0, 0.0, width / 2.0);
  const double ry = std::clamp(ellipse_height / 2.0, 0.0, height / 2.0);
  // The table spans the radii rounded up: an ellipse of 31 gives radius 15.5 and 16 columns, the
  // last partly past the curve's end.
  out.width = static_cast<int>(std::ceil(rx));
  out.height = static_cast<int>(std::ceil(ry));
  out.alpha.assign(static_cast<size_t>(out.width) * out.height, 255);
  if (rx <= 0 || ry <= 0) return out;
  // 8 x 8 samples a pixel: 65 levels, finer than the eye sees on a curve this small.
  constexpr int kSamples = 8;
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      int inside = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        const double dy = (ry - (y + (sy + 0.5) / kSamples)) / ry;
        for (int sx = 0; sx < kSamples; ++sx) {
          const double dx = (rx - (x + (sx + 0.5) / kSamples)) / rx;
          // dx and dy measure, in radii, how far the sample sits from the ellipse centre towards
          // the corner; samples past the centre on either axis are always inside.
          if (dx <= 0 || dy <= 0 || dx * dx + dy * dy <= 1.0) ++inside;
        }
      }
      // Rounds inside / 64 to the nearest level: 32 of 64 samples give (8160 + 32) / 64 = 128.
      out.alpha[static_cast<size_t>(y) * out.width + x] =
          static_cast<uint8_t>((inside * 255 + kSamples * kSamples / 2) / (kSamples * kSamples));
    }
  }
  return out;
}

bool set_x11_shape(uint64_t window, int x, int y, const std::vector<ShapeBand>& bands, bool input_only) {
  auto* app = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* display = app ? app->display() : nullptr;
  if (!display) return false;
  std::vector<XRectangle> rects;
  rects.reserve(bands.size());
  for (const ShapeBand& b : bands) {
    rects.push_back({static_cast<short>(b.x), static_cast<short>(b.y), static_cast<unsigned short>(b.width),
                     static_cast<unsigned short>(b.height)});
  }
  // The bounding shape goes back to the whole window first, so the window shows whole while only
  // the bands take the pointer.
  if (input_only) XShapeCombineMask(display, static_cast<::Window>(window), ShapeBounding, 0, 0, None, ShapeSet);
  XShapeCombineRectangles(display, static_cast<::Window>(window), input_only ? ShapeInput : ShapeBounding, x, y,
                          rects.data(), static_cast<int>(rects.size()), ShapeSet, YXBanded);
  XFlush(display);
  return true;
}

void clear_x11_shape(uint64_t window) {
  auto* app = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* display = app ? app->display() : nullptr;
  if (!display) return;
  XShapeCombineMask(display, static_cast<::Window>(window), ShapeBounding, 0, 0, None, ShapeSet);
  XShapeCombineMask(display, static_cast<::Window>(window), ShapeInput, 0, 0, None, ShapeSet);
  XFlush(display);
}

bool x11_compositing() {
  auto* app = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* display = app ? app->display() : nullptr;
  if (!display) return false;
  // The compositing-manager selection is per screen, named with the screen number appended: screen
  // 0 gives _NET_WM_CM_S0.
  const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  return XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False)) != 0;
}

}  // namespace ui::detail
