/*
 * Runs one window's frame pipeline and routes its input. Each draw resets `next_` and the element
 * stacks in `start_frame`, then renders the root view, lays it out, prepaints and paints it,
 * paints any open tooltip, and presents only the area whose primitives changed since the shown
 * frame. Elements register hitboxes, listeners, tab stops, tooltips and accessible nodes into
 * `next_` while drawing, and after presenting `next_` becomes `rendered_`. Input handlers
 * hit-test, dispatch and move focus against `rendered_`, so events always see the last drawn
 * frame. The paint methods take logical pixels and apply the scale factor, the current content
 * mask and the opacity before inserting primitives into the scene.
 */
#include "ui/window.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/diag.h"
#include "ui/platform_window.h"
#include "ui/text_system.h"

namespace ui {

namespace {

// How long the pointer must rest on one tooltip candidate before `paint_tooltip` opens it; the
// scheduled refresh fires 10 ms after it so the elapsed check passes.
constexpr auto kTooltipDelay = std::chrono::milliseconds(500);
// Where a tooltip opens relative to the pointer.
constexpr Point kTooltipOffset{0, 20};
// The least room between a tooltip and the window's edge, and between it and the element it
// opens beside.
constexpr float kTooltipMargin = 8;

// `origin` moved so that `size` keeps the margin inside `viewport`, where it can.
float keep_inside(float origin, float size, float viewport) {
  // Clamps one axis. With viewport 300 and size 100: origin 5 gives max(5,8)=8 and stays 8; origin
  // 250 is capped at 300-100-8=192. If size exceeds the viewport (300 in 200), the cap is -108 and
  // the outer max pins the origin at 0.
  return std::max(0.0f, std::min(std::max(origin, kTooltipMargin), viewport - size - kTooltipMargin));
}

// Converts logical bounds to device pixels with the window's scale factor, for every primitive the
// scene receives.
Bounds device(const Bounds& b, float s) { return b.scale(s); }

Corners<float> scaled(Corners<float> c, float s) {
  // Each radius is multiplied by the scale factor; a radius of 4 at scale 2 becomes 8.
  return {c.top_left * s, c.top_right * s, c.bottom_right * s, c.bottom_left * s};
}

}  // namespace

Window::Window(App& app, WindowHandle handle, AnyView root, std::unique_ptr<detail::PlatformWindow> platform)
    : app_(app), handle_(handle), root_(std::move(root)), platform_(std::move(platform)) {}

Window::~Window() = default;

float Window::scale_factor() const { return platform_->scale_factor(); }
Appearance Window::appearance() const { return platform_->appearance(); }
Size Window::viewport_size() const { return platform_->content_size(); }
uint64_t Window::native_handle() const { return platform_->native_handle(); }
void Window::set_title(std::string_view title) { platform_->set_title(title); }
std::string Window::title() const { return platform_->title(); }
Bounds Window::bounds() const { return platform_->bounds(); }
void Window::set_bounds(Bounds bounds) {
  platform_->set_bounds(bounds);
  // A new size changes the viewport that the next frame lays out against.
  refresh();
}
void Window::show(bool activate) { platform_->show(activate); }
void Window::hide() { platform_->hide(); }
void Window::minimize() { platform_->minimize(); }
bool Window::is_minimized() const { return platform_->is_minimized(); }
bool Window::is_visible() const { return platform_->is_visible(); }
void Window::activate() { platform_->activate(); }
void Window::set_rounded_shape(float corner_diameter) { platform_->set_rounded_shape(corner_diameter); }
detail::TextSystem& Window::text_system() { return app_.impl_text_system(); }

void Window::focus(const FocusHandle& handle) {
  // An invalid handle leaves the focus and the ring as they are.
  if (!handle.valid()) return;
  // Refreshes only when the focus really moves; `focus_visible_` is left untouched.
  if (focused_ != handle.id()) {
    focused_ = handle.id();
    refresh();
  }
}

void Window::focus_from_keyboard(const FocusHandle& handle) {
  if (!handle.valid()) return;
  // Refreshes even when the focus did not move, so an already focused element gains its ring.
  focus(handle);
  focus_visible_ = true;
  refresh();
}

void Window::blur() {
  focused_.reset();
  refresh();
}

void Window::refresh() {
  // `dirty_` is what `needs_redraw` reports; `draw` clears it before rendering, so a refresh made
  // during rendering asks for another frame.
  dirty_ = true;
  // The platform folds repeated requests into one frame.
  platform_->request_frame();
}

void Window::invalidate() {
  // With nothing marked as shown, `draw` skips the changed-area comparison and presents the whole
  // scene.
  shown_ = false;
  refresh();
}

void Window::request_close() {
  bool close = true;
  // Without a handler the window closes.
  if (should_close_) close = should_close_(*this, app_);
  if (close) app_.close_window(handle_);
}

bool Window::drew_view(EntityId entity) const {
  // Searches the views recorded by the last drawn frame.
  return std::find(rendered_.views.begin(), rendered_.views.end(), entity) != rendered_.views.end();
}

TextStyle Window::base_text_style() const {
  TextStyle base;
  base.font_size = rem_size_;
  // Line height is the rem size times the golden ratio: 16 px gives about 25.9 px.
  base.line_height = rem_size_ * 1.618034f;
  return base;
}

Size Window::start_frame() {
  // Every stack gets one base entry so `back()` is valid at the root: the whole viewport as mask,
  // full opacity, the base text style and an empty global id.
  next_ = Frame{};
  layout_tree_.clear();
  active_tree_ = &layout_tree_;
  const Size viewport = viewport_size();
  mask_stack_.assign(1, Bounds{{0, 0}, viewport});
  opacity_stack_.assign(1, 1.0f);
  text_stack_.assign(1, base_text_style());
  id_stack_.assign(1, std::string());
  dispatch_stack_.clear();
  accessible_stack_.clear();
  return viewport;
}

float Window::measure_text(std::string_view text, const TextStyleRefinement& style) {
  TextStyle s = base_text_style();
  s.refine(style, rem_size_);
  // No wrapping and no width limit, so the width is that of one line.
  s.white_space = WhiteSpace::NoWrap;
  return text_system().layout(text, s, std::nullopt, scale_factor())->width;
}

// ---- Frames.

std::vector<Window::InspectedBox> Window::inspect(Scene* painted) {
  std::vector<InspectedBox> boxes;
  // Inspecting while a frame is being built would overwrite `next_`; an empty list is returned
  // instead.
  if (drawing_) return boxes;
  drawing_ = true;
  const Size viewport = start_frame();
  // While this is set, elements record boxes through `begin_inspected_box` during prepaint.
  inspected_ = &boxes;
  inspect_stack_.clear();
  if (root_) {
    AnyElement root = root_.render(*this, app_);
    if (root) {
      layout::NodeId node = root.request_layout(*this, app_);
      layout_tree_.compute(node, viewport);
      root.prepaint({0, 0}, *this, app_);
      // Cleared before painting so the paint pass adds no boxes.
      inspected_ = nullptr;
      if (painted) root.paint(*this, app_);
    }
  }
  inspected_ = &boxes;
  // An open tooltip is laid out as it is painted, after the root's boxes.
  if (tooltip_ && tooltip_->view) {
    // The tooltip's prepaint leaves its own layout tree active; the main tree is restored after
    // it.
    prepaint_tooltip();
    active_tree_ = &layout_tree_;
  }
  inspected_ = nullptr;
  // The scene is handed out and `next_` reset; `rendered_` and `frame_index_` are untouched, so
  // input and element-state pruning still follow the last drawn frame.
  if (painted) *painted = std::move(next_.scene);
  next_ = Frame{};
  drawing_ = false;
  return boxes;
}

void Window::begin_inspected_box(const Bounds& bounds) {
  InspectedBox box;
  box.bounds = bounds;
  box.clip = content_mask();
  // The innermost open box is the parent; top-level boxes get -1.
  box.parent = inspect_stack_.empty() ? -1 : inspect_stack_.back();
  inspected_->push_back(std::move(box));
  // The new box's index stays open until `end_inspected_box` pops it.
  inspect_stack_.push_back(static_cast<int>(inspected_->size() - 1));
}

base::Result<void> Window::draw() {
  // A nested call during drawing does nothing and reports success.
  if (drawing_) return {};
  drawing_ = true;
  dirty_ = false;
  // `element_state` stamps states with this index, and states left behind it are dropped after
  // presenting.
  ++frame_index_;
  const Size viewport = start_frame();
  const float scale = scale_factor();

  AnyElement root;
  if (root_) {
    // Recording the root view lets its notify redraw this window.
    next_.views.push_back(root_.entity_id());
    root = root_.render(*this, app_);
  }
  if (root) {
    layout::NodeId node = root.request_layout(*this, app_);
    layout_tree_.compute(node, viewport);
    root.prepaint({0, 0}, *this, app_);
  }
  // Hover is computed against this frame's hitboxes, and `is_hovered` answers for this frame while
  // painting so hover styles match what is drawn.
  next_.hovered = hit_test(next_, mouse_position_);
  hit_frame_ = &next_;
  if (root) root.paint(*this, app_);
  paint_tooltip();
  // Back to the last drawn frame until this one replaces it.
  hit_frame_ = &rendered_;

  // Only what changed since the frame shown is drawn again, and a frame that draws what the
  // window already shows not at all. A surface's picture may have changed under the same
  // primitive, so surfaces always count as changed.
  std::optional<Bounds> changed;
  // The comparison is only meaningful when the last present succeeded at the same scale and
  // viewport; otherwise `changed` stays empty-optional and the whole scene is presented.
  if (shown_ && scale == shown_scale_ && viewport == shown_viewport_) {
    changed = next_.scene.changed_area(rendered_.scene);
  }
  base::Result<void> presented;
  // An empty changed area skips the present; the default `presented` then holds success, so the
  // window still counts as showing this scene.
  if (!changed || !changed->empty()) {
    presented = platform_->present(next_.scene, scale, app_.surface_drawer(), changed);
    if (presented) ++presented_frames_;
  }
  // A failed present marks nothing as shown, forcing a full present next time.
  shown_ = presented.has_value();
  shown_scale_ = scale;
  shown_viewport_ = viewport;
  // From here input dispatch and hover use this frame.
  rendered_ = std::move(next_);
  next_ = Frame{};
  hit_frame_ = &rendered_;
  // Drop the state of elements this frame did not draw.
  std::erase_if(states_, [this](const auto& entry) { return entry.second.frame < frame_index_; });
  resolve_cursor();
  app_.impl_text_system().end_frame();
  drawing_ = false;
  platform_->accessible_tree_drawn();
  // The error is wrapped with the scene's primitive counts, logged and returned; `drawing_` is
  // already cleared so the next draw can run.
  if (!presented) {
    base::Error error = presented.error().context(fmt::format("draw frame ({})", rendered_.scene.counts_text()));
    base::diagf("ui: {:#}", error);
    return tl::unexpected(std::move(error));
  }
  return {};
}

ImageData Window::snapshot() const { return platform_->snapshot(); }

std::vector<HitboxId> Window::hit_test(const Frame& frame, Point position) {
  std::vector<HitboxId> hovered;
  // Hitboxes are walked from last inserted (topmost) down; an occluding one ends the walk. With 0
  // background, 1 occluding card, 2 button all containing the point, the result is [2, 1].
  for (size_t i = frame.hitboxes.size(); i-- > 0;) {
    const Hitbox& h = frame.hitboxes[i];
    if (!h.bounds.contains(position)) continue;
    hovered.push_back(static_cast<HitboxId>(i));
    if (h.occlude) break;
  }
  return hovered;
}

void Window::paint_tooltip() {
  // Opens only when a candidate exists, nothing is open, no press suppressed this candidate and
  // the hover delay has passed.
  if (tooltip_candidate_ && !tooltip_ && tooltip_suppressed_ != tooltip_candidate_ &&
      app_.clock().now() - tooltip_since_ >= kTooltipDelay) {
    for (const TooltipRegistration& t : next_.tooltips) {
      // The builder runs once, when the tooltip opens; the resulting view is kept and re-rendered
      // each frame.
      if (t.global_id != *tooltip_candidate_) continue;
      std::optional<Bounds> anchor;
      // An out-of-range hitbox index falls back to opening at the pointer.
      if (t.beside && t.hitbox < next_.hitboxes.size()) anchor = next_.hitboxes[t.hitbox].bounds;
      tooltip_ = ActiveTooltip{t.global_id, t.builder(*this, app_), mouse_position_ + kTooltipOffset, anchor};
      break;
    }
  }
  if (!tooltip_ || !tooltip_->view) return;
  next_.views.push_back(tooltip_->view.entity_id());
  AnyElement el = prepaint_tooltip();
  el.paint(*this, app_);
  // Later element services must use the main layout tree again.
  active_tree_ = &layout_tree_;
}

AnyElement Window::prepaint_tooltip() {
  // A separate tree keeps the root's computed layout intact while the tooltip is laid out.
  tooltip_tree_.clear();
  active_tree_ = &tooltip_tree_;
  AnyElement el = tooltip_->view.render(*this, app_);
  layout::NodeId node = el.request_layout(*this, app_);
  layout::LayoutStyle wrapper;
  wrapper.display = layout::Display::Flex;
  wrapper.align_items = layout::Align::Start;
  // The wrapper's flex container sizes the tooltip by its content instead of stretching it across
  // the viewport.
  layout::NodeId root = tooltip_tree_.add_node(wrapper, std::span<const layout::NodeId>(&node, 1));
  const Size viewport = viewport_size();
  tooltip_tree_.compute(root, viewport);
  Size size = tooltip_tree_.layout(node).size;
  Point origin = tooltip_->origin;
  if (tooltip_->anchor) {
    const Bounds& a = *tooltip_->anchor;
    // Opens right of the element, centred on it: anchor top 100, height 20, tooltip height 30
    // gives y = 100 + (20-30)/2 = 95.
    origin = {a.right() + kTooltipMargin, a.top() + (a.size.height - size.height) / 2};
  } else if (origin.y + size.height > viewport.height - kTooltipMargin) {
    // Flips above the pointer when it would run past the bottom: pointer y 500 puts origin at 520;
    // height 60 in viewport 560 exceeds 552, so y = 520 - 40 - 60 = 420, ending 20 px above the
    // pointer.
    origin.y = origin.y - kTooltipOffset.y * 2 - size.height;
  }
  origin.x = keep_inside(origin.x, size.width, viewport.width);
  origin.y = keep_inside(origin.y, size.height, viewport.height);
  el.prepaint(origin, *this, app_);
  return el;
}

void Window::resolve_cursor() {
  CursorStyle cursor = CursorStyle::Arrow;
  // The topmost hovered hitbox that asks for a cursor decides.
  for (HitboxId id : rendered_.hovered) {
    auto it = std::find_if(rendered_.cursors.rbegin(), rendered_.cursors.rend(),
                           [id](const auto& c) { return c.first == id; });
    if (it != rendered_.cursors.rend()) {
      cursor = it->second;
      break;
    }
  }
  // The platform is told only when the cursor changes.
  if (cursor != cursor_) {
    cursor_ = cursor;
    platform_->set_cursor(cursor);
  }
}

// ---- Input.

void Window::dispatch_mouse(const MouseEvent& event) {
  note_activity();
  app_.begin_dispatch();
  // Each event starts with no scroll container having taken it.
  scroll_consumed_ = false;
  hit_frame_ = &rendered_;
  // Listeners may add listeners only to the next frame, so the list stays put.
  const std::vector<MouseListener>& listeners = rendered_.mouse_listeners;
  // Capture runs in registration order and bubble in reverse; stopping propagation ends both
  // loops.
  for (size_t i = 0; i < listeners.size() && !app_.propagation_stopped(); ++i) {
    listeners[i](event, DispatchPhase::Capture, *this, app_);
  }
  for (size_t i = listeners.size(); i-- > 0 && !app_.propagation_stopped();) {
    listeners[i](event, DispatchPhase::Bubble, *this, app_);
  }
}

void Window::update_hover_and_tooltip() {
  std::vector<HitboxId> hovered = hit_test(rendered_, mouse_position_);
  // A hover change needs a repaint for hover styles.
  if (hovered != rendered_.hovered) {
    rendered_.hovered = std::move(hovered);
    refresh();
  }
  std::optional<std::string> candidate;
  // The latest registered hovered tooltip is the innermost one.
  for (auto it = rendered_.tooltips.rbegin(); it != rendered_.tooltips.rend(); ++it) {
    if (is_hovered(it->hitbox)) {
      candidate = it->global_id;
      break;
    }
  }
  // An open tooltip closes once the pointer leaves its element.
  if (tooltip_ && tooltip_->global_id != candidate) {
    tooltip_.reset();
    refresh();
  }
  // Suppression lifts when the pointer reaches another candidate or none.
  if (tooltip_suppressed_ && tooltip_suppressed_ != candidate) tooltip_suppressed_.reset();
  if (candidate != tooltip_candidate_) {
    tooltip_candidate_ = candidate;
    // The delay restarts whenever the candidate changes.
    tooltip_since_ = app_.clock().now();
    if (candidate) {
      WindowHandle handle = handle_;
      // The handle, not the window, is captured: the window may close before the timer fires, and
      // `app.window` then finds nothing.
      app_.schedule(kTooltipDelay + std::chrono::milliseconds(10), [handle](App& app) {
        if (Window* w = app.window(handle)) w->refresh();
      });
    }
  }
  resolve_cursor();
}

void Window::dispatch_mouse_down(const MouseDownEvent& event) {
  // A press moves the focus without showing it; the ring is for keyboard users.
  if (focus_visible_) {
    focus_visible_ = false;
    refresh();
  }
  mouse_position_ = event.position;
  modifiers_ = event.modifiers;
  update_hover_and_tooltip();
  if (tooltip_ || tooltip_candidate_) {
    // A press hides the tooltip and keeps it from reopening for this element until the pointer
    // moves elsewhere.
    tooltip_suppressed_ = tooltip_candidate_;
    if (tooltip_) {
      tooltip_.reset();
      refresh();
    }
  }
  dispatch_mouse(event);
}

void Window::dispatch_mouse_up(const MouseUpEvent& event) {
  mouse_position_ = event.position;
  modifiers_ = event.modifiers;
  update_hover_and_tooltip();
  dispatch_mouse(event);
}

void Window::dispatch_mouse_move(const MouseMoveEvent& event) {
  mouse_position_ = event.position;
  modifiers_ = event.modifiers;
  update_hover_and_tooltip();
  dispatch_mouse(event);
}

void Window::dispatch_mouse_exited() {
  MouseMoveEvent event;
  // A position no hitbox contains, so hover, the tooltip candidate and the cursor all clear.
  event.position = {-1e9f, -1e9f};
  dispatch_mouse_move(event);
}

void Window::dispatch_scroll_wheel(const ScrollWheelEvent& event) {
  mouse_position_ = event.position;
  modifiers_ = event.modifiers;
  update_hover_and_tooltip();
  dispatch_mouse(event);
}

void Window::dispatch_key_down(const KeyDownEvent& event) {
  note_activity();
  modifiers_ = event.keystroke.modifiers;
  const std::vector<DispatchNode>& nodes = rendered_.dispatch_nodes;
  if (nodes.empty()) return;
  // Without focus, or when no node carries the focused handle, keys go to node 0.
  int leaf = 0;
  if (focused_) {
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].focus == focused_) {
        leaf = static_cast<int>(i);
        break;
      }
    }
  }
  std::vector<int> path;  // root first
  // Follows parent links up to -1, giving the path from the target to the root.
  for (int n = leaf; n >= 0; n = nodes[n].parent) path.push_back(n);
  std::reverse(path.begin(), path.end());
  app_.begin_dispatch();
  for (int n : path) {
    for (const KeyDownListener& l : nodes[n].key_listeners) {
      // Stopping is checked before each listener, so a listener that stops also skips default
      // navigation.
      if (app_.propagation_stopped()) return;
      l(event, DispatchPhase::Capture, *this, app_);
    }
  }
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    for (const KeyDownListener& l : nodes[*it].key_listeners) {
      if (app_.propagation_stopped()) return;
      l(event, DispatchPhase::Bubble, *this, app_);
    }
  }
  if (!app_.propagation_stopped()) navigate_by_key(event);
}

