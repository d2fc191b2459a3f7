// Sends a part of a frame to an X11 window inside the request itself (PutImage), beside Qt's
// backing store. For a few changed pixels that is cheaper than Qt's shared-memory image, whose
// next paint first waits for the server to let go of it; for large parts the shared image is
// cheaper several times over, so the window picks per frame (see `kDirectPutMaxPixels`).
#pragma once

#include <cstdint>
#include <vector>

class QImage;
class QRect;
class QWindow;

namespace ui::detail {

// Frames whose changed part has at most this many device pixels go through `X11Put`.
inline constexpr int64_t kDirectPutMaxPixels = 64 * 1024;

class X11Put {
 public:
  X11Put() = default;
  X11Put(const X11Put&) = delete;
  X11Put& operator=(const X11Put&) = delete;
  ~X11Put();

  // Sends `pixels` of `frame` (32-bit premultiplied, in the window's device pixels) to the
  // window at the same place. False when this cannot be done here (not X11, a server whose
  // pixel layout differs, a part too large for one request); the caller then uses Qt's way.
  bool put(QWindow& window, const QImage& frame, const QRect& pixels);

 private:
  bool bind(QWindow& window);

  void* connection_ = nullptr;  // xcb_connection_t*, alive as long as the application
  uint32_t window_ = 0;
  uint32_t gc_ = 0;
  uint8_t depth_ = 0;
  bool usable_ = false;
  std::vector<uint8_t> rows_;
};

}  // namespace ui::detail
