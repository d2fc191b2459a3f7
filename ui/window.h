// A window: its root view, the frame pipeline (render, layout, prepaint, paint, present),
// input dispatch, focus, tooltips, cursors and the state that elements keep by id.
//
// Views use the first group of calls (scale factor, appearance, focus, refresh). Elements
// use the second group while the window draws; a custom element (ui-surface) needs only
// `request_layout`, `scale_factor`, `content_mask`, `element_opacity` and `insert_surface`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "ui/accessible.h"
#include "ui/app.h"
#include "ui/element.h"
#include "ui/entity.h"
#include "ui/input.h"
#include "ui/layout/layout.h"
#include "ui/scene.h"
#include "ui/style.h"

namespace ui {

namespace detail {
class PlatformWindow;
class TextSystem;
}  // namespace detail

using HitboxId = uint32_t;
using TooltipBuilder = std::function<AnyView(Window&, App&)>;
using MouseListener = std::function<void(const MouseEvent&, DispatchPhase, Window&, App&)>;
using KeyDownListener = std::function<void(const KeyDownEvent&, DispatchPhase, Window&, App&)>;

// What an element keeps under its id from one frame to the next.
struct ElementState {
  uint64_t frame = 0;          // the last frame that drew the element
  bool hovered = false;        // as the hover listener last reported it
  bool hover_style = false;    // hovered when last painted
  bool pressed = false;        // a mouse button went down on it and is still held
  std::optional<MouseDownEvent> pending_click;
  FocusHandle focus;           // the handle of a focusable element
  Point scroll_offset;
  Size scroll_max;
  Bounds bounds;               // window coordinates when last prepainted (tests find elements by it)
  std::shared_ptr<void> custom;  // for custom elements
};

// A quad as elements paint it, in logical pixels.
struct PaintQuad {
  Bounds bounds;
  Corners<float> corner_radii;
  Rgba background;
  Edges<float> border_widths;
  Rgba border_color;
};

class Window {
 public:
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // ---- For views and the shell.
  WindowHandle handle() const { return handle_; }
  App& app() const { return app_; }
  float scale_factor() const;
  Appearance appearance() const;
  Size viewport_size() const;
  float rem_size() const { return rem_size_; }
  void set_rem_size(float px) { rem_size_ = px; }
  Point mouse_position() const { return mouse_position_; }
  Modifiers modifiers() const { return modifiers_; }

  void focus(const FocusHandle& handle);
  // Focuses as Tab would, with the element's focus ring.
  void focus_from_keyboard(const FocusHandle& handle);
  // Clears the keyboard focus; no element has it afterwards.
  void blur();
  std::optional<FocusHandle::Id> focused() const { return focused_; }
  // The focus came from the keyboard (Tab or an arrow) and has not been followed by a press:
  // elements draw their focus ring only then.
  bool focus_visible() const { return focus_visible_ && focused_.has_value(); }
  // Moves the focus to the next (or previous) Tab stop of the last frame, in reading order,
  // wrapping around; answers whether there was one.
  bool focus_next(bool backwards);
  // The global id of the element that holds the focus by its own handle ("" for none).
  std::string focused_element() const;

  // The accessible tree of the last frame, a parent before its children.
  const std::vector<AccessibleNode>& accessible_nodes() const { return rendered_.accessible; }
  // Acts on a node of the last frame as the keyboard would: focuses its control (without a
  // ring, as a click does) and presses `key` there ("space", or "left"/"right" for a slider).
  // False when the node is gone or cannot take the focus.
  bool act_on_accessible(const std::string& id, std::string_view key);

  // Asks for a new frame (render, layout, paint) soon.
  void refresh();
  // Asks for a new frame that is drawn even if it shows what the window shows already (for
  // measuring the drawing).
  void invalidate();
  bool needs_redraw() const { return dirty_; }
  // Draws a frame now. A failed frame is reported on the diagnostic stream and not shown.
  base::Result<void> draw();
  // Frames drawn into the platform window since it opened. A frame whose scene the window
  // already shows (no surfaces, same size and scale) is built but not drawn again.
  uint64_t presented_frames() const { return presented_frames_; }
  // The last presented frame, RGBA8 with straight alpha.
  ImageData snapshot() const;
  CursorStyle cursor_style() const { return cursor_; }

