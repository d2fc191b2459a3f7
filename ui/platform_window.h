// The platform side of a window (internal to the UI layer): the Qt window that shows the
// frames and feeds input to `Window`. Qt-free so that window.cpp stays so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ui/app.h"
#include "ui/scene.h"
#include "ui/style.h"

namespace ui::detail {

class PlatformWindow {
 public:
  virtual ~PlatformWindow() = default;
  virtual float scale_factor() const = 0;
  virtual Appearance appearance() const = 0;
  virtual Size content_size() const = 0;
  virtual uint64_t native_handle() const = 0;
  virtual void set_title(std::string_view title) = 0;
  virtual std::string title() const = 0;
  virtual Bounds bounds() const = 0;
  virtual void set_bounds(Bounds bounds) = 0;
  virtual void show(bool activate) = 0;
  virtual void hide() = 0;
  virtual void minimize() = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_visible() const = 0;
  virtual void activate() = 0;
  virtual void set_rounded_shape(float corner_diameter) = 0;
  virtual void set_cursor(CursorStyle cursor) = 0;
  // Asks for a frame from the event loop.
  virtual void request_frame() = 0;
  // Draws the scene into the frame buffer and shows it; on failure the buffer shown before
  // stays on screen. `changed`: the only device pixels where the scene differs from the frame
  // shown, which alone are drawn again; none draws everything.
  virtual base::Result<void> present(const Scene& scene, float scale, const SurfaceDrawer& surfaces,
                                     std::optional<Bounds> changed) = 0;
  virtual ImageData snapshot() const = 0;
  // A frame was drawn: its accessible tree and the focus are the window's now.
  virtual void accessible_tree_drawn() {}
};

}  // namespace ui::detail
