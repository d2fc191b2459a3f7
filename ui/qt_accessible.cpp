/*
 * Exposes a Window's accessible nodes to Qt's accessibility layer. A WindowInterface stands for
 * the Qt host window, and its children are the nodes whose parent is -1. Each node gets a
 * NodeInterface that keeps only its id and looks the node up again in the window's current node
 * list on every query. AccessibleTree::node makes and registers these interfaces on first use and
 * keeps their Qt ids. frame_drawn compares each frame's checked, selected, name and focus values
 * with the frame before, sends the matching events through send, and destroys the interfaces of
 * nodes that are gone.
 */
#include "ui/qt_accessible.h"

#include <vector>

#include <QAccessibleActionInterface>
#include <QAccessibleInterface>
#include <QAccessibleObject>
#include <QAccessibleValueInterface>
#include <QGuiApplication>
#include <QWindow>

#include "ui/window.h"

namespace ui::detail {

namespace {

// Maps the UI layer's role to a Qt role; any value the switch does not name ends at Client.
QAccessible::Role role_of(const Accessible& info) {
  switch (info.role) {
    case AccessibleRole::Button:
      // A button that stays pressed (the mirror) is a toggle. Qt's AT-SPI bridge (6.4) gives
      // every button the push button role, whose checked state screen readers do not read,
      // and has no toggle button role: a check box is the role that says on or off.
      return info.checked ? QAccessible::CheckBox : QAccessible::Button;
    case AccessibleRole::Switch:
      return QAccessible::CheckBox;
    case AccessibleRole::Choice:
      return QAccessible::RadioButton;
    case AccessibleRole::Tab:
      return QAccessible::PageTab;
    case AccessibleRole::Slider:
      return QAccessible::Slider;
    case AccessibleRole::Status:
      return QAccessible::StatusBar;
    case AccessibleRole::Notice:
      return QAccessible::AlertMessage;
  }
  return QAccessible::Client;
}

// Linear search by id in which the first match wins; `index`, when given, receives the node's
// position so callers can pass it to children_of. The returned pointer points into the window's
// vector, so it is only good until that list is rebuilt.
const AccessibleNode* find_node(const Window& window, const std::string& id, int* index = nullptr) {
  const std::vector<AccessibleNode>& nodes = window.accessible_nodes();
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].id != id) continue;
    if (index) *index = static_cast<int>(i);
    return &nodes[i];
  }
  return nullptr;
}

// The indices of the nodes whose parent is `parent` (-1: the window's own children).
std::vector<int> children_of(const Window& window, int parent) {
  std::vector<int> out;
  const std::vector<AccessibleNode>& nodes = window.accessible_nodes();
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Children keep the order of the node list, so Qt sees siblings in frame order.
    if (nodes[i].parent == parent) out.push_back(static_cast<int>(i));
  }
  return out;
}

// Bounds are relative to the host window, so adding the host's global origin gives screen
// coordinates, and toAlignedRect rounds outward: origin (100,50) with bounds x 10.4, y 2, 20.2×10
// gives QRect(110,52,21,10).
QRect screen_rect(const QWindow& host, const Bounds& b) {
  const QPoint origin = host.mapToGlobal(QPoint(0, 0));
  return QRectF(origin.x() + b.origin.x, origin.y() + b.origin.y, b.size.width, b.size.height).toAlignedRect();
}

// The deepest node under a point of the screen among the children of `parent`.
QAccessibleInterface* node_at(AccessibleTree& tree, int parent, int x, int y) {
  // Recurses into the first child whose screen rectangle holds the point and returns its deepest
  // hit, or the child itself; later siblings are not tested, so where nodes overlap the earlier
  // one in the list wins.
  const Window* window = tree.window();
  if (!window) return nullptr;
  for (int i : children_of(*window, parent)) {
    const AccessibleNode& node = window->accessible_nodes()[static_cast<size_t>(i)];
    if (!screen_rect(tree.host(), node.bounds).contains(x, y)) continue;
    if (QAccessibleInterface* inner = node_at(tree, i, x, y)) return inner;
    return tree.node(node.id);
  }
  return nullptr;
}

// The root of the tree, wrapping the host QWindow; its children are read afresh from the tree's
// attached window on each call, so a tree with no window reports none.
class WindowInterface final : public QAccessibleObject {
 public:
  WindowInterface(QWindow* host, AccessibleTree& tree) : QAccessibleObject(host), host_(host), tree_(tree) {}

