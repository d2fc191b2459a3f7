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
  const double rx = std::clamp(ellipse_width / 2.0, 0.0, width / 2.0);
  const double ry = std::clamp(ellipse_height / 2.0, 0.0, height / 2.0);
  // Pixels left out at each end of row `row`: those whose centre lies outside the corner's
  // ellipse. The lower half mirrors the upper one, so the shape is symmetric.
  const auto inset = [&](int row) {
    const int upper = std::min(row, height - 1 - row);
    const double dy = ry - (upper + 0.5);
    if (dy <= 0 || rx <= 0) return 0;
    const double dx = rx * std::sqrt(std::max(0.0, 1.0 - (dy / ry) * (dy / ry)));
    return std::clamp(static_cast<int>(std::ceil(rx - dx - 0.5)), 0, width / 2);
  };
  for (int row = 0; row < height; ++row) {
    const int in = inset(row);
    if (in * 2 >= width) continue;
    if (!bands.empty() && bands.back().x == in && bands.back().y + bands.back().height == row) {
      ++bands.back().height;
    } else {
      bands.push_back({in, row, width - 2 * in, 1});
    }
  }
  return bands;
}

bool set_x11_shape(uint64_t window, int x, int y, const std::vector<ShapeBand>& bands) {
  auto* app = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* display = app ? app->display() : nullptr;
  if (!display) return false;
  std::vector<XRectangle> rects;
  rects.reserve(bands.size());
  for (const ShapeBand& b : bands) {
    rects.push_back({static_cast<short>(b.x), static_cast<short>(b.y), static_cast<unsigned short>(b.width),
                     static_cast<unsigned short>(b.height)});
  }
  XShapeCombineRectangles(display, static_cast<::Window>(window), ShapeBounding, x, y, rects.data(),
                          static_cast<int>(rects.size()), ShapeSet, YXBanded);
  XFlush(display);
  return true;
}

bool x11_compositing() {
  auto* app = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* display = app ? app->display() : nullptr;
  if (!display) return false;
  const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  return XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False)) != 0;
}

}  // namespace ui::detail