bool Window::focus_next(bool backwards) {
  const std::vector<TabStop>& stops = rendered_.tab_stops;
  if (stops.empty()) return false;
  const int n = static_cast<int>(stops.size());
  int at = -1;
  // No break, so the last stop with the handle counts; without focus the loop never runs.
  for (int i = 0; focused_ && i < n; ++i) {
    if (stops[i].focus == *focused_) at = i;
  }
  int next = 0;
  if (at < 0) {
    next = backwards ? n - 1 : 0;
  } else {
    // Wraps around: with 4 stops, backwards from 0 gives (-1+4)%4 = 3.
    next = ((backwards ? at - 1 : at + 1) + n) % n;
  }
  focused_ = stops[next].focus;
  focus_visible_ = true;
  refresh();
  return true;
}

void Window::navigate_by_key(const KeyDownEvent& event) {
  const Keystroke& k = event.keystroke;
  // Keys with Control, Alt or the platform modifier are left alone; Shift only reverses Tab.
  if (k.modifiers.control || k.modifiers.alt || k.modifiers.platform) return;
  if (k.key == "tab") {
    focus_next(k.modifiers.shift);
    return;
  }
  const bool back = k.key == "up" || k.key == "left";
  const bool forward = k.key == "down" || k.key == "right";
  if ((!back && !forward) || !focused_) return;
  // The arrows step among the controls that share the focused one's enclosing element (the
  // segments of a choice, the items of a list), without wrapping.
  const std::vector<TabStop>& stops = rendered_.tab_stops;
  const int n = static_cast<int>(stops.size());
  for (int i = 0; i < n; ++i) {
    if (stops[i].focus != *focused_) continue;
    // Scans outward from the focused stop, skipping stops of other groups, and stops at either
    // end.
    for (int j = back ? i - 1 : i + 1; j >= 0 && j < n; j += back ? -1 : 1) {
      if (stops[j].group != stops[i].group) continue;
      focused_ = stops[j].focus;
      focus_visible_ = true;
      refresh();
      return;
    }
    // A focused stop with no neighbour in its group leaves the focus as it is.
    return;
  }
}

