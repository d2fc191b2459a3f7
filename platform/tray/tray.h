// The notification-area icon with its menu, and the two process-wide event queues it fills:
// menu events (the id text of the clicked item) and icon events (click, double click with its
// button, enter, move, leave). Both queues are drained without waiting.
//
// On Linux the icon is Qt's system tray icon (an XEmbed or D-Bus tray) and the menu a QMenu;
// both need the Widgets application that the UI layer's App creates. A desktop without a tray
// host is no failure: the icon is made all the same and appears once a host starts.
//
// Threads: create, change and drop the icon and menu on the UI thread; any thread may drain
// the queues (the UI thread does, in its tick).
//
// Example:
//   auto menu = TRY(tray::Menu::create());
//   std::shared_ptr<tray::MenuItem> quit = TRY(menu->append("Quit Tovra"));
//   auto icon = TRY(tray::TrayIcon::create({.tooltip = "...", .menu = menu, .icon = pixels,
//                                           .menu_on_left_click = true}));
//   while (auto event = tray::try_menu_event()) if (event->id == quit->id()) ...
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tray {

// One item of the menu: an identifier the facility gives it (never changes) and its text.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  virtual std::string text() const = 0;
  virtual void set_text(std::string_view text) = 0;
};

// How the menu looks instead of the platform's default: colours as 0xRRGGBB.
struct MenuLook {
  uint32_t background = 0;
  uint32_t text = 0;
  uint32_t highlight = 0;  // the item under the pointer
  uint32_t border = 0;
  std::string font_family;
  int font_pixels = 13;
};

class Menu {
 public:
  // Fails when the process has no Widgets application.
  [[nodiscard]] static base::Result<std::shared_ptr<Menu>> create(const std::optional<MenuLook>& look = std::nullopt);
  virtual ~Menu() = default;
  // Appends an enabled item without a keyboard accelerator.
  [[nodiscard]] virtual base::Result<std::shared_ptr<MenuItem>> append(std::string_view text) = 0;
  virtual std::vector<std::shared_ptr<MenuItem>> items() const = 0;
};

// 8-bit RGBA pixels, row by row.
struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

struct TrayIconOptions {
  std::string tooltip;
  std::shared_ptr<Menu> menu;
  IconImage icon;
  // The same picture drawn for other sizes; the host takes the one nearest its cell.
  std::vector<IconImage> other_sizes;
  // Where given, draws the picture `side` pixels square for whatever cell the host gives the
  // icon, so it fills a panel of any height at any scale; the images above are then the sizes
  // named to hosts that pick from a list.
  std::function<IconImage(int side)> draw;
  bool menu_on_left_click = false;  // the menu opens on a left click as well
};

// The icon in the notification area; dropping it removes the icon.
class TrayIcon {
 public:
  // Fails for an empty or malformed icon image, or without a Widgets application.
  [[nodiscard]] static base::Result<std::unique_ptr<TrayIcon>> create(TrayIconOptions options);
  virtual ~TrayIcon() = default;
  virtual void set_tooltip(std::string_view tooltip) = 0;
  // Whether a tray host shows the icon now.
  virtual bool shown_by_host() const = 0;
};

struct MenuEvent {
  std::string id;
  bool operator==(const MenuEvent&) const = default;
};

enum class MouseButton : uint8_t { Left, Right, Middle };

struct IconEvent {
  enum class Kind : uint8_t { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;  // for clicks and double clicks
  bool operator==(const IconEvent&) const = default;
};

// The next pending event, without waiting; none when the queue is empty.
std::optional<MenuEvent> try_menu_event();
std::optional<IconEvent> try_icon_event();

// Feeds the queues as the tray does (tests, and the icon and menu themselves).
void post_menu_event(MenuEvent event);
void post_icon_event(IconEvent event);

// Called after every event is queued, on the thread that queued it (the UI thread for the
// icon and menu), so that a loop that drains the queues slowly while idle can wake. One
// listener for the process; a new one replaces it, an empty one removes it.
void set_event_listener(std::function<void()> listener);

}  // namespace tray