  QWindow* window() const override { return host_; }
  // A window's accessible parent is the application's interface.
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(qApp); }
  int childCount() const override { return tree_.window() ? static_cast<int>(children_of(*tree_.window(), -1).size()) : 0; }
  QAccessibleInterface* child(int index) const override {
    if (!tree_.window() || index < 0) return nullptr;
    const std::vector<int> children = children_of(*tree_.window(), -1);
    if (index >= static_cast<int>(children.size())) return nullptr;
    return tree_.node(tree_.window()->accessible_nodes()[static_cast<size_t>(children[index])].id);
  }
  // Compares interface pointers, which match because tree_.node returns the same registered
  // interface for an id while it lives; each child(i) rebuilds the child list, so the search is
  // quadratic in top-level nodes.
  int indexOfChild(const QAccessibleInterface* child) const override {
    for (int i = 0, n = childCount(); i < n; ++i) {
      if (this->child(i) == child) return i;
    }
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override { return node_at(tree_, -1, x, y); }
  // Nodes carry an optional focus value, and the first node whose value equals the window's
  // current focus is returned, even one nested below a direct child.
  QAccessibleInterface* focusChild() const override {
    const Window* window = tree_.window();
    if (!window || !window->focused()) return nullptr;
    for (const AccessibleNode& node : window->accessible_nodes()) {
      if (node.focus == window->focused()) return tree_.node(node.id);
    }
    return nullptr;
  }
  QString text(QAccessible::Text t) const override {
    return t == QAccessible::Name ? host_->title() : QString();
  }
  QRect rect() const override { return host_->frameGeometry(); }
  QAccessible::Role role() const override { return QAccessible::Window; }
  // Focus follows activation: an active host is reported as both active and focused.
  QAccessible::State state() const override {
    QAccessible::State s;
    s.active = host_->isActive();
    s.focusable = true;
    s.focused = host_->isActive();
    s.invisible = !host_->isVisible();
    return s;
  }

 private:
  QWindow* host_;
  AccessibleTree& tree_;
};