std::string Window::focused_element() const {
  if (!focused_) return {};
  // Only elements that stored their handle in their state can be found.
  for (const auto& [id, state] : states_) {
    if (state.focus.valid() && state.focus.id() == *focused_) return id;
  }
  return {};
}

void Window::register_tab_stop(FocusHandle::Id focus) {
  const int node = dispatch_stack_.empty() ? -1 : dispatch_stack_.back();
  // The group is the parent of the current dispatch node, so controls inside the same enclosing
  // element share it; -1 when none is open.
  const int group = node < 0 ? -1 : next_.dispatch_nodes[node].parent;
  next_.tab_stops.push_back({focus, group});
}

bool Window::act_on_accessible(const std::string& id, std::string_view key) {
  for (const AccessibleNode& node : rendered_.accessible) {
    // Only a node with a focus handle can receive the key.
    if (node.id != id || !node.focus) continue;
    focused_ = node.focus;
    // No ring, as after a click.
    focus_visible_ = false;
    refresh();
    KeyDownEvent event;
    event.keystroke.key = std::string(key);
    // The key goes through the normal capture and bubble path from the newly focused node.
    dispatch_key_down(event);
    return true;
  }
  return false;
}

void Window::begin_accessible(Accessible info, const Bounds& bounds, std::optional<FocusHandle::Id> focus) {
  AccessibleNode node;
  // Decided before the move: a node without its own name collects the texts painted inside it.
  node.named_by_texts = info.name.empty();
  node.info = std::move(info);
  // The node is identified by the current global element id.
  node.id = global_id();
  node.bounds = bounds;
  node.focus = focus;
  node.parent = accessible_stack_.empty() ? -1 : accessible_stack_.back();
  next_.accessible.push_back(std::move(node));
  // The node stays open for its children and for `note_accessible_text` until `end_accessible`.
  accessible_stack_.push_back(static_cast<int>(next_.accessible.size() - 1));
}

