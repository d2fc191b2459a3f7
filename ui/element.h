// The element protocol. A view's render builds a fresh tree of elements every frame; the
// window then runs three passes over it:
//
//   request_layout  each element adds its layout node (children first) and returns it;
//   prepaint        with bounds known: hitboxes, scroll offsets, bookkeeping of canvases;
//   paint           primitives into the scene, listeners into the window's dispatch tables.
//
// A custom element (for example the shared-texture surface) derives from `Element` and
// implements the three passes; `Window` offers the layout, hitbox, paint and state calls
// it needs.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui/geometry.h"
#include "ui/layout/layout.h"

namespace ui {

class App;
class Window;

// A name, or a name with an integer ("navigation" with 2). Stateful elements (hover,
// pressed, focus, scroll, click and tooltip state) keep that state under their id, joined
// with the ids of their stateful ancestors, from one render to the next.
struct ElementId {
  std::string name;
  std::optional<int64_t> index;

  ElementId(const char* n) : name(n) {}  // NOLINT: ids are written as plain texts
  ElementId(std::string n) : name(std::move(n)) {}  // NOLINT
  ElementId(std::string_view n) : name(n) {}  // NOLINT
  ElementId(std::string n, int64_t i) : name(std::move(n)), index(i) {}

  std::string text() const;
  bool operator==(const ElementId&) const = default;
};

class Element {
 public:
  virtual ~Element() = default;
  virtual layout::NodeId request_layout(Window& window, App& app) = 0;
  // `bounds` is the element's border box in window coordinates (logical pixels).
  virtual void prepaint(const Bounds& bounds, Window& window, App& app) {
    (void)bounds;
    (void)window;
    (void)app;
  }
  virtual void paint(const Bounds& bounds, Window& window, App& app) = 0;
};

// An element of any kind together with its layout node and bounds of this frame.
class AnyElement {
 public:
  AnyElement() = default;
  explicit AnyElement(std::unique_ptr<Element> element) : element_(std::move(element)) {}

  layout::NodeId request_layout(Window& window, App& app);
  // Places the element at its layout location relative to `parent_origin`.
  void prepaint(Point parent_origin, Window& window, App& app);
  void paint(Window& window, App& app);

  explicit operator bool() const { return element_ != nullptr; }
  Element* get() const { return element_.get(); }
  const Bounds& bounds() const { return bounds_; }
  layout::NodeId node() const { return node_; }

 private:
  std::unique_ptr<Element> element_;
  layout::NodeId node_ = 0;
  Bounds bounds_;
  bool hidden_ = false;
};

AnyElement into_element(AnyElement e);
AnyElement into_element(const char* text);
AnyElement into_element(std::string text);
AnyElement into_element(std::string_view text);

template <typename E>
  requires std::derived_from<std::decay_t<E>, Element>
AnyElement into_element(E&& element) {
  return AnyElement(std::make_unique<std::decay_t<E>>(std::forward<E>(element)));
}

template <typename E>
  requires std::derived_from<E, Element>
AnyElement into_element(std::unique_ptr<E> element) {
  return AnyElement(std::move(element));
}

}  // namespace ui
