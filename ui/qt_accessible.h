// The window's accessible tree through Qt's accessibility layer (internal to the UI layer):
// an interface for the window whose children are the frame's accessible nodes, and the
// events a screen reader follows (focus, checked and selected states, status texts and
// notices), found by comparing each frame with the one before. UI thread only.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <QAccessible>

class QWindow;

namespace ui {
class Window;
}

namespace ui::detail {

class AccessibleTree;
QAccessibleInterface* make_window_interface(QWindow* host, AccessibleTree& tree);

class AccessibleTree {
 public:
  // `host` is the Qt window that shows `window`'s frames.
  explicit AccessibleTree(QWindow& host) : host_(host) {}
  ~AccessibleTree();
  AccessibleTree(const AccessibleTree&) = delete;
  AccessibleTree& operator=(const AccessibleTree&) = delete;

  void attach(Window* window) { window_ = window; }
  Window* window() const { return window_; }
  QWindow& host() const { return host_; }

  // The interface of the node with this global id, made on first use; null when the last
  // frame has no such node.
  QAccessibleInterface* node(const std::string& id);
  // Reports what changed since the frame before (only while assistive technology listens).
  void frame_drawn();

  // Lets Qt find the tree of every window of the UI layer.
  static void install_factory();
  // Tests: every event also goes to `listener`, and events are made even where no assistive
  // technology listens (Qt's offscreen platform has none). None removes it.
  using Listener = std::function<void(QAccessibleEvent&)>;
  static void set_listener(Listener listener);

 private:
  struct Seen {
    std::optional<bool> checked;
    bool selected = false;
    std::string name;
  };
  friend QAccessibleInterface* make_window_interface(QWindow* host, AccessibleTree& tree);
  QWindow& host_;
  Window* window_ = nullptr;
  // The window's own interface, which refers to this tree and so goes with it rather than
  // with the Qt window, whose base outlives the tree.
  QAccessibleInterface* root_ = nullptr;
  std::map<std::string, QAccessible::Id> interfaces_;
  std::map<std::string, Seen> seen_;
  std::string focused_;
};

// What the Qt window offers for the factory to find its tree.
class AccessibleHost {
 public:
  virtual ~AccessibleHost() = default;
  virtual AccessibleTree& accessible_tree() = 0;
};

}  // namespace ui::detail
