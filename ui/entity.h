// Entities: application state owned through handles, updated on the UI thread, and views
// (entities that render). A strong `Entity<T>` keeps the state alive; listeners keep a
// `WeakEntity<T>` and do nothing once the state is gone. `notify` asks every window that
// rendered the entity in its last frame for a new render.
//
//   struct Counter {
//     int n = 0;
//     AnyElement render(Window&, Context<Counter>& cx) {
//       return into_element(div().id("inc").child(std::to_string(n))
//           .on_click(cx.listener([](Counter& c, const ClickEvent&, Window&, Context<Counter>& cx) {
//             ++c.n;
//             cx.notify();
//           })));
//     }
//   };
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ui/element.h"

namespace ui {

using EntityId = uint64_t;

namespace detail {

struct EntitySlotBase {
  EntityId id = 0;
  bool leased = false;  // an update or render has the value borrowed mutably
  virtual ~EntitySlotBase() = default;
};

template <typename T>
struct EntitySlot final : EntitySlotBase {
  std::optional<T> value;
};

// Ends the program: a second mutable borrow of an entity is a programming error that
// would otherwise corrupt the state.
[[noreturn]] void conflicting_borrow(EntityId id);

class Lease {
 public:
  explicit Lease(EntitySlotBase& slot) : slot_(slot) {
    if (slot_.leased) conflicting_borrow(slot_.id);
    slot_.leased = true;
  }
  ~Lease() { slot_.leased = false; }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

 private:
  EntitySlotBase& slot_;
};

}  // namespace detail

template <typename T>
class Context;
template <typename T>
class WeakEntity;

template <typename T>
class Entity {
 public:
  EntityId id() const { return slot_->id; }

  // Shared read; ends the program when an update holds the entity.
  const T& read(const App&) const {
    if (slot_->leased) detail::conflicting_borrow(slot_->id);
    return *slot_->value;
  }

  // Runs f(T&, Context<T>&) with the entity leased and returns what f returns.
  template <typename F>
  decltype(auto) update(App& app, F&& f) const;

  WeakEntity<T> downgrade() const;
  void notify(App& app) const;

  bool operator==(const Entity& o) const { return slot_ == o.slot_; }

 private:
  friend class App;
  friend class WeakEntity<T>;
  friend class AnyView;
  explicit Entity(std::shared_ptr<detail::EntitySlot<T>> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<detail::EntitySlot<T>> slot_;
};

template <typename T>
class WeakEntity {
 public:
  WeakEntity() = default;
  std::optional<Entity<T>> upgrade() const {
    auto strong = slot_.lock();
    if (!strong || !strong->value) return std::nullopt;
    return Entity<T>(std::move(strong));
  }
  // Runs f(T&, Context<T>&) when the entity still exists; answers whether it did.
  template <typename F>
  bool update(App& app, F&& f) const {
    auto e = upgrade();
    if (!e) return false;
    e->update(app, std::forward<F>(f));
    return true;
  }
  bool expired() const { return slot_.expired(); }

 private:
  friend class Entity<T>;
  explicit WeakEntity(std::weak_ptr<detail::EntitySlot<T>> slot) : slot_(std::move(slot)) {}
  std::weak_ptr<detail::EntitySlot<T>> slot_;
};

// A keyboard focus target. Elements track a handle to receive key events while it is
// focused; the window focuses it by a click on the element or by `Window::focus`.
class FocusHandle {
 public:
  using Id = uint64_t;
  FocusHandle() = default;
  Id id() const { return id_; }
  bool valid() const { return id_ != 0; }
  bool is_focused(const Window& window) const;
  bool operator==(const FocusHandle&) const = default;

 private:
  friend class App;
  explicit FocusHandle(Id id) : id_(id) {}
  Id id_ = 0;
};

// The scroll state of an element with overflow scroll, shared between the element, which
// fills in its viewport and extent at every layout, and the program, which may read and
// move the offset. Offsets are 0 or negative: (0, -S) shows the content S pixels down.
class ScrollHandle {
 public:
  ScrollHandle() : state_(std::make_shared<State>()) {}
  Point offset() const { return state_->offset; }
  void set_offset(Point offset) const { state_->offset = offset; }
  Bounds bounds() const { return state_->bounds; }
  Size max_offset() const { return state_->max_offset; }

  // Called by the element at layout.
  void update(Bounds viewport, Size max_offset) const {
    state_->bounds = viewport;
    state_->max_offset = max_offset;
  }
  bool operator==(const ScrollHandle& o) const { return state_ == o.state_; }

 private:
  struct State {
    Point offset;
    Bounds bounds;
    Size max_offset;
  };
  std::shared_ptr<State> state_;
};

// A view of any type: an entity whose type has `render(Window&, Context<T>&)` returning an
// element. Holding an AnyView keeps the entity alive.
template <typename T>
concept Renderable = requires(T& t, Window& w, Context<T>& cx) {
  { into_element(t.render(w, cx)) } -> std::same_as<AnyElement>;
};

class AnyView {
 public:
  AnyView() = default;
  template <typename T>
    requires Renderable<T>
  AnyView(const Entity<T>& entity)  // NOLINT: a view entity is a view
      : slot_(entity.slot_), render_(&render_entity<T>) {}

  EntityId entity_id() const { return slot_ ? slot_->id : 0; }
  explicit operator bool() const { return slot_ != nullptr; }
  // Renders the view with its entity leased.
  AnyElement render(Window& window, App& app) const { return render_(slot_, window, app); }

 private:
  template <typename T>
  static AnyElement render_entity(const std::shared_ptr<detail::EntitySlotBase>& base, Window& window, App& app);

  std::shared_ptr<detail::EntitySlotBase> slot_;
  AnyElement (*render_)(const std::shared_ptr<detail::EntitySlotBase>&, Window&, App&) = nullptr;
};

AnyElement into_element(AnyView view);

template <typename T>
  requires Renderable<T>
AnyElement into_element(const Entity<T>& view) {
  return into_element(AnyView(view));
}

}  // namespace ui
