// The island as a screen reader finds it through Qt's accessibility layer: its buttons by
// their tooltips, the mirror button's state, the focus following Tab, each button's action
// doing what Space does, and a notice read out as it appears.
#include <gtest/gtest.h>

#include <QAccessibleActionInterface>

#include <string>
#include <string_view>
#include <vector>

#include "app/src/view/main_view.h"
#include "app/src/view/testing/root_state.h"
#include "ui/testing/accessible.h"
#include "ui/testing/test_app.h"

namespace view {
namespace {

using testing::RootState;
using ui::testing::AccessibleEvents;
using ui::testing::accessible_root;
using ui::testing::find_accessible;

ui::App& app() { return ui::testing::app(); }

// The live island with its toolbar.
ui::Window& open_live(RootState& root) {
  root.update([](shell::Tovra& t) {
    t.status.source_label = "iPhone";
    t.status.live = true;
    t.island.pinned = true;
    t.pairing_card = false;
    t.settings_open = false;
    t.settings_model.borrow()->preferences.overlay = false;
  });
  ui::Window& w = root.open_window(1);
  EXPECT_TRUE(w.draw());
  return w;
}

TEST(IslandAccessible, ButtonsAreFoundByTheirTooltipsAndActAsSpaceDoes) {
  RootState root(app());
  ui::Window& w = open_live(root);
  QAccessibleInterface* island = accessible_root(w);
  ASSERT_NE(island, nullptr);
  for (const char* name : {"Settings", "Minimize to island · hover to reopen", "Quit Tovra", "Take photo",
                           "Record video", "Mirror image", "Switch lens"}) {
    SCOPED_TRACE(name);
    // The mirror, which stays on, is a check box (what a screen reader reads on or off).
    const QAccessible::Role role = std::string_view(name) == "Mirror image" ? QAccessible::CheckBox : QAccessible::Button;
    QAccessibleInterface* button = find_accessible(island, role, QString::fromUtf8(name));
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->state().focusable);
    ASSERT_NE(button->actionInterface(), nullptr);
    EXPECT_TRUE(button->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
  }
  QAccessibleInterface* mirror = find_accessible(island, QAccessible::CheckBox, "Mirror image");
  ASSERT_NE(mirror, nullptr);
  EXPECT_TRUE(mirror->state().checkable);
  EXPECT_FALSE(mirror->state().checked);

  AccessibleEvents events;  // from the next frame on, as with a screen reader running
  ASSERT_TRUE(w.draw());
  mirror->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_TRUE(root.shares().mirror->load());
  ASSERT_TRUE(w.draw());
  EXPECT_TRUE(mirror->state().checked);
  const std::vector<AccessibleEvents::Event> changed = events.of(QAccessible::StateChanged);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].name, "Mirror image");
  EXPECT_TRUE(changed[0].changed.checked);

  QAccessibleInterface* photo = find_accessible(island, QAccessible::Button, "Take photo");
  ASSERT_NE(photo, nullptr);
  photo->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_TRUE(root.shares().capture->photo_requested.load());
}

TEST(IslandAccessible, TheFocusFollowsTabAndANoticeIsReadOutAsItAppears) {
  RootState root(app());
  ui::Window& w = open_live(root);
  AccessibleEvents events;
  ASSERT_TRUE(w.draw());
  std::vector<std::string> walk;
  for (int i = 0; i < 4; ++i) {
    ui::KeyDownEvent tab;
    tab.keystroke.key = "tab";
    w.dispatch_key_down(tab);
    ASSERT_TRUE(w.draw());
    QAccessibleInterface* focused = accessible_root(w)->focusChild();
    ASSERT_NE(focused, nullptr);
    EXPECT_TRUE(focused->state().focused);
    const std::vector<AccessibleEvents::Event> focus = events.of(QAccessible::Focus);
    ASSERT_EQ(focus.size(), walk.size() + 1);
    EXPECT_EQ(focus.back().name, focused->text(QAccessible::Name).toStdString());
    walk.push_back(focus.back().name);
  }
  const std::vector<std::string> expected = {"Settings", "Minimize to island · hover to reopen", "Quit Tovra",
                                             "Take photo"};
  EXPECT_EQ(walk, expected);

  events.clear();
  capture::set_notice(*root.shares().capture, "photo saved · Pictures / Tovra");
  root.update([](shell::Tovra&) {});
  ASSERT_TRUE(w.draw());
  const std::vector<AccessibleEvents::Event> alerts = events.of(QAccessible::Alert);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].name, "photo saved · Pictures / Tovra");
  EXPECT_EQ(alerts[0].role, QAccessible::AlertMessage);
  // Drawn again unchanged, it is not read out again.
  w.invalidate();
  ASSERT_TRUE(w.draw());
  EXPECT_EQ(events.of(QAccessible::Alert).size(), 1u);
}

}  // namespace
}  // namespace view
