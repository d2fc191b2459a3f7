// The element kinds views build with: boxes (`div`), text, SVG images and canvases.
//
//   div().id("start-camera").h(32).p_x(14).rounded(9999).flex().flex_row().items_center()
//       .gap(7).cursor_pointer().bg(rgb(0xFFE76B))
//       .hover([](StyleBuilder& s) { s.bg(rgb(0xFFF09A)); })
//       .on_click(cx.listener(&on_card_click))
//       .child(div().text_size(12.5).font_weight(FontWeight::semibold()).child("Start camera"))
#pragma once

#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ui/element.h"
#include "ui/entity.h"
#include "ui/input.h"
#include "ui/style.h"
#include "ui/window.h"

namespace ui {

namespace detail {
struct TextLayout;
}  // namespace detail

using MouseDownListener = std::function<void(const MouseDownEvent&, Window&, App&)>;
using MouseUpListener = std::function<void(const MouseUpEvent&, Window&, App&)>;
using MouseMoveListener = std::function<void(const MouseMoveEvent&, Window&, App&)>;
using ScrollWheelListener = std::function<void(const ScrollWheelEvent&, Window&, App&)>;
using ClickListener = std::function<void(const ClickEvent&, Window&, App&)>;
using HoverListener = std::function<void(bool hovered, Window&, App&)>;
using KeyListener = std::function<void(const KeyDownEvent&, Window&, App&)>;

// A box: style, children and input handling.
class Div final : public Element, public Styled<Div> {
 public:
  Div() = default;
  Div(Div&&) noexcept = default;
  // Safe against `d = std::move(d).bg(c)`, where a builder call hands back `d` itself.
  Div& operator=(Div&& other) noexcept {
    if (this != &other) {
      this->~Div();
      new (this) Div(std::move(other));
    }
    return *this;
  }
  StyleRefinement& style() { return style_; }

  // An id makes the element stateful: hover, pressed, focus, scroll, click and tooltip
  // state are kept under it across renders.
  Div&& id(ElementId id);

  template <typename E>
  Div&& child(E&& element) {
    children_.push_back(into_element(std::forward<E>(element)));
    return std::move(*this);
  }
  template <typename E>
  Div&& child(std::optional<E>&& element) {
    if (element) children_.push_back(into_element(std::move(*element)));
    return std::move(*this);
  }
  Div&& children(std::vector<AnyElement> elements);
  // Applies f(Div&) when `condition` holds.
  template <typename F>
  Div&& when(bool condition, F&& f) {
    if (condition) f(*this);
    return std::move(*this);
  }

  // State styles, each refining the base style: hover (pointer over the element), focus
  // (its focus handle is focused and the focus came from the keyboard), active (a press that began on it is held), and hover of
  // a named group.
  template <typename F>
  Div&& hover(F&& f) {
    return state_style(hover_style_, std::forward<F>(f));
  }
  template <typename F>
  Div&& focus(F&& f) {
    return state_style(focus_style_, std::forward<F>(f));
  }
  template <typename F>
  Div&& active(F&& f) {
    return state_style(active_style_, std::forward<F>(f));
  }
  Div&& group(std::string name);
  template <typename F>
  Div&& group_hover(std::string name, F&& f) {
    StyleRefinement r;
    StyleBuilder b(r);
    f(b);
    group_hover_ = std::make_pair(std::move(name), std::move(r));
    return std::move(*this);
  }

  // Focus: track a handle of the program's, or let the window keep one under the element's
  // id. A press on the element focuses it (the innermost focusable element wins). A focusable
  // element is a Tab stop, in the order the tree paints.
  Div&& track_focus(FocusHandle handle);
  Div&& focusable();
  Div&& track_scroll(ScrollHandle handle);
  // Hides what lies under the element from hover and hit tests.
  Div&& occlude();

  // Makes the element a node of the window's accessible tree (see ui/accessible.h), with its
  // focus handle, if any, as the control's. A control marked `disabled` is inert: no pointer,
  // click, key or hover listeners and no hover style of its own, no Tab stop, and a press does
  // not focus it; its tooltip stays.
  Div&& accessible(Accessible info);
  // Tells the enclosing accessible element what it is: a switch's pill inside its row.
  Div&& accessible_part(AccessibleRole role, std::optional<bool> checked);

  // Mouse listeners run in the bubble phase while the pointer is over the element, except
  // `on_mouse_up_out`, which runs in the capture phase for releases outside it.
  Div&& on_mouse_down(MouseButton button, MouseDownListener listener);
  Div&& on_mouse_up(MouseButton button, MouseUpListener listener);
  Div&& on_mouse_up_out(MouseButton button, MouseUpListener listener);
  Div&& on_mouse_move(MouseMoveListener listener);
  Div&& on_scroll_wheel(ScrollWheelListener listener);
  // A press and release of the left button on the element (needs an id).
  Div&& on_click(ClickListener listener);
  // Called with true when the pointer enters the element and false when it leaves (needs
  // an id).
  Div&& on_hover(HoverListener listener);
  // Key listeners run while the element is on the focus path (the focused element and its
  // ancestors; the root when nothing is focused).
  Div&& on_key_down(KeyListener listener);
  Div&& capture_key_down(KeyListener listener);
  Div&& on_key_event(KeyDownListener listener);  // both phases, with the phase
  // A tooltip built when the pointer has rested on the element (needs an id).
  Div&& tooltip(TooltipBuilder builder);
  // The same, opening to the element's right (a narrow rail whose next item is below).
  Div&& tooltip_beside(TooltipBuilder builder);
  // The same, offered only in frames where a text inside the element is cut with its "…",
  // so that the whole text can be read there (needs an id).
  Div&& tooltip_when_cut(TooltipBuilder builder);