namespace {

// Icon glyphs are characters of the private use area (U+E000 to U+F8FF), which read as
// nothing.
bool only_icons(std::string_view text) {
  // Checks each 3-byte UTF-8 sequence: lead 0xEE covers U+E000–U+EFFF, and 0xEF with a second byte
  // below 0xA4 covers U+F000–U+F8FF. A text whose length is not a multiple of 3 fails.
  for (size_t i = 0; i < text.size(); i += 3) {
    const auto b0 = static_cast<uint8_t>(text[i]);
    if (i + 3 > text.size()) return false;
    const auto b1 = static_cast<uint8_t>(text[i + 1]);
    if (!(b0 == 0xEE || (b0 == 0xEF && b1 < 0xA4))) return false;
  }
  return true;
}

}  // namespace

void Window::note_accessible_text(std::string_view text) {
  if (accessible_stack_.empty() || text.empty() || only_icons(text)) return;
  AccessibleNode& node = next_.accessible[accessible_stack_.back()];
  // A node given a name of its own ignores its texts.
  if (!node.named_by_texts) return;
  // Texts join with spaces: "Save" then "file" gives "Save file".
  if (!node.info.name.empty()) node.info.name += ' ';
  node.info.name += text;
}

void Window::refine_accessible(AccessibleRole role, std::optional<bool> checked) {
  if (accessible_stack_.empty()) return;
  Accessible& info = next_.accessible[accessible_stack_.back()].info;
  // Overwrites the innermost open node's role and checked state.
  info.role = role;
  info.checked = checked;
}