// One node, found again by its id in every frame.
class NodeInterface final : public QAccessibleInterface,
                            public QAccessibleActionInterface,
                            public QAccessibleValueInterface {
 public:
  // Holds the tree and id, never a node pointer, because the node list changes with each frame;
  // every method below calls node() first and answers as empty when the id is gone.
  NodeInterface(AccessibleTree& tree, std::string id) : tree_(tree), id_(std::move(id)) {}

  // Null when the tree has no window or the current frame lacks the id; `index` receives the
  // node's position for children_of.
  const AccessibleNode* node(int* index = nullptr) const {
    return tree_.window() ? find_node(*tree_.window(), id_, index) : nullptr;
  }

  // QAccessibleInterface
  bool isValid() const override { return node() != nullptr; }
  // No QObject backs a node; Qt finds it through the id registered in AccessibleTree::node.
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return &tree_.host(); }
  QAccessibleInterface* parent() const override {
    const AccessibleNode* n = node();
    if (!n) return nullptr;
    // A negative parent index marks a top-level node, whose parent is whatever Qt returns for the
    // host window; the factory below builds that as a WindowInterface when the host is an
    // AccessibleHost.
    if (n->parent < 0) return QAccessible::queryAccessibleInterface(&tree_.host());
    // The parent index refers into the current node list and is turned into that node's interface
    // by id.
    return tree_.node(tree_.window()->accessible_nodes()[static_cast<size_t>(n->parent)].id);
  }
  int childCount() const override {
    int index = -1;
    if (!node(&index)) return 0;
    return static_cast<int>(children_of(*tree_.window(), index).size());
  }
  QAccessibleInterface* child(int i) const override {
    int index = -1;
    if (!node(&index) || i < 0) return nullptr;
    const std::vector<int> children = children_of(*tree_.window(), index);
    if (i >= static_cast<int>(children.size())) return nullptr;
    return tree_.node(tree_.window()->accessible_nodes()[static_cast<size_t>(children[i])].id);
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    for (int i = 0, n = childCount(); i < n; ++i) {
      if (this->child(i) == child) return i;
    }
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    int index = -1;
    if (!node(&index)) return nullptr;
    return node_at(tree_, index, x, y);
  }
  // The Value text is only given for sliders; other roles have none.
  QString text(QAccessible::Text t) const override {
    const AccessibleNode* n = node();
    if (!n) return {};
    switch (t) {
      case QAccessible::Name:
        return QString::fromStdString(n->info.name);
      case QAccessible::Description:
        return QString::fromStdString(n->info.description);
      case QAccessible::Value:
        return n->info.role == AccessibleRole::Slider ? QString::number(static_cast<double>(n->info.value)) : QString();
      default:
        return {};
    }
  }
  // Text cannot be set from outside; names and descriptions come only from the frame.
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    const AccessibleNode* n = node();
    return n ? screen_rect(tree_.host(), n->bounds) : QRect();
  }
  QAccessible::Role role() const override {
    const AccessibleNode* n = node();
    return n ? role_of(n->info) : QAccessible::NoRole;
  }
  // A node that is gone reports only invalid, with no other state bits.
  QAccessible::State state() const override {
    QAccessible::State s;
    const AccessibleNode* n = node();
    if (!n) {
      s.invalid = true;
      return s;
    }
    const Accessible& info = n->info;
    // Focusable needs a focus value and an enabled node; focused compares that value with the
    // window's current focus.
    s.focusable = n->focus.has_value() && !info.disabled;
    s.focused = n->focus && tree_.window()->focused() == n->focus;
    s.checkable = info.checked.has_value();
    s.checked = info.checked.value_or(false);
    // Only tabs and choices are selectable, and only status and notice nodes are read-only.
    s.selectable = info.role == AccessibleRole::Tab || info.role == AccessibleRole::Choice;
    s.selected = info.selected;
    s.disabled = info.disabled;
    s.readOnly = info.role == AccessibleRole::Status || info.role == AccessibleRole::Notice;
    return s;
  }
  // Actions are offered only to nodes that can take focus, and the value interface only to
  // sliders; a node that is gone offers neither.
  void* interface_cast(QAccessible::InterfaceType type) override {
    const AccessibleNode* n = node();
    if (!n) return nullptr;
    if (type == QAccessible::ActionInterface && n->focus) return static_cast<QAccessibleActionInterface*>(this);
    if (type == QAccessible::ValueInterface && n->info.role == AccessibleRole::Slider) {
      return static_cast<QAccessibleValueInterface*>(this);
    }
    return nullptr;
  }

  // QAccessibleActionInterface: each action is the key that does it.
  QStringList actionNames() const override {
    // Disabled or unfocusable nodes list no actions. Every list ends with setFocus: sliders step
    // right and left, switches toggle, and any other focusable role presses.
    const AccessibleNode* n = node();
    if (!n || !n->focus || n->info.disabled) return {};
    switch (n->info.role) {
      case AccessibleRole::Slider:
        return {increaseAction(), decreaseAction(), setFocusAction()};
      case AccessibleRole::Switch:
        return {toggleAction(), setFocusAction()};
      default:
        return {pressAction(), setFocusAction()};
    }
  }
  QStringList keyBindingsForAction(const QString& action) const override {
    if (action == pressAction() || action == toggleAction()) return {QStringLiteral("Space")};
    if (action == increaseAction()) return {QStringLiteral("Right")};
    if (action == decreaseAction()) return {QStringLiteral("Left")};
    return {};
  }
  // Refuses any name actionNames would not list now, so a disabled node does nothing. Each action
  // becomes a key name for act_on_accessible: right, left, an empty key for setFocus, and space
  // for press and toggle.
  void doAction(const QString& action) override {
    Window* window = tree_.window();
    if (!window || !actionNames().contains(action)) return;
    if (action == increaseAction()) {
      window->act_on_accessible(id_, "right");
    } else if (action == decreaseAction()) {
      window->act_on_accessible(id_, "left");
    } else if (action == setFocusAction()) {
      window->act_on_accessible(id_, "");
    } else {
      window->act_on_accessible(id_, "space");
    }
  }

  // QAccessibleValueInterface: read only; the slider moves by its actions.
  QVariant currentValue() const override {
    const AccessibleNode* n = node();
    return n ? QVariant(static_cast<double>(n->info.value)) : QVariant();
  }
  // Ignored: the value only changes through the increase and decrease actions.
  void setCurrentValue(const QVariant&) override {}
  QVariant maximumValue() const override {
    const AccessibleNode* n = node();
    return n ? QVariant(static_cast<double>(n->info.maximum)) : QVariant();
  }
  QVariant minimumValue() const override {
    const AccessibleNode* n = node();
    return n ? QVariant(static_cast<double>(n->info.minimum)) : QVariant();
  }
  QVariant minimumStepSize() const override { return QVariant(); }

 private:
  AccessibleTree& tree_;
  std::string id_;
};

// A function-local static shared by every tree; set_listener replaces it, and an empty function
// turns it off.
AccessibleTree::Listener& listener() {
  static AccessibleTree::Listener l;
  return l;
}

// The listener sees each event before Qt delivers it, whether or not assistive technology is
// active.
void send(QAccessibleEvent* event) {
  if (listener()) listener()(*event);
  QAccessible::updateAccessibility(event);
}

// Answers only for objects that are both a QWindow and an AccessibleHost and returns null for
// anything else; each answer is a new WindowInterface that the host's tree records as its root.
QAccessibleInterface* factory(const QString&, QObject* object) {
  auto* host = dynamic_cast<AccessibleHost*>(object);
  auto* window = qobject_cast<QWindow*>(object);
  if (!host || !window) return nullptr;
  return make_window_interface(window, host->accessible_tree());
}

}  // namespace