  layout::NodeId request_layout(Window& window, App& app) override;
  void prepaint(const Bounds& bounds, Window& window, App& app) override;
  void paint(const Bounds& bounds, Window& window, App& app) override;

 private:
  template <typename F>
  Div&& state_style(std::optional<StyleRefinement>& slot, F&& f) {
    StyleRefinement r;
    StyleBuilder b(r);
    f(b);
    slot = std::move(r);
    return std::move(*this);
  }
  bool wants_hitbox() const;
  StyleRefinement refined(Window& window, ElementState* state, bool hovered, bool group_hovered) const;
  Bounds clip_for(const Style& style, const Bounds& bounds, const Window& window) const;
  void register_listeners(Window& window, App& app, HitboxId hitbox);
  bool disabled() const { return accessible_ && accessible_->disabled; }

  std::optional<ElementId> id_;
  StyleRefinement style_;
  std::optional<StyleRefinement> hover_style_, focus_style_, active_style_;
  std::optional<std::string> group_;
  std::optional<std::pair<std::string, StyleRefinement>> group_hover_;
  std::optional<FocusHandle> tracked_focus_;
  bool focusable_ = false;
  std::optional<ScrollHandle> scroll_handle_;
  bool occlude_ = false;
  std::optional<Accessible> accessible_;
  std::optional<std::pair<AccessibleRole, std::optional<bool>>> accessible_part_;
  std::vector<std::pair<MouseButton, MouseDownListener>> mouse_down_;
  std::vector<std::pair<MouseButton, MouseUpListener>> mouse_up_;
  std::vector<std::pair<MouseButton, MouseUpListener>> mouse_up_out_;
  std::vector<MouseMoveListener> mouse_move_;
  std::vector<ScrollWheelListener> scroll_wheel_;
  std::vector<ClickListener> click_;
  std::vector<HoverListener> hover_;
  std::vector<KeyDownListener> key_;
  TooltipBuilder tooltip_;
  TooltipBuilder tooltip_when_cut_;
  bool tooltip_beside_ = false;
  std::vector<AnyElement> children_;

  // Per frame.
  layout::NodeId node_ = 0;
  std::string global_id_;
  std::optional<HitboxId> hitbox_;
  Point scroll_offset_;
};

Div div();

// A run of text in the inherited text style.
class TextElement final : public Element {
 public:
  explicit TextElement(std::string text) : text_(std::move(text)) {}
  layout::NodeId request_layout(Window& window, App& app) override;
  void prepaint(const Bounds& bounds, Window& window, App& app) override;
  void paint(const Bounds& bounds, Window& window, App& app) override;

 private:
  // The lines as they are shown in `bounds`.
  std::shared_ptr<const detail::TextLayout> shown(const Bounds& bounds, Window& window) const;
  std::string text_;
};

// An SVG image from the application's asset source, drawn in the text colour.
class Svg final : public Element, public Styled<Svg> {
 public:
  StyleRefinement& style() { return style_; }
  Svg&& path(std::string asset_path) {
    path_ = std::move(asset_path);
    return std::move(*this);
  }
  layout::NodeId request_layout(Window& window, App& app) override;
  void paint(const Bounds& bounds, Window& window, App& app) override;

 private:
  StyleRefinement style_;
  std::string path_;
};

Svg svg();

// A box that paints itself: `prepaint` runs once its bounds are known, `paint` draws
// through the window's paint calls.
class Canvas final : public Element, public Styled<Canvas> {
 public:
  using Step = std::function<void(const Bounds& bounds, Window& window, App& app)>;
  Canvas(Step prepaint, Step paint) : prepaint_(std::move(prepaint)), paint_(std::move(paint)) {}
  StyleRefinement& style() { return style_; }
  layout::NodeId request_layout(Window& window, App& app) override;
  void prepaint(const Bounds& bounds, Window& window, App& app) override;
  void paint(const Bounds& bounds, Window& window, App& app) override;

 private:
  StyleRefinement style_;
  Step prepaint_;
  Step paint_;
};

// A canvas whose prepaint returns a value that its paint receives:
//   canvas([](const Bounds& b, Window&, App&) { return b; },
//          [](const Bounds& b, Bounds saved, Window& w, App&) { ... })
// or, with a prepaint that returns nothing, paint(bounds, window, app).
template <typename Prepaint, typename Paint>
Canvas canvas(Prepaint prepaint, Paint paint) {
  using State = std::invoke_result_t<Prepaint&, const Bounds&, Window&, App&>;
  if constexpr (std::is_void_v<State>) {
    return Canvas(Canvas::Step(std::move(prepaint)), Canvas::Step(std::move(paint)));
  } else {
    auto state = std::make_shared<std::optional<State>>();
    return Canvas(
        [state, prepaint = std::move(prepaint)](const Bounds& b, Window& w, App& a) { state->emplace(prepaint(b, w, a)); },
        [state, paint = std::move(paint)](const Bounds& b, Window& w, App& a) {
          if (*state) paint(b, std::move(**state), w, a);
        });
  }
}

}  // namespace ui
