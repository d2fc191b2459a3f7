// Test support for the accessible tree as Qt offers it: the window's interface, a search by
// role and name, and a recorder of the events a screen reader would receive.
#pragma once

#include <string>
#include <vector>

#include <QAccessible>
#include <QString>

#include "ui/window.h"

namespace ui::testing {

// The interface Qt's accessibility layer answers for `window`, or null.
QAccessibleInterface* accessible_root(const Window& window);

// The first interface under `root` (depth first) with `role` and `name`, or null.
QAccessibleInterface* find_accessible(QAccessibleInterface* root, QAccessible::Role role, const QString& name);
// Every interface under `root` with `role`, depth first.
std::vector<QAccessibleInterface*> find_all_accessible(QAccessibleInterface* root, QAccessible::Role role);

// Records the events sent while it lives, with what they said at the time.
class AccessibleEvents {
 public:
  struct Event {
    QAccessible::Event type;
    QAccessible::Role role;
    std::string name;
    QAccessible::State changed;  // a state change's
  };
  AccessibleEvents();
  ~AccessibleEvents();
  AccessibleEvents(const AccessibleEvents&) = delete;
  AccessibleEvents& operator=(const AccessibleEvents&) = delete;

  const std::vector<Event>& events() const { return events_; }
  void clear() { events_.clear(); }
  // The events of one type, in order.
  std::vector<Event> of(QAccessible::Event type) const;

 private:
  std::vector<Event> events_;
};

}  // namespace ui::testing