// Records the interface in root_ so that the tree's destructor deletes it, not the Qt window.
QAccessibleInterface* make_window_interface(QWindow* host, AccessibleTree& tree) {
  tree.root_ = new WindowInterface(host, tree);
  return tree.root_;
}

// Deletes every node interface by its registered id, then the root by the id Qt has for it.
AccessibleTree::~AccessibleTree() {
  for (const auto& [id, unique] : interfaces_) QAccessible::deleteAccessibleInterface(unique);
  if (root_) QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(root_));
}

// Repeat calls for a live id return the same registered interface. A new one is made only when the
// id is absent from the map and present in the current frame. The map keeps the Qt id so the
// interface can be looked up and deleted later.
QAccessibleInterface* AccessibleTree::node(const std::string& id) {
  if (auto it = interfaces_.find(id); it != interfaces_.end()) return QAccessible::accessibleInterface(it->second);
  if (!window_ || !find_node(*window_, id)) return nullptr;
  auto* iface = new NodeInterface(*this, id);
  interfaces_.emplace(id, QAccessible::registerAccessibleInterface(iface));
  return iface;
}

// Meant to run after each frame. Records each node's checked, selected and name values in `now`
// and compares them with seen_. A new id gets ObjectCreated, plus Alert for a notice. A known id
// gets a state-change event for flipped checked or selected values, and NameChanged on a new name,
// plus Alert for a notice. For example, a notice renamed from Saving to Saved sends NameChanged,
// then Alert.
void AccessibleTree::frame_drawn() {
  if (!window_) return;
  if (!QAccessible::isActive() && !listener()) {
    // Nobody listens: nothing to compare with once somebody does.
    seen_.clear();
    focused_.clear();
    return;
  }
  const std::vector<AccessibleNode>& nodes = window_->accessible_nodes();
  std::map<std::string, Seen> now;
  std::string focused;
  for (const AccessibleNode& n : nodes) {
    Seen s{n.info.checked, n.info.selected, n.info.name};
    // When several nodes carry the focused value, the last one in the list wins.
    if (n.focus && window_->focused() == n.focus) focused = n.id;
    const auto before = seen_.find(n.id);
    // A notice is read out as it appears or changes; a status as its name changes.
    const bool alert = n.info.role == AccessibleRole::Notice;
    if (before == seen_.end()) {
      // node() registers the interface here, so while anyone listens every node of a frame enters
      // interfaces_.
      QAccessibleInterface* iface = node(n.id);
      QAccessibleEvent created(iface, QAccessible::ObjectCreated);
      send(&created);
      if (n.info.role == AccessibleRole::Notice) {
        QAccessibleEvent alert(iface, QAccessible::Alert);
        send(&alert);
      }
    } else {
      const Seen& b = before->second;
      // Only the flipped bits are set, so the event reports just what changed.
      QAccessible::State changed;
      changed.checked = b.checked != s.checked;
      changed.selected = b.selected != s.selected;
      if (changed.checked || changed.selected) {
        QAccessibleStateChangeEvent event(node(n.id), changed);
        send(&event);
      }
      if (b.name != s.name) {
        QAccessibleEvent named(node(n.id), QAccessible::NameChanged);
        send(&named);
        if (alert) {
          QAccessibleEvent alert(node(n.id), QAccessible::Alert);
          send(&alert);
        }
      }
    }
    // With duplicate ids, emplace keeps only the first node's values for the next comparison.
    now.emplace(n.id, std::move(s));
  }
  // Nodes the frame no longer has: their interfaces go (a later node of the same id gets a
  // new one).
  for (auto it = interfaces_.begin(); it != interfaces_.end();) {
    if (now.count(it->first)) {
      ++it;
      continue;
    }
    // If Qt no longer has the interface, no event is sent, but the id is still deleted and erased.
    if (QAccessibleInterface* iface = QAccessible::accessibleInterface(it->second)) {
      QAccessibleEvent gone(iface, QAccessible::ObjectDestroyed);
      send(&gone);
    }
    QAccessible::deleteAccessibleInterface(it->second);
    it = interfaces_.erase(it);
  }
  // Focus is announced only when it moves to a different node. A frame with no focused node sends
  // nothing but clears focused_, so focus that returns to the same node is announced again.
  if (focused != focused_ && !focused.empty()) {
    QAccessibleEvent event(node(focused), QAccessible::Focus);
    send(&event);
  }
  focused_ = std::move(focused);
  // seen_ is replaced as a whole, so ids missing from this frame count as new if they return.
  seen_ = std::move(now);
}

void AccessibleTree::set_listener(Listener l) { listener() = std::move(l); }

// The static initializer installs the factory once per process, however many times this is called.
void AccessibleTree::install_factory() {
  [[maybe_unused]] static const bool installed = [] {
    QAccessible::installFactory(&factory);
    return true;
  }();
}

}  // namespace ui::detail
