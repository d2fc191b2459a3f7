// The UI application: the event loop, windows, entities, timers, the asset source and the
// renderer's extension point for shared-texture surfaces. Everything here runs on the UI
// thread (the thread that created the App).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "ui/entity.h"
#include "ui/scene.h"

namespace ui {

class Window;

// The window class of the application's top-level windows (X11: WM_CLASS's class), which
// another process gives FindWindowW to find them.
inline constexpr std::string_view kWindowClass = "Tovra";

// Bytes an asset source hands out; `keep_alive` owns them unless they are static.
struct AssetBytes {
  std::string_view bytes;
  std::shared_ptr<const void> keep_alive;
};

// Where the application's assets (SVG images) come from.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // No asset at that path is not an error: the result is empty.
  virtual base::Result<std::optional<AssetBytes>> load(std::string_view path) const = 0;
  virtual base::Result<std::vector<std::string>> list(std::string_view path) const = 0;
};

enum class WindowKind : uint8_t {
  Normal,
  PopUp,  // frameless, no taskbar entry of its own
  Tool,   // frameless tool window
};

enum class Appearance : uint8_t { Light, Dark };

struct WindowOptions {
  std::optional<Bounds> bounds;  // logical pixels on the screen; 800 x 600 centred when absent
  std::string title;
  std::string app_id;
  WindowKind kind = WindowKind::Normal;
  bool focus = true;        // take keyboard focus when opened
  bool show = true;
  bool activates = true;    // false: clicks never activate the window (no focus stealing)
  bool stay_on_top = false;
  bool movable = true;
  bool resizable = true;
  bool minimizable = true;
  bool transparent = false;  // see-through where nothing is painted
  // See-through as `transparent`, but only when a compositing manager runs as the window is
  // made: without one, see-through pixels would show as black.
  bool transparent_when_composited = false;
  std::optional<float> scale_factor;  // overrides the screen's (offscreen rendering, tests)
  std::optional<Appearance> appearance;  // overrides the system's (tests)
};

struct WindowHandle {
  uint64_t id = 0;
  bool operator==(const WindowHandle&) const = default;
};

// A screen as the platform reports it, in logical pixels of the desktop.
struct Display {
  Bounds bounds;
  Bounds work_area;
  float scale_factor = 1;
};

// A repeating timer on the UI thread. Dropping the task stops it unless it was detached.
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept;
  Task& operator=(Task&&) noexcept;
  ~Task();
  void detach();
  void cancel();

 private:
  friend class App;
  Task(App* app, uint64_t id) : app_(app), id_(id) {}
  App* app_ = nullptr;
  uint64_t id_ = 0;
};

namespace detail {
struct AppImpl;
class TextSystem;
}  // namespace detail

class App {
 public:
  // Creates the application and its platform connection. Only one App exists at a time.
  static base::Result<std::unique_ptr<App>> create();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the event loop; `on_launch` runs once the loop has started. Returns when `quit`
  // is called.
  int run(std::function<void(App&)> on_launch);
  void quit();
  // Handles everything pending (input, timers, redraws) without waiting; for tests.
  void run_until_idle();
  // Handles events, waiting for them, until `done` answers true or `timeout` passes.
  bool run_until(const std::function<bool()>& done, base::Duration timeout);

  void set_asset_source(std::shared_ptr<const AssetSource> source);
  const AssetSource* asset_source() const { return assets_.get(); }

  // Opens a window; `build_root` makes its root view inside the call, after the platform
  // window exists and before anything is drawn.
  base::Result<WindowHandle> open_window(const WindowOptions& options,
                                         const std::function<AnyView(Window&, App&)>& build_root);
  // The open window with that handle, or none.
  Window* window(WindowHandle handle);
  std::vector<Window*> windows();
  // Closes and drops a window once the current event has been handled.
  void close_window(WindowHandle handle);

  template <typename T, typename F>
  Entity<T> new_entity(F&& build);

  // Asks each window that drew the entity in its last frame for a new frame.
  void notify(EntityId entity);

  FocusHandle focus_handle();

  // Input dispatch: stops the current event from reaching any further listener, or keeps
  // outer elements from doing their default (focus on press).
  void stop_propagation() { propagation_stopped_ = true; }
  bool propagation_stopped() const { return propagation_stopped_; }
  void prevent_default() { default_prevented_ = true; }
  bool default_prevented() const { return default_prevented_; }