// ---- Element services.

layout::NodeId Window::request_layout(const layout::LayoutStyle& style, std::span<const layout::NodeId> children) {
  // Adds to the tooltip's tree while the tooltip is laid out, otherwise to the root's.
  return active_tree_->add_node(style, children);
}

layout::NodeId Window::request_measured_layout(const layout::LayoutStyle& style, layout::MeasureFn measure) {
  return active_tree_->add_measured(style, std::move(measure));
}

const layout::NodeLayout& Window::layout(layout::NodeId node) const { return active_tree_->layout(node); }
const layout::LayoutStyle& Window::layout_style(layout::NodeId node) const { return active_tree_->style(node); }

void Window::push_element_id(const ElementId& id) {
  // Appends "/" and the id text to the enclosing id: "" then "a" then "b" gives "/a/b".
  std::string global = id_stack_.back();
  global += '/';
  global += id.text();
  id_stack_.push_back(std::move(global));
}

void Window::pop_element_id() { id_stack_.pop_back(); }

ElementState& Window::element_state(const std::string& global_id) {
  // Creates a default state for a new id; the stamp keeps the state past this frame's pruning.
  ElementState& s = states_[global_id];
  s.frame = frame_index_;
  return s;
}

ElementState* Window::find_element_state(const std::string& global_id) {
  auto it = states_.find(global_id);
  return it == states_.end() ? nullptr : &it->second;
}