  // Called when the system asks the window to close; answering true closes it.
  void on_should_close(std::function<bool(Window&, App&)> handler) { should_close_ = std::move(handler); }
  // Called when the window is shown, exposed, minimised or restored, or input reaches it: what
  // a loop that slows down while nothing happens wakes up for. One listener; a new one replaces it.
  void on_activity(std::function<void()> listener) { activity_ = std::move(listener); }
  // The platform's report of such a change (tests call it too).
  void note_activity() {
    if (activity_) activity_();
  }
  // Handles a close request as the system would send it.
  void request_close();

  // The platform window.
  uint64_t native_handle() const;
  void set_title(std::string_view title);
  std::string title() const;
  Bounds bounds() const;  // logical pixels on the desktop
  void set_bounds(Bounds bounds);
  void show(bool activate);
  void hide();
  void minimize();
  bool is_minimized() const;
  bool is_visible() const;
  void activate();
  // Lets input and drawing through only inside a rectangle with rounded corners of the
  // given diameter (device pixels); 0 or less removes the shape.
  void set_rounded_shape(float corner_diameter);

  // ---- Input, as the platform delivers it (tests call these too).
  void dispatch_mouse_down(const MouseDownEvent& event);
  void dispatch_mouse_up(const MouseUpEvent& event);
  void dispatch_mouse_move(const MouseMoveEvent& event);
  void dispatch_scroll_wheel(const ScrollWheelEvent& event);
  void dispatch_key_down(const KeyDownEvent& event);
  void dispatch_mouse_exited();

  // The width of `text` on one line in the window's base text style refined by `style`
  // (logical pixels), for a view that chooses what to show by what fits.
  float measure_text(std::string_view text, const TextStyleRefinement& style);

  // ---- Layout inspection, for tests that check a view at many sizes: lays the root view out
  // and runs the prepaint pass, without painting, and answers every element's box in tree
  // order (a parent before its children), then those of an open tooltip.
  struct InspectedBox {
    Bounds bounds;        // the border box, logical pixels
    Bounds clip;          // the content mask it is laid out under
    int parent = -1;      // index of the enclosing element's box
    std::string label;    // a text's text; otherwise the element id, if any
    bool text = false;
    bool clips = false;   // overflow hidden or scrolling, in either direction
    bool scrolls = false;
    Size scroll_max;      // a scrolling box: how far its content reaches past it
    bool background = false;  // paints a background of its own (a card, a pill, a button)
    // Texts: the lines as they are shown in the box (a truncated text's, with its "…").
    float content_width = 0;  // of the widest line
    float content_height = 0;
    bool truncated = false;
  };
  // With `painted`, also runs the paint pass (nothing is drawn) and leaves its scene there.
  std::vector<InspectedBox> inspect(Scene* painted = nullptr);
  bool inspecting() const { return inspected_ != nullptr; }
  // The box of the element being prepainted (inspection only).
  InspectedBox& inspected_box() { return inspected_->at(inspect_stack_.back()); }
  void begin_inspected_box(const Bounds& bounds);
  void end_inspected_box() { inspect_stack_.pop_back(); }

  // ---- For elements while the window draws.
  layout::NodeId request_layout(const layout::LayoutStyle& style, std::span<const layout::NodeId> children);
  layout::NodeId request_measured_layout(const layout::LayoutStyle& style, layout::MeasureFn measure);
  const layout::NodeLayout& layout(layout::NodeId node) const;
  const layout::LayoutStyle& layout_style(layout::NodeId node) const;

  // Element ids nest: the state of an element with an id lives under its global id.
  void push_element_id(const ElementId& id);
  void pop_element_id();
  const std::string& global_id() const { return id_stack_.back(); }
  ElementState& element_state(const std::string& global_id);
  ElementState* find_element_state(const std::string& global_id);

