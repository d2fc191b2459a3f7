/*
 * Implements the generic wrapper that carries any element through the three passes, keeping its
 * layout node, bounds and hidden flag between them. It also provides the conversions of text,
 * views and elements into that wrapper, and a nested-view element that renders its view during
 * layout. AnyElement::paint relies on the hidden flag and bounds set by prepaint, so the passes
 * must run in order.
 */
#include "ui/element.h"

#include <cstdio>
#include <cstdlib>

#include "base/diag.h"
#include "ui/app.h"
#include "ui/elements.h"
#include "ui/window.h"

namespace ui {

// An id named "navigation" with index 2 gives "navigation:2"; without an index the text is the
// bare name.
std::string ElementId::text() const {
  if (!index) return name;
  return name + ":" + std::to_string(*index);
}

layout::NodeId AnyElement::request_layout(Window& window, App& app) {
  node_ = element_->request_layout(window, app);
  return node_;
}

// Nodes with display None skip prepaint, and paint also skips them through hidden_. Bounds are the
// layout location added to the parent's origin.
void AnyElement::prepaint(Point parent_origin, Window& window, App& app) {
  hidden_ = window.layout_style(node_).display == layout::Display::None;
  if (hidden_) return;
  const layout::NodeLayout& l = window.layout(node_);
  bounds_ = {parent_origin + l.location, l.size};
  // Inspection wraps the element's prepaint in a box of its bounds, which Div fills in.
  if (window.inspecting()) {
    window.begin_inspected_box(bounds_);
    element_->prepaint(bounds_, window, app);
    window.end_inspected_box();
    return;
  }
  element_->prepaint(bounds_, window, app);
}

void AnyElement::paint(Window& window, App& app) {
  if (hidden_) return;
  element_->paint(bounds_, window, app);
}

AnyElement into_element(AnyElement e) { return e; }
AnyElement into_element(const char* text) { return AnyElement(std::make_unique<TextElement>(std::string(text))); }
AnyElement into_element(std::string text) { return AnyElement(std::make_unique<TextElement>(std::move(text))); }
AnyElement into_element(std::string_view text) { return AnyElement(std::make_unique<TextElement>(std::string(text))); }

namespace {

// A nested view: rendered when the window lays out the tree that holds it.
class ViewElement final : public Element {
 public:
  explicit ViewElement(AnyView view) : view_(std::move(view)) {}

  // The view is recorded before it renders, and a fresh inner element is built on every layout.
  layout::NodeId request_layout(Window& window, App& app) override {
    window.record_view(view_.entity_id());
    inner_ = view_.render(window, app);
    return inner_.request_layout(window, app);
  }
  void prepaint(const Bounds& bounds, Window& window, App& app) override {
    // The inner element owns the same node; place it where this element is.
    const layout::NodeLayout& l = window.layout(inner_.node());
    // The inner wrapper shares this node and adds its location again, so the location is removed
    // first. With a parent origin of (100,50) and a location of (10,5), this passes (100,50), and
    // the inner element lands at (110,55).
    inner_.prepaint(bounds.origin - l.location, window, app);
  }
  void paint(const Bounds&, Window& window, App& app) override { inner_.paint(window, app); }

 private:
  AnyView view_;
  AnyElement inner_;
};

}  // namespace

AnyElement into_element(AnyView view) { return AnyElement(std::make_unique<ViewElement>(std::move(view))); }

namespace detail {

// Prints the entity id, then aborts the process.
void conflicting_borrow(EntityId id) {
  base::diagf("ui: entity {} is already borrowed for an update", id);
  std::abort();
}

}  // namespace detail

}  // namespace ui
