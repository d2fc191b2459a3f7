/*
 * A container element built by chained setters that record style, children, an id, focus, scroll,
 * tooltip and accessibility options, plus listeners. The window then runs three passes over it.
 * request_layout joins the id into a global id, resolves the style and lays out the children
 * before its own node. prepaint inserts the hitbox, clamps the scroll offset and places the
 * children shifted by that offset. paint works out hover and press, paints shadows, background,
 * children and border, and moves the listeners and tooltips into the window. State kept under the
 * global id (hover, pressed, focus, scroll, pending click) carries from one frame to the next, and
 * global_id_ is only set by request_layout.
 */
#include <algorithm>
#include <limits>

#include "ui/app.h"
#include "ui/elements.h"
#include "ui/window.h"

namespace ui {

Div div() { return Div(); }

// Each setter returns an rvalue reference, so a chain such as div().id("x").children(...) moves
// the one Div along without copying. An id makes the Div stateful and always gives it a hitbox.
Div&& Div::id(ElementId id) {
  id_ = std::move(id);
  return std::move(*this);
}

// Appends rather than replaces, so repeated calls accumulate children in call order.
Div&& Div::children(std::vector<AnyElement> elements) {
  for (AnyElement& e : elements) children_.push_back(std::move(e));
  return std::move(*this);
}

Div&& Div::group(std::string name) {
  group_ = std::move(name);
  return std::move(*this);
}

// A tracked handle overrides the handle kept in element state for focus style, the dispatch node
// and click-to-focus.
Div&& Div::track_focus(FocusHandle handle) {
  tracked_focus_ = handle;
  return std::move(*this);
}

// The handle for this is only created in request_layout when an id is also set; without an id and
// a tracked handle, no tab stop is registered.
Div&& Div::focusable() {
  focusable_ = true;
  return std::move(*this);
}

Div&& Div::track_scroll(ScrollHandle handle) {
  scroll_handle_ = std::move(handle);
  return std::move(*this);
}

Div&& Div::occlude() {
  occlude_ = true;
  return std::move(*this);
}

Div&& Div::accessible(Accessible info) {
  accessible_ = std::move(info);
  return std::move(*this);
}

// Refines the accessible node currently open in the window instead of beginning a new one.
Div&& Div::accessible_part(AccessibleRole role, std::optional<bool> checked) {
  accessible_part_ = std::make_pair(role, checked);
  return std::move(*this);
}

Div&& Div::on_mouse_down(MouseButton button, MouseDownListener listener) {
  mouse_down_.emplace_back(button, std::move(listener));
  return std::move(*this);
}

Div&& Div::on_mouse_up(MouseButton button, MouseUpListener listener) {
  mouse_up_.emplace_back(button, std::move(listener));
  return std::move(*this);
}

// Fires in the capture phase when the button is released while the pointer is outside this hitbox.
Div&& Div::on_mouse_up_out(MouseButton button, MouseUpListener listener) {
  mouse_up_out_.emplace_back(button, std::move(listener));
  return std::move(*this);
}

Div&& Div::on_mouse_move(MouseMoveListener listener) {
  mouse_move_.push_back(std::move(listener));
  return std::move(*this);
}

Div&& Div::on_scroll_wheel(ScrollWheelListener listener) {
  scroll_wheel_.push_back(std::move(listener));
  return std::move(*this);
}

Div&& Div::on_click(ClickListener listener) {
  click_.push_back(std::move(listener));
  return std::move(*this);
}

Div&& Div::on_hover(HoverListener listener) {
  hover_.push_back(std::move(listener));
  return std::move(*this);
}

// Key listeners share one list; this wrapper lets the listener run only in the bubble phase,
// capture_key_down only in capture, and on_key_event in both.
Div&& Div::on_key_down(KeyListener listener) {
  key_.push_back([l = std::move(listener)](const KeyDownEvent& e, DispatchPhase phase, Window& w, App& a) {
    if (phase == DispatchPhase::Bubble) l(e, w, a);
  });
  return std::move(*this);
}

Div&& Div::capture_key_down(KeyListener listener) {
  key_.push_back([l = std::move(listener)](const KeyDownEvent& e, DispatchPhase phase, Window& w, App& a) {
    if (phase == DispatchPhase::Capture) l(e, w, a);
  });
  return std::move(*this);
}

Div&& Div::on_key_event(KeyDownListener listener) {
  key_.push_back(std::move(listener));
  return std::move(*this);
}

Div&& Div::tooltip(TooltipBuilder builder) {
  tooltip_ = std::move(builder);
  return std::move(*this);
}

// Uses the same slot as tooltip, so whichever of the two is called last wins.
Div&& Div::tooltip_beside(TooltipBuilder builder) {
  tooltip_ = std::move(builder);
  tooltip_beside_ = true;
  return std::move(*this);
}

// Registered in paint only if some text in this Div's subtree was cut while its children painted.
Div&& Div::tooltip_when_cut(TooltipBuilder builder) {
  tooltip_when_cut_ = std::move(builder);
  return std::move(*this);
}

// Any of these options needs hit testing. Without a hitbox, paint registers no listeners, cursor,
// tab stop or tooltip.
bool Div::wants_hitbox() const {
  return id_ || hover_style_ || active_style_ || group_ || tracked_focus_ || focusable_ || scroll_handle_ ||
         occlude_ || !mouse_down_.empty() || !mouse_up_.empty() || !mouse_up_out_.empty() || !mouse_move_.empty() ||
         !scroll_wheel_.empty() || !click_.empty() || !hover_.empty() || tooltip_ || tooltip_when_cut_ || style_.cursor ||
         style_.overflow_x == layout::Overflow::Scroll || style_.overflow_y == layout::Overflow::Scroll;
}

// Refinements are layered in order: focus (only while focus is visible), hover, group hover, then
// active. A later one overrides an earlier one, so the pressed style wins over hover. A disabled
// Div never counts as hovered, but group hover still applies.
StyleRefinement Div::refined(Window& window, ElementState* state, bool hovered, bool group_hovered) const {
  StyleRefinement r = style_;
  if (disabled()) hovered = false;
  FocusHandle handle = tracked_focus_ ? *tracked_focus_ : (state ? state->focus : FocusHandle());
  if (focus_style_ && handle.is_focused(window) && window.focus_visible()) r.refine(*focus_style_);
  if (hover_style_ && hovered) r.refine(*hover_style_);
  if (group_hover_ && group_hovered) r.refine(group_hover_->second);
  if (active_style_ && state && state->pressed) r.refine(*active_style_);
  return r;
}

// Starts from the current content mask and replaces only the clipped axes with this Div's bounds.
// For example, a mask of (0,0,800,600) and bounds of (10,20,100,50) that clip only x give
// (10,0,100,600).
Bounds Div::clip_for(const Style& style, const Bounds& bounds, const Window& window) const {
  Bounds mask = window.content_mask();
  if (style.clips_x()) {
    mask.origin.x = bounds.origin.x;
    mask.size.width = bounds.size.width;
  }
  if (style.clips_y()) {
    mask.origin.y = bounds.origin.y;
    mask.size.height = bounds.size.height;
  }
  return mask;
}

// The id is pushed before reading global_id so that it is joined with the ids of stateful
// ancestors. A focusable Div gets its focus handle once, and state keeps it for later frames.
layout::NodeId Div::request_layout(Window& window, App& app) {
  ElementState* state = nullptr;
  if (id_) {
    window.push_element_id(*id_);
    global_id_ = window.global_id();
    state = &window.element_state(global_id_);
    if (focusable_ && !state->focus.valid()) state->focus = app.focus_handle();
  }
  // Hover at layout time is the hover of the last painted frame.
  StyleRefinement r = refined(window, state, state && state->hover_style, false);
  Style style = Style::resolve(r, window.rem_size());
  // Children are laid out under this Div's text style so that their text measures with it. Popping
  // afterwards keeps siblings unaffected.
  window.push_text_style(r.text);
  std::vector<layout::NodeId> nodes;
  nodes.reserve(children_.size());
  for (AnyElement& c : children_) nodes.push_back(c.request_layout(window, app));
  window.pop_text_style();
  // Children must request their nodes first, because this node is created with their ids.
  node_ = window.request_layout(style.layout, nodes);
  if (id_) window.pop_element_id();
  return node_;
}

// Reuses the global_id_ computed in request_layout and records the bounds in state.
void Div::prepaint(const Bounds& bounds, Window& window, App& app) {
  ElementState* state = nullptr;
  if (id_) {
    window.push_element_id(*id_);
    state = &window.element_state(global_id_);
    state->bounds = bounds;
  }
  StyleRefinement r = refined(window, state, state && state->hover_style, false);
  Style style = Style::resolve(r, window.rem_size());
  // Cleared first so that a Div that wants no hitbox reaches paint with none.
  hitbox_.reset();
  if (wants_hitbox()) hitbox_ = window.insert_hitbox(bounds, occlude_);
  // Groups are registered by name here so that any element's group-hover style can look up this
  // hitbox in paint.
  if (group_ && hitbox_) window.register_group(*group_, *hitbox_);

  const bool scroll_x = style.layout.overflow_x == layout::Overflow::Scroll;
  const bool scroll_y = style.layout.overflow_y == layout::Overflow::Scroll;
  scroll_offset_ = {};
  // Offsets are zero or negative; max is how far the content exceeds the box. For example, content
  // 900 high in a box 300 high gives a max of 600, so a stored y of -700 is clamped to -600. A
  // scroll handle takes priority over state.
  if (scroll_x || scroll_y) {
    Size content = window.layout(node_).content_size;
    Size max{scroll_x ? std::max(0.0f, content.width - bounds.size.width) : 0.0f,
             scroll_y ? std::max(0.0f, content.height - bounds.size.height) : 0.0f};
    Point offset = scroll_handle_ ? scroll_handle_->offset() : (state ? state->scroll_offset : Point{});
    offset.x = std::clamp(offset.x, -max.width, 0.0f);
    offset.y = std::clamp(offset.y, -max.height, 0.0f);
    // The handle receives the clamped offset and max here; the wheel listener later reads them
    // back from it.
    if (scroll_handle_) {
      scroll_handle_->set_offset(offset);
      scroll_handle_->update(bounds, max);
    }
    if (state) {
      state->scroll_offset = offset;
      state->scroll_max = max;
    }
    scroll_offset_ = offset;
  }
  const bool clips = style.clips_x() || style.clips_y();
  // Texts learn their style from the stack, which painting keeps; inspection needs it here.
  const bool inspecting = window.inspecting();
  if (inspecting) {
    Window::InspectedBox& box = window.inspected_box();
    if (id_) box.label = id_->text();
    box.clips = clips;
    box.scrolls = scroll_x || scroll_y;
    box.scroll_max = state ? state->scroll_max : Size{};
    box.background = style.background && !style.background->transparent();
    window.push_text_style(r.text);
  }
  // Children prepaint under the same clip that paint will push around them.
  if (clips) window.push_content_mask(clip_for(style, bounds, window));
  // Children are placed from an origin moved by the scroll offset, so a negative y shifts the
  // content up.
  for (AnyElement& c : children_) c.prepaint(bounds.origin + scroll_offset_, window, app);
  if (clips) window.pop_content_mask();
  if (inspecting) window.pop_text_style();
  if (id_) window.pop_element_id();
}

// Hover is decided here from the hitbox and stored in state; the next frame's request_layout and
// prepaint use it as their hover.
void Div::paint(const Bounds& bounds, Window& window, App& app) {
  ElementState* state = nullptr;
  if (id_) {
    window.push_element_id(*id_);
    state = &window.element_state(global_id_);
  }
  const bool hovered = hitbox_ && window.is_hovered(*hitbox_);
  if (state) state->hover_style = hovered;
  bool group_hovered = false;
  if (group_hover_) {
    // The group's hitbox was registered by name in prepaint; an unknown group counts as not
    // hovered.
    if (auto g = window.group_hitbox(group_hover_->first)) group_hovered = window.is_hovered(*g);
  }
  StyleRefinement r = refined(window, state, hovered, group_hovered);
  Style style = Style::resolve(r, window.rem_size());

  // Opacity is always pushed, but a separate group is only opened below 1. Both are closed at the
  // end in reverse order.
  window.push_opacity(style.opacity);
  const bool group = style.opacity < 1;
  if (group) window.begin_opacity_group(style.opacity);
  if (!style.box_shadows.empty()) window.paint_shadows(bounds, style.corner_radii, style.box_shadows);
  if (style.background && !style.background->transparent()) {
    window.paint_quad({bounds, style.corner_radii, *style.background, {}, {}});
  }
  const bool inert = disabled();
  // A disabled Div keeps only its tooltip. It sets no cursor, registers no listeners, key
  // listeners or tab stop, and gains no focus on click.
  if (hitbox_ && inert) {
    if (tooltip_ && !global_id_.empty()) window.register_tooltip(*hitbox_, global_id_, std::move(tooltip_), tooltip_beside_);
  } else if (hitbox_) {
    if (style.cursor) window.set_cursor_style(*style.cursor, *hitbox_);
    register_listeners(window, app, *hitbox_);
  }
  // A tracked handle is preferred over the one in state; with neither, the dispatch node has no
  // focus id.
  std::optional<FocusHandle::Id> focus_id;
  if (tracked_focus_) {
    focus_id = tracked_focus_->id();
  } else if (state && state->focus.valid()) {
    focus_id = state->focus.id();
  }
  // Pushed before the children paint so that their key listeners nest inside this node; popped
  // after them.
  window.push_dispatch_node(focus_id);
  if (focusable_ && focus_id && hitbox_ && !inert) window.register_tab_stop(*focus_id);
  if (accessible_part_) window.refine_accessible(accessible_part_->first, accessible_part_->second);
  if (accessible_) window.begin_accessible(std::move(*accessible_), bounds, focus_id);
  if (!inert) {
    for (KeyDownListener& l : key_) window.on_key_down(std::move(l));
  }

  window.push_text_style(r.text);
  const bool clips = style.clips_x() || style.clips_y();
  // Clipping in both directions with rounded corners cuts to the rounded padding box.
  const Edges<float>& b = style.border_widths;
  const Corners<float>& cr = style.corner_radii;
  // A rounded clip is used only when both axes clip and some corner radius exceeds the larger of
  // its two adjoining border widths. The clip is the padding box, with each radius reduced by that
  // width: top_left 8 with left 2 and top 3 gives 5.
  const bool rounded =
      style.clips_x() && style.clips_y() &&
      (cr.top_left > std::max(b.left, b.top) || cr.top_right > std::max(b.right, b.top) ||
       cr.bottom_right > std::max(b.right, b.bottom) || cr.bottom_left > std::max(b.left, b.bottom));
  if (rounded) {
    const Bounds padding{{bounds.origin.x + b.left, bounds.origin.y + b.top},
                         {std::max(0.0f, bounds.size.width - b.left - b.right),
                          std::max(0.0f, bounds.size.height - b.top - b.bottom)}};
    window.push_rounded_clip(padding, {std::max(0.0f, cr.top_left - std::max(b.left, b.top)),
                                       std::max(0.0f, cr.top_right - std::max(b.right, b.top)),
                                       std::max(0.0f, cr.bottom_right - std::max(b.right, b.bottom)),
                                       std::max(0.0f, cr.bottom_left - std::max(b.left, b.bottom))});
  } else if (clips) {
    window.push_content_mask(clip_for(style, bounds, window));
  }
  // The cut-text counter is compared before and after painting the children to detect a cut inside
  // this subtree.
  const uint64_t cut_before = window.cut_texts();
  for (AnyElement& c : children_) c.paint(window, app);
  if (tooltip_when_cut_ && hitbox_ && window.cut_texts() != cut_before) {
    window.register_tooltip(*hitbox_, global_id_, std::move(tooltip_when_cut_));
  }
  if (rounded) {
    window.pop_rounded_clip();
  } else if (clips) {
    window.pop_content_mask();
  }
  window.pop_text_style();
  if (accessible_) window.end_accessible();
  window.pop_dispatch_node();

  // The border is painted after the clip is popped and after the children, so it lies on top of
  // them and is not cut by its own inner clip.
  const Edges<float>& bw = style.border_widths;
  if ((bw.top > 0 || bw.right > 0 || bw.bottom > 0 || bw.left > 0) && !style.border_color.transparent()) {
    window.paint_quad({bounds, style.corner_radii, transparent_black(), bw, style.border_color});
  }
  if (group) window.end_opacity_group();
  window.pop_opacity();
  if (id_) window.pop_element_id();
}

// Each listener is wrapped to filter event type, phase, button and hover of this hitbox. The
// listeners are moved out of the Div, so it registers them once.
void Div::register_listeners(Window& window, App& app, HitboxId hitbox) {
  (void)app;
  for (auto& [button, listener] : mouse_down_) {
    window.on_mouse_event([hitbox, button = button, l = std::move(listener)](const MouseEvent& e, DispatchPhase phase,
                                                                              Window& w, App& a) {
      auto* down = std::get_if<MouseDownEvent>(&e);
      if (down && phase == DispatchPhase::Bubble && down->button == button && w.is_hovered(hitbox)) l(*down, w, a);
    });
  }
  for (auto& [button, listener] : mouse_up_) {
    window.on_mouse_event([hitbox, button = button, l = std::move(listener)](const MouseEvent& e, DispatchPhase phase,
                                                                              Window& w, App& a) {
      auto* up = std::get_if<MouseUpEvent>(&e);
      if (up && phase == DispatchPhase::Bubble && up->button == button && w.is_hovered(hitbox)) l(*up, w, a);
    });
  }
  // Uses capture rather than bubble so that it still sees a release outside this hitbox.
  for (auto& [button, listener] : mouse_up_out_) {
    window.on_mouse_event([hitbox, button = button, l = std::move(listener)](const MouseEvent& e, DispatchPhase phase,
                                                                              Window& w, App& a) {
      auto* up = std::get_if<MouseUpEvent>(&e);
      if (up && phase == DispatchPhase::Capture && up->button == button && !w.is_hovered(hitbox)) l(*up, w, a);
    });
  }
  for (MouseMoveListener& listener : mouse_move_) {
    window.on_mouse_event(
        [hitbox, l = std::move(listener)](const MouseEvent& e, DispatchPhase phase, Window& w, App& a) {
          auto* move = std::get_if<MouseMoveEvent>(&e);
          if (move && phase == DispatchPhase::Bubble && w.is_hovered(hitbox)) l(*move, w, a);
        });
  }
  for (ScrollWheelListener& listener : scroll_wheel_) {
    window.on_mouse_event(
        [hitbox, l = std::move(listener)](const MouseEvent& e, DispatchPhase phase, Window& w, App& a) {
          auto* wheel = std::get_if<ScrollWheelEvent>(&e);
          if (wheel && phase == DispatchPhase::Bubble && w.is_hovered(hitbox)) l(*wheel, w, a);
        });
  }

  // Reads the unrefined style, so hover, focus or active refinements do not decide whether the
  // wheel listener exists.
  const bool scroll_x = style_.overflow_x == layout::Overflow::Scroll;
  const bool scroll_y = style_.overflow_y == layout::Overflow::Scroll;
  if (scroll_x || scroll_y) {
    window.on_mouse_event([hitbox, gid = global_id_, handle = scroll_handle_, scroll_x, scroll_y](
                              const MouseEvent& e, DispatchPhase phase, Window& w, App&) {
      auto* wheel = std::get_if<ScrollWheelEvent>(&e);
      // Listeners bubble from the innermost container outward; the first one that moves claims the
      // wheel, and the outer ones skip it.
      if (!wheel || phase != DispatchPhase::Bubble || !w.is_hovered(hitbox) || w.scroll_consumed()) return;
      ElementState* st = gid.empty() ? nullptr : w.find_element_state(gid);
      Point offset;
      Size max;
      if (handle) {
        offset = handle->offset();
        max = handle->max_offset();
      } else if (st) {
        offset = st->scroll_offset;
        max = st->scroll_max;
      } else {
        return;  // without an id or a handle there is nowhere to keep the offset
      }
      // Line-based deltas use 1.25 rem per line, so a rem of 16 scrolls 20 pixels per line.
      const float line = w.rem_size() * 1.25f;
      Point d = wheel->delta.pixels(line);
      if (!scroll_x) d.x = 0;
      if (!scroll_y) d.y = 0;
      // For example, an offset of -590, a delta of -30 and a max of 600 clamp to -600.
      Point next{std::clamp(offset.x + d.x, -max.width, 0.0f), std::clamp(offset.y + d.y, -max.height, 0.0f)};
      // A container already at its edge does not claim the wheel, so an outer container can scroll
      // instead.
      if (next == offset) return;
      if (handle) handle->set_offset(next);
      if (st) st->scroll_offset = next;
      w.set_scroll_consumed();
      w.refresh();
    });
  }

  // Click, hover and tooltip tracking keep state under the global id, so they need an id.
  if (!global_id_.empty()) {
    const std::string& gid = global_id_;
    if (!click_.empty() || active_style_) {
      // Mouse down over the hitbox records a left-button down as a pending click. In capture,
      // mouse up clears pressed and drops the pending click if released outside. In bubble, a left
      // release over the hitbox with a pending click fires one ClickEvent that pairs the down with
      // the up.
      window.on_mouse_event([hitbox, gid, clicks = std::move(click_), has_active = active_style_.has_value()](
                                const MouseEvent& e, DispatchPhase phase, Window& w, App& a) {
        ElementState* st = w.find_element_state(gid);
        if (!st) return;
        if (auto* down = std::get_if<MouseDownEvent>(&e)) {
          if (phase == DispatchPhase::Bubble && w.is_hovered(hitbox)) {
            if (down->button == MouseButton::Left) st->pending_click = *down;
            // pressed is set for any button, not only the left one.
            if (has_active) {
              st->pressed = true;
              w.refresh();
            }
          }
        } else if (auto* up = std::get_if<MouseUpEvent>(&e)) {
          if (phase == DispatchPhase::Capture) {
            if (st->pressed) {
              st->pressed = false;
              w.refresh();
            }
            if (!w.is_hovered(hitbox)) st->pending_click.reset();
          } else if (st->pending_click && up->button == MouseButton::Left && w.is_hovered(hitbox)) {
            ClickEvent click{*st->pending_click, *up};
            st->pending_click.reset();
            for (const ClickListener& l : clicks) l(click, w, a);
          }
        }
      });
    }
    if (!hover_.empty()) {
      window.on_mouse_event([hitbox, gid, listeners = std::move(hover_)](const MouseEvent& e, DispatchPhase phase,
                                                                         Window& w, App& a) {
        // Runs on moves in capture and calls the listeners only when hover changes from the stored
        // value.
        if (!std::holds_alternative<MouseMoveEvent>(e) || phase != DispatchPhase::Capture) return;
        ElementState* st = w.find_element_state(gid);
        if (!st) return;
        bool now = w.is_hovered(hitbox);
        if (now == st->hovered) return;
        st->hovered = now;
        for (const HoverListener& l : listeners) l(now, w, a);
      });
    }
    if (tooltip_) window.register_tooltip(hitbox, gid, std::move(tooltip_), tooltip_beside_);
  }

  // Registered last so that, in the bubble phase, it runs before this element's own
  // mouse-down listeners (a listener may then clear the focus again).
  FocusHandle handle;
  if (tracked_focus_) {
    handle = *tracked_focus_;
  } else if (!global_id_.empty()) {
    if (ElementState* st = window.find_element_state(global_id_)) handle = st->focus;
  }
  if (handle.valid()) {
    // Bubble runs from the innermost element outward, so prevent_default leaves the focus to the
    // innermost focusable Div under the pointer.
    window.on_mouse_event([hitbox, handle](const MouseEvent& e, DispatchPhase phase, Window& w, App& a) {
      if (std::holds_alternative<MouseDownEvent>(e) && phase == DispatchPhase::Bubble && w.is_hovered(hitbox) &&
          !a.default_prevented()) {
        w.focus(handle);
        a.prevent_default();
      }
    });
  }
}

}  // namespace ui