  // The innermost clip (logical pixels) and the product of enclosing opacities.
  Bounds content_mask() const { return mask_stack_.back(); }
  void push_content_mask(Bounds mask);
  void pop_content_mask() { mask_stack_.pop_back(); }
  float element_opacity() const { return opacity_stack_.back(); }
  void push_opacity(float opacity) { opacity_stack_.push_back(opacity_stack_.back() * opacity); }
  void pop_opacity() { opacity_stack_.pop_back(); }
  // What an element with opacity below 1 paints between these two is composited as one.
  void begin_opacity_group(float opacity) { next_.scene.begin_opacity_group(opacity); }
  void end_opacity_group() { next_.scene.end_group(); }
  // Cuts what is painted until the pop to a rectangle with rounded corners (logical
  // pixels); the rectangle itself goes into the content mask as well.
  void push_rounded_clip(Bounds bounds, Corners<float> corner_radii);
  void pop_rounded_clip();
  const TextStyle& text_style() const { return text_stack_.back(); }
  void push_text_style(const TextStyleRefinement& refinement);
  void pop_text_style() { text_stack_.pop_back(); }

  HitboxId insert_hitbox(Bounds bounds, bool occlude);
  bool is_hovered(HitboxId hitbox) const;
  void on_mouse_event(MouseListener listener);
  void set_cursor_style(CursorStyle cursor, HitboxId hitbox);
  // `beside`: the tooltip opens to the right of the element, not under the pointer.
  void register_tooltip(HitboxId hitbox, std::string global_id, TooltipBuilder builder, bool beside = false);
  // Texts painted cut with their "…" so far (an element compares the count around its
  // children's paint).
  void note_cut_text() { ++cut_texts_; }
  uint64_t cut_texts() const { return cut_texts_; }
  void register_group(const std::string& name, HitboxId hitbox);
  std::optional<HitboxId> group_hitbox(const std::string& name) const;
  // Set by a scroll container that moved for the current wheel event, so that outer
  // containers leave it alone.
  bool scroll_consumed() const { return scroll_consumed_; }
  void set_scroll_consumed() { scroll_consumed_ = true; }

  // The key dispatch tree follows the element tree; a node is focused when its handle is.
  void push_dispatch_node(std::optional<FocusHandle::Id> focus);
  void pop_dispatch_node();
  void on_key_down(KeyDownListener listener);
  // A focusable control reachable by Tab; its group is the enclosing element, within which
  // the arrow keys move.
  void register_tab_stop(FocusHandle::Id focus);

  // An element that carries an `Accessible` opens a node of the accessible tree around its
  // children; texts painted inside a node without a name of its own name it.
  void begin_accessible(Accessible info, const Bounds& bounds, std::optional<FocusHandle::Id> focus);
  void end_accessible() { accessible_stack_.pop_back(); }
  void note_accessible_text(std::string_view text);
  // A part that tells the enclosing control what it is (a switch's pill inside its row).
  void refine_accessible(AccessibleRole role, std::optional<bool> checked);

  // Records that a view was drawn in this frame, so that its notify redraws the window.
  void record_view(EntityId entity) { next_.views.push_back(entity); }
  bool drew_view(EntityId entity) const;

  // Painting, logical pixels; the window applies the scale factor, clip and opacity.
  void paint_quad(const PaintQuad& quad);
  void paint_shadows(Bounds bounds, Corners<float> corner_radii, std::span<const BoxShadow> shadows);
  // `path` in logical pixels.
  void paint_path(const PathBuilder::Path& path, Rgba color);
  void paint_underline(Point origin, float width, float thickness, Rgba color);
  void paint_svg(Bounds bounds, std::string_view path, Rgba color);
  void paint_image(Bounds bounds, Corners<float> corner_radii, std::shared_ptr<const ImageData> image,
                   bool grayscale = false);
  void paint_monochrome_sprite(Bounds bounds, Rgba color, std::shared_ptr<const SpriteSource> source);
  // A surface primitive in device pixels (ui-surface computes it with the scale factor,
  // content mask and opacity above); the scene drops it when it lies outside its mask.
  void insert_surface(SharedTextureSurface surface);
  Scene& scene() { return next_.scene; }

  detail::TextSystem& text_system();
  detail::PlatformWindow& platform() { return *platform_; }

