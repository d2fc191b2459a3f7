/*
 * Finds a window's accessible interface by matching Qt's native window ids with the window's
 * handle, then searches the tree under it depth first by role and an optional name.
 * AccessibleEvents installs a listener on the accessible tree when it is built and clears it when
 * it is destroyed. In between, it copies each event's type, role, name and changed states into its
 * own list.
 */
#include "ui/testing/accessible.h"

#include <QGuiApplication>
#include <QWindow>

#include "ui/qt_accessible.h"

namespace ui::testing {

QAccessibleInterface* accessible_root(const Window& window) {
  for (QWindow* w : QGuiApplication::allWindows()) {
    // The Qt window id is compared as an unsigned 64-bit number with the native handle, and the
    // first window that matches wins.
    if (static_cast<uint64_t>(w->winId()) == window.native_handle()) return QAccessible::queryAccessibleInterface(w);
  }
  return nullptr;
}

namespace {

void collect(QAccessibleInterface* at, QAccessible::Role role, const QString* name,
             std::vector<QAccessibleInterface*>& out) {
  for (int i = 0, n = at->childCount(); i < n; ++i) {
    QAccessibleInterface* c = at->child(i);
    if (!c) continue;
    // A null name matches any name. A node is tested before its children are searched, so matches
    // come in pre-order and a match's descendants can match too.
    if (c->role() == role && (!name || c->text(QAccessible::Name) == *name)) out.push_back(c);
    collect(c, role, name, out);
  }
}

}  // namespace

QAccessibleInterface* find_accessible(QAccessibleInterface* root, QAccessible::Role role, const QString& name) {
  if (!root) return nullptr;
  std::vector<QAccessibleInterface*> found;
  collect(root, role, &name, found);
  // Every match is collected and only the first in pre-order is kept.
  return found.empty() ? nullptr : found.front();
}

std::vector<QAccessibleInterface*> find_all_accessible(QAccessibleInterface* root, QAccessible::Role role) {
  std::vector<QAccessibleInterface*> found;
  if (root) collect(root, role, nullptr, found);
  return found;
}

AccessibleEvents::AccessibleEvents() {
  detail::AccessibleTree::set_listener([this](QAccessibleEvent& e) {
    // Role and name are copied now, while the interface exists. An event without an interface
    // keeps NoRole and an empty name.
    Event event{e.type(), QAccessible::NoRole, {}, {}};
    if (QAccessibleInterface* iface = e.accessibleInterface()) {
      event.role = iface->role();
      event.name = iface->text(QAccessible::Name).toStdString();
    }
    // Only StateChanged events carry changed flags, and the cast depends on Qt sending those as
    // QAccessibleStateChangeEvent.
    if (e.type() == QAccessible::StateChanged) event.changed = static_cast<QAccessibleStateChangeEvent&>(e).changedStates();
    events_.push_back(std::move(event));
  });
}

// Clearing the listener keeps the lambda that captured this from running after destruction.
AccessibleEvents::~AccessibleEvents() { detail::AccessibleTree::set_listener(nullptr); }

std::vector<AccessibleEvents::Event> AccessibleEvents::of(QAccessible::Event type) const {
  std::vector<Event> out;
  for (const Event& e : events_) {
    if (e.type == type) out.push_back(e);
  }
  return out;
}

}  // namespace ui::testing
