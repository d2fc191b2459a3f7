/*
 * Copies a rectangle of a 32-bit QImage into a packed row buffer and sends it to the window's X11
 * drawable in one xcb PutImage request. `put` checks the frame and rectangle, then `bind` looks up
 * the connection, native window id, the window's depth and a graphics context, and reuses them
 * until the connection or window id changes. The server's image byte order and its pixmap format
 * for that depth decide whether the pixels can go unchanged; if not, `put` returns false and the
 * caller paints another way.
 */
#include "ui/x11_put.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include <QGuiApplication>
#include <QImage>
#include <QRect>
#include <QWindow>

namespace ui::detail {

namespace {

// Null when the platform is not X11 or no application exists, which `bind` turns into a false
// result.
xcb_connection_t* x11_connection() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

// Whether the server takes 32-bit little-endian pixels for windows of `depth`, the layout of
// a premultiplied ARGB32 image on this machine.
bool takes_our_pixels(xcb_connection_t* c, uint8_t depth) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  if (depth != 24 && depth != 32) return false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    // The first format listed for this depth decides, e.g. depth 24 stored in 32 bits per pixel
    // passes.
    if (it.data->depth == depth) return it.data->bits_per_pixel == 32;
  }
  return false;
}

}  // namespace

X11Put::~X11Put() {
  // The GC belongs to the connection that made it, so it is freed only while that same connection
  // is current.
  if (gc_ != 0 && connection_ == x11_connection()) xcb_free_gc(static_cast<xcb_connection_t*>(connection_), gc_);
}

bool X11Put::bind(QWindow& window) {
  xcb_connection_t* c = x11_connection();
  if (c == nullptr) return false;
  const auto id = static_cast<xcb_window_t>(window.winId());
  // Same window as last time: the earlier outcome, including a failure, is reused without asking
  // the server again.
  if (c == connection_ && id == window_) return usable_;
  if (gc_ != 0 && c == connection_) xcb_free_gc(c, gc_);
  connection_ = c;
  window_ = id;
  gc_ = 0;
  usable_ = false;
  // Once per native window: Qt makes a new one when the window's flags change while hidden.
  xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr);
  if (geometry == nullptr) return false;
  depth_ = geometry->depth;
  std::free(geometry);
  if (!takes_our_pixels(c, depth_)) return false;
  gc_ = xcb_generate_id(c);
  xcb_create_gc(c, gc_, id, 0, nullptr);
  usable_ = true;
  return true;
}

bool X11Put::put(QWindow& window, const QImage& frame, const QRect& pixels) {
  if (frame.depth() != 32 || pixels.isEmpty() || !frame.rect().contains(pixels)) return false;
  if (!bind(window)) return false;
  auto* c = static_cast<xcb_connection_t*>(connection_);
  const size_t row_bytes = static_cast<size_t>(pixels.width()) * 4;
  const size_t bytes = row_bytes * static_cast<size_t>(pixels.height());
  // The request's length is counted in 4-byte units; its header takes 24 bytes.
  if (bytes + 24 > static_cast<size_t>(xcb_get_maximum_request_length(c)) * 4) return false;
  // Kept between calls, so repeated small frames reuse the buffer; it holds rows without the
  // image's own padding.
  rows_.resize(bytes);
  for (int y = 0; y < pixels.height(); ++y) {
    std::memcpy(rows_.data() + static_cast<size_t>(y) * row_bytes,
                frame.constScanLine(pixels.y() + y) + static_cast<size_t>(pixels.x()) * 4, row_bytes);
  }
  xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, static_cast<uint16_t>(pixels.width()),
                static_cast<uint16_t>(pixels.height()), static_cast<int16_t>(pixels.x()),
                static_cast<int16_t>(pixels.y()), 0, depth_, static_cast<uint32_t>(bytes), rows_.data());
  xcb_flush(c);
  return true;
}

}  // namespace ui::detail