// Each mask is intersected with the enclosing one, so nested clips only shrink.
void Window::push_content_mask(Bounds mask) { mask_stack_.push_back(mask_stack_.back().intersect(mask)); }

void Window::push_rounded_clip(Bounds bounds, Corners<float> corner_radii) {
  // The logical rectangle goes into the content mask and the device-pixel clip into the scene;
  // `pop_rounded_clip` undoes both in reverse order.
  push_content_mask(bounds);
  const float s = scale_factor();
  next_.scene.begin_rounded_clip(device(bounds, s), scaled(corner_radii, s));
}

void Window::pop_rounded_clip() {
  next_.scene.end_group();
  pop_content_mask();
}

void Window::push_text_style(const TextStyleRefinement& refinement) {
  TextStyle s = text_stack_.back();
  // An empty refinement copies the enclosing style unchanged.
  if (!refinement.empty()) s.refine(refinement, rem_size_);
  text_stack_.push_back(std::move(s));
}

HitboxId Window::insert_hitbox(Bounds bounds, bool occlude) {
  // Clipped by the current mask so hidden parts get no hover; the id is the index, and later
  // hitboxes lie on top.
  next_.hitboxes.push_back({bounds.intersect(content_mask()), occlude});
  return static_cast<HitboxId>(next_.hitboxes.size() - 1);
}