 private:
  friend class App;
  struct Hitbox {
    Bounds bounds;  // clipped by the content mask
    bool occlude = false;
  };
  struct TooltipRegistration {
    HitboxId hitbox;
    std::string global_id;
    TooltipBuilder builder;
    bool beside = false;
  };
  struct TabStop {
    FocusHandle::Id focus = 0;
    int group = -1;  // dispatch node of the enclosing element
  };
  struct DispatchNode {
    int parent = -1;
    std::optional<FocusHandle::Id> focus;
    std::vector<KeyDownListener> key_listeners;
  };
  struct Frame {
    Scene scene;
    std::vector<Hitbox> hitboxes;
    std::vector<HitboxId> hovered;  // hit test at the mouse position, topmost first
    std::vector<MouseListener> mouse_listeners;
    std::vector<std::pair<HitboxId, CursorStyle>> cursors;
    std::vector<TooltipRegistration> tooltips;
    std::map<std::string, HitboxId> groups;
    std::vector<DispatchNode> dispatch_nodes;
    std::vector<TabStop> tab_stops;
    std::vector<EntityId> views;
    std::vector<AccessibleNode> accessible;
  };
  struct ActiveTooltip {
    std::string global_id;
    AnyView view;
    Point origin;
    // The element a tooltip opens beside.
    std::optional<Bounds> anchor;
  };

  Window(App& app, WindowHandle handle, AnyView root, std::unique_ptr<detail::PlatformWindow> platform);
  static std::vector<HitboxId> hit_test(const Frame& frame, Point position);
  void dispatch_mouse(const MouseEvent& event);
  // Tab, Shift+Tab and the arrows when no listener took the key.
  void navigate_by_key(const KeyDownEvent& event);
  void update_hover_and_tooltip();
  void paint_tooltip();
  // Lays out and prepaints the open tooltip in its own tree, which it leaves active.
  AnyElement prepaint_tooltip();
  void resolve_cursor();
  TextStyle base_text_style() const;
  // Clears the next frame and the element stacks; answers the viewport.
  Size start_frame();

  App& app_;
  WindowHandle handle_;
  AnyView root_;
  std::unique_ptr<detail::PlatformWindow> platform_;
  float rem_size_ = 16;
  bool dirty_ = false;
  bool drawing_ = false;
  // The platform shows the last frame's scene, drawn at this scale and viewport.
  bool shown_ = false;
  float shown_scale_ = 0;
  Size shown_viewport_;
  uint64_t presented_frames_ = 0;
  uint64_t frame_index_ = 0;

  Point mouse_position_{-1e9f, -1e9f};
  Modifiers modifiers_;
  std::optional<FocusHandle::Id> focused_;
  bool focus_visible_ = false;
  std::function<bool(Window&, App&)> should_close_;
  std::function<void()> activity_;
  CursorStyle cursor_ = CursorStyle::Arrow;
  bool scroll_consumed_ = false;

  Frame rendered_;
  Frame next_;
  const Frame* hit_frame_ = &rendered_;  // the frame `is_hovered` answers for
  layout::LayoutTree layout_tree_;
  layout::LayoutTree tooltip_tree_;
  layout::LayoutTree* active_tree_ = &layout_tree_;
  std::vector<std::string> id_stack_{std::string()};
  std::vector<Bounds> mask_stack_;
  std::vector<float> opacity_stack_{1.0f};
  std::vector<InspectedBox>* inspected_ = nullptr;
  std::vector<int> inspect_stack_;
  std::vector<TextStyle> text_stack_;
  std::vector<int> dispatch_stack_;
  std::vector<int> accessible_stack_;
  std::unordered_map<std::string, ElementState> states_;

  std::optional<std::string> tooltip_candidate_;
  base::TimePoint tooltip_since_{};
  std::optional<std::string> tooltip_suppressed_;
  std::optional<ActiveTooltip> tooltip_;
  uint64_t cut_texts_ = 0;
};

inline bool FocusHandle::is_focused(const Window& window) const {
  return valid() && window.focused() == id_;
}

}  // namespace ui
