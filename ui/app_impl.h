// The Qt side of the application (internal to the UI layer).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QTimer>

#include "ui/app.h"
#include "ui/text_system.h"
#include "ui/window.h"

namespace ui::detail {

struct AppImpl {
  std::unique_ptr<QApplication> qt;  // set when this App created the Qt application
  std::map<uint64_t, std::unique_ptr<Window>> windows;
  uint64_t last_window_id = 0;
  std::vector<uint64_t> closing;
  std::unique_ptr<TextSystem> text;
  std::map<uint64_t, std::unique_ptr<QTimer>> timers;
  uint64_t last_timer_id = 0;
  FocusHandle::Id last_focus_id = 0;
  // Rendered SVG masks by path and device size, most recently used first.
  std::list<std::pair<std::string, std::shared_ptr<const SpriteSource>>> svgs;
};

// Makes the Qt window for `window`; defined with the platform window.
std::unique_ptr<PlatformWindow> create_platform_window(App& app, const WindowOptions& options);
void attach_platform_window(PlatformWindow& platform, Window& window);

}  // namespace ui::detail