bool Window::is_hovered(HitboxId hitbox) const {
  const std::vector<HitboxId>& h = hit_frame_->hovered;
  return std::find(h.begin(), h.end(), hitbox) != h.end();
}

void Window::on_mouse_event(MouseListener listener) { next_.mouse_listeners.push_back(std::move(listener)); }

// Later registrations for the same hitbox take precedence in `resolve_cursor`.
void Window::set_cursor_style(CursorStyle cursor, HitboxId hitbox) { next_.cursors.emplace_back(hitbox, cursor); }

void Window::register_tooltip(HitboxId hitbox, std::string global_id, TooltipBuilder builder, bool beside) {
  next_.tooltips.push_back({hitbox, std::move(global_id), std::move(builder), beside});
}

// A later hitbox under the same name replaces the earlier one.
void Window::register_group(const std::string& name, HitboxId hitbox) { next_.groups[name] = hitbox; }

std::optional<HitboxId> Window::group_hitbox(const std::string& name) const {
  // Looks in the frame being built, so it only finds groups registered earlier in this draw.
  auto it = next_.groups.find(name);
  if (it == next_.groups.end()) return std::nullopt;
  return it->second;
}

void Window::push_dispatch_node(std::optional<FocusHandle::Id> focus) {
  DispatchNode node;
  node.parent = dispatch_stack_.empty() ? -1 : dispatch_stack_.back();
  node.focus = focus;
  next_.dispatch_nodes.push_back(std::move(node));
  dispatch_stack_.push_back(static_cast<int>(next_.dispatch_nodes.size() - 1));
}

void Window::pop_dispatch_node() { dispatch_stack_.pop_back(); }

void Window::on_key_down(KeyDownListener listener) {
  // A listener registered outside any node gets a node of its own at the root.
  if (dispatch_stack_.empty()) push_dispatch_node(std::nullopt);
  next_.dispatch_nodes[dispatch_stack_.back()].key_listeners.push_back(std::move(listener));
}

// ---- Painting.