  // Calls `pass` every `period` on the UI thread while it answers true; the first call comes
  // one period from now.
  Task spawn_repeating(base::Duration period, std::function<bool(App&)> pass);
  // Calls `f` once after `delay`.
  void schedule(base::Duration delay, std::function<void(App&)> f);

  // The clock behind tooltips and anything else timed here; a test may put its own.
  const base::Clock& clock() const { return *clock_; }
  void set_clock(const base::Clock* clock) { clock_ = clock ? clock : &base::steady_clock(); }

  std::optional<Display> primary_display() const;
  std::vector<Display> displays() const;
  // The pointer on the desktop, logical pixels; and whether the left button is held.
  Point cursor_position() const;
  bool left_button_down() const;
  Appearance system_appearance() const;

  // The drawing step for shared-texture surfaces (registered by ui-surface). Without one,
  // surfaces are not drawn.
  void set_surface_drawer(SurfaceDrawer drawer) { surface_drawer_ = std::move(drawer); }
  const SurfaceDrawer& surface_drawer() const { return surface_drawer_; }

  // For the window's dispatch.
  void begin_dispatch() {
    propagation_stopped_ = false;
    default_prevented_ = false;
  }
  detail::AppImpl& impl() { return *impl_; }
  // Shared services of the windows (internal to the UI layer).
  detail::TextSystem& impl_text_system();
  std::shared_ptr<const SpriteSource> impl_svg_sprite(std::string_view path, Size device_size);

 private:
  friend class Task;
  App();
  void cancel_task(uint64_t id);
  EntityId next_entity_id() { return ++last_entity_id_; }

  std::unique_ptr<detail::AppImpl> impl_;
  std::shared_ptr<const AssetSource> assets_;
  const base::Clock* clock_ = &base::steady_clock();
  SurfaceDrawer surface_drawer_;
  bool propagation_stopped_ = false;
  bool default_prevented_ = false;
  EntityId last_entity_id_ = 0;
};

// What an entity's update, render or listener gets besides the entity itself.
template <typename T>
class Context {
 public:
  Context(App& app, Entity<T> entity) : app_(app), entity_(std::move(entity)) {}

  App& app() const { return app_; }
  operator App&() const { return app_; }  // NOLINT: a context serves where the app is asked for
  const Entity<T>& entity() const { return entity_; }
  WeakEntity<T> weak_entity() const { return entity_.downgrade(); }
  void notify() const { app_.notify(entity_.id()); }
  FocusHandle focus_handle() const { return app_.focus_handle(); }
  void stop_propagation() const { app_.stop_propagation(); }

  // Wraps f(T&, event..., Window&, Context<T>&) into a listener (event..., Window&, App&)
  // that holds a weak handle and does nothing once the entity is gone.
  template <typename F>
  auto listener(F f) const {
    return [weak = weak_entity(), f = std::move(f)](auto&&... args) {
      auto tuple = std::forward_as_tuple(args...);
      constexpr size_t n = sizeof...(args);
      App& app = std::get<n - 1>(tuple);
      weak.update(app, [&](T& value, Context<T>& cx) {
        [&]<size_t... I>(std::index_sequence<I...>) { f(value, std::get<I>(tuple)..., cx); }(
            std::make_index_sequence<n - 1>{});
      });
    };
  }

 private:
  App& app_;
  Entity<T> entity_;
};

template <typename T>
template <typename F>
decltype(auto) Entity<T>::update(App& app, F&& f) const {
  detail::Lease lease(*slot_);
  Context<T> cx(app, *this);
  return f(*slot_->value, cx);
}

template <typename T>
WeakEntity<T> Entity<T>::downgrade() const {
  return WeakEntity<T>(slot_);
}

template <typename T>
void Entity<T>::notify(App& app) const {
  app.notify(slot_->id);
}

template <typename T, typename F>
Entity<T> App::new_entity(F&& build) {
  auto slot = std::make_shared<detail::EntitySlot<T>>();
  slot->id = next_entity_id();
  Entity<T> entity(slot);
  {
    detail::Lease lease(*slot);
    Context<T> cx(*this, entity);
    slot->value.emplace(build(cx));
  }
  return entity;
}

template <typename T>
AnyElement AnyView::render_entity(const std::shared_ptr<detail::EntitySlotBase>& base, Window& window, App& app) {
  Entity<T> entity(std::static_pointer_cast<detail::EntitySlot<T>>(base));
  detail::Lease lease(*base);
  Context<T> cx(app, entity);
  return into_element(entity.slot_->value->render(window, cx));
}

}  // namespace ui