void Window::paint_quad(const PaintQuad& quad) {
  const float s = scale_factor();
  QuadPrimitive q;
  q.bounds = device(quad.bounds, s);
  q.content_mask = device(content_mask(), s);
  q.background = quad.background;
  q.border_color = quad.border_color;
  q.corner_radii = scaled(quad.corner_radii, s);
  q.border_widths = {quad.border_widths.top * s, quad.border_widths.right * s, quad.border_widths.bottom * s,
                     quad.border_widths.left * s};
  q.opacity = element_opacity();
  next_.scene.insert(std::move(q));
}

void Window::paint_shadows(Bounds bounds, Corners<float> corner_radii, std::span<const BoxShadow> shadows) {
  const float s = scale_factor();
  for (const BoxShadow& shadow : shadows) {
    ShadowPrimitive p;
    // Spread grows the box on every side and the offset shifts it: bounds (10,10) 100×50 with
    // offset (0,2) and spread 4 give (6,8) 108×58; negative spread can shrink sizes only down to
    // 0.
    Bounds b{{bounds.origin.x + shadow.offset.x - shadow.spread_radius,
              bounds.origin.y + shadow.offset.y - shadow.spread_radius},
             {std::max(0.0f, bounds.size.width + 2 * shadow.spread_radius),
              std::max(0.0f, bounds.size.height + 2 * shadow.spread_radius)}};
    p.bounds = device(b, s);
    p.content_mask = device(content_mask(), s);
    Corners<float> r = corner_radii;
    // Radii grow with the spread too, never below 0.
    auto grow = [&](float v) { return std::max(0.0f, v + shadow.spread_radius); };
    r = {grow(r.top_left), grow(r.top_right), grow(r.bottom_right), grow(r.bottom_left)};
    p.corner_radii = scaled(r, s);
    p.color = shadow.color;
    p.blur_radius = shadow.blur_radius * s;
    p.opacity = element_opacity();
    next_.scene.insert(std::move(p));
  }
}

void Window::paint_path(const PathBuilder::Path& path, Rgba color) {
  const float s = scale_factor();
  PathPrimitive p;
  p.verbs = path.verbs;
  for (PathVerb& v : p.verbs) {
    // Every point of every verb is scaled to device pixels.
    for (Point& pt : v.p) pt = pt * s;
  }
  p.stroke = path.stroke;
  // A stroked path's width is scaled as well.
  if (p.stroke) p.stroke->width *= s;
  p.bounds = device(path.bounds, s);
  p.content_mask = device(content_mask(), s);
  p.color = color;
  p.opacity = element_opacity();
  next_.scene.insert(std::move(p));
}

void Window::paint_underline(Point origin, float width, float thickness, Rgba color) {
  const float s = scale_factor();
  UnderlinePrimitive u;
  u.bounds = device(Bounds{origin, {width, thickness}}, s);
  u.content_mask = device(content_mask(), s);
  u.color = color;
  u.thickness = thickness * s;
  u.opacity = element_opacity();
  next_.scene.insert(std::move(u));
}

void Window::paint_svg(Bounds bounds, std::string_view path, Rgba color) {
  const float s = scale_factor();
  Bounds dev = device(bounds, s);
  // The sprite is rasterised at the device size; without one nothing is painted.
  auto sprite = app_.impl_svg_sprite(path, dev.size);
  if (!sprite) return;
  MonochromeSpritePrimitive m;
  m.bounds = dev;
  m.content_mask = device(content_mask(), s);
  m.color = color;
  m.opacity = element_opacity();
  m.source = std::move(sprite);
  next_.scene.insert(std::move(m));
}

void Window::paint_image(Bounds bounds, Corners<float> corner_radii, std::shared_ptr<const ImageData> image,
                         bool grayscale) {
  const float s = scale_factor();
  PolychromeSpritePrimitive p;
  p.bounds = device(bounds, s);
  p.content_mask = device(content_mask(), s);
  p.corner_radii = scaled(corner_radii, s);
  p.grayscale = grayscale;
  p.opacity = element_opacity();
  p.image = std::move(image);
  next_.scene.insert(std::move(p));
}

void Window::paint_monochrome_sprite(Bounds bounds, Rgba color, std::shared_ptr<const SpriteSource> source) {
  const float s = scale_factor();
  MonochromeSpritePrimitive m;
  m.bounds = device(bounds, s);
  m.content_mask = device(content_mask(), s);
  m.color = color;
  m.opacity = element_opacity();
  m.source = std::move(source);
  next_.scene.insert(std::move(m));
}

// Inserted as given: the caller has already applied the scale factor, mask and opacity.
void Window::insert_surface(SharedTextureSurface surface) { next_.scene.insert(std::move(surface)); }

}  // namespace ui
