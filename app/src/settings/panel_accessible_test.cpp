// The panel as a screen reader finds it through Qt's accessibility layer: the sidebar's pages,
// the switches, choices, slider and action rows by the names a sighted user reads, with their
// states; the states and the focus follow the keyboard, and each control's action does what
// Space does.
#include <gtest/gtest.h>

#include <QAccessibleActionInterface>
#include <QAccessibleValueInterface>

#include <string>

#include "app/src/settings/panel_harness.h"
#include "ui/testing/accessible.h"

namespace settings {
namespace {

using testing::PanelHarness;
using ui::testing::AccessibleEvents;
using ui::testing::accessible_root;
using ui::testing::find_accessible;

// Checks the accessibility tree that Qt exposes for the drawn panel. The first test walks a table
// of controls, switching to each one's page, drawing, and finding it by role and name. It then
// checks focusability, checkability, checked state, bounds, parent link and actions, and finally
// the slider's value against the model and that its increase action raises it. The second test
// tabs through page 4, recording Focus events, until the Animations switch has focus. It then
// toggles the switch with Space and with its toggle action, checking the model, the state and the
// events.
constexpr ui::Size kTall{760, 1000};

// One expected control: the page to show, the Qt role and name to find it by, and its checked
// state (false for buttons).
struct Expected {
  uint8_t page;
  QAccessible::Role role;
  const char* name;
  bool checked;  // for a switch or a choice
};

TEST(PanelAccessible, EveryControlHasItsRoleNameAndState) {
  SettingsModel model;
  model.preferences.microphone = true;
  model.preferences.playback = false;
  model.preferences.overlay = true;
  model.preferences.placement.layout = Layout::Left;
  // The checked values follow the model set above: microphone on, playback off, overlay on, layout
  // Left. Animations is expected on although it is not set here.
  const Expected cases[] = {
      {1, QAccessible::CheckBox, "Desktop overlay", true},
      {1, QAccessible::RadioButton, "Left edge", true},
      {1, QAccessible::RadioButton, "Right edge", false},
      {2, QAccessible::CheckBox, "Microphone", true},
      {2, QAccessible::CheckBox, "System audio", false},
      {2, QAccessible::Button, "Microphone access", false},
      {4, QAccessible::CheckBox, "Animations", true},
      {4, QAccessible::Button, "Check for updates", false},
      {4, QAccessible::Button, "Privacy policy", false},
  };
  // One harness at scale 1 serves every case, so each case only changes the page.
  PanelHarness h(kTall, 1, model);
  for (const Expected& c : cases) {
    SCOPED_TRACE(std::string("page ") + std::to_string(c.page) + " " + c.name);
    h.update([&](Settings& s) { s.page = c.page; });
    // Changing the page only asks for a frame; this draw rebuilds the tree that the lookups read.
    h.draw();
    QAccessibleInterface* root = accessible_root(h.window());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->role(), QAccessible::Window);
    QAccessibleInterface* control = find_accessible(root, c.role, c.name);
    ASSERT_NE(control, nullptr) << "not found by role and name";
    EXPECT_TRUE(control->state().focusable);
    // Buttons are the only non-checkable role in the table, and every button row expects checked
    // false.
    const bool checkable = c.role != QAccessible::Button;
    EXPECT_EQ(control->state().checkable, checkable);
    EXPECT_EQ(control->state().checked, c.checked);
    EXPECT_FALSE(control->rect().isEmpty());
    EXPECT_EQ(control->parent()->indexOfChild(control) >= 0, true);
    auto* action = control->actionInterface();
    ASSERT_NE(action, nullptr);
    EXPECT_FALSE(action->actionNames().isEmpty());

    // The sidebar's pages, the shown one selected.
    QAccessibleInterface* tab = find_accessible(root, QAccessible::PageTab, "Audio");
    ASSERT_NE(tab, nullptr);
    // Checked on every case: the Audio tab is selected only while page 2 is shown.
    EXPECT_EQ(tab->state().selected, c.page == 2);
  }

  // The slider, with its value and range.
  h.update([&](Settings& s) { s.page = 1; });
  h.draw();
  QAccessibleInterface* slider = find_accessible(accessible_root(h.window()), QAccessible::Slider, "Size");
  ASSERT_NE(slider, nullptr);
  ASSERT_NE(slider->valueInterface(), nullptr);
  // The value must equal the model's size to within 1e-4 and lie inside the reported range, with
  // the same tolerance at both ends.
  const double size = slider->valueInterface()->currentValue().toDouble();
  EXPECT_NEAR(size, h.model().borrow()->preferences.placement.size, 1e-4);
  EXPECT_LT(slider->valueInterface()->minimumValue().toDouble(), size + 1e-4);
  EXPECT_GT(slider->valueInterface()->maximumValue().toDouble(), size - 1e-4);
  slider->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
  // settle draws only if the action asked for a frame; the model is read after it.
  h.settle();
  EXPECT_GT(h.model().borrow()->preferences.placement.size, static_cast<float>(size));
}

TEST(PanelAccessible, TheFocusAndTheCheckedStateFollowTheKeyboard) {
  PanelHarness h(kTall, 1);
  h.update([&](Settings& s) { s.page = 4; });
  h.draw();
  // Events are recorded only from here on, so the earlier draw's events are not seen.
  AccessibleEvents events;
  h.draw();
  const std::string row = "/studio-page:4/Animations";
  std::vector<std::string> focused;  // the names the focus events carried
  // Presses Tab until the focus reaches the Animations row. Each step must leave a focused child
  // whose name matches the last Focus event.
  while (h.window().focused_element() != row) {
    h.key("tab");
    h.settle();
    QAccessibleInterface* child = accessible_root(h.window())->focusChild();
    ASSERT_NE(child, nullptr) << h.window().focused_element();
    EXPECT_TRUE(child->state().focused);
    const std::vector<AccessibleEvents::Event> focus = events.of(QAccessible::Focus);
    ASSERT_FALSE(focus.empty());
    EXPECT_EQ(focus.back().name, child->text(QAccessible::Name).toStdString());
    focused.push_back(focus.back().name);
    // Caps the loop at 30 steps in case the row is never reached.
    ASSERT_LT(focused.size(), 30u);
  }
  // The sidebar's five pages first, then the page's controls.
  ASSERT_GE(focused.size(), 6u);
  EXPECT_EQ(focused[0], "Camera");
  EXPECT_EQ(focused[4], "About");
  EXPECT_EQ(focused.back(), "Animations");

  QAccessibleInterface* animations =
      find_accessible(accessible_root(h.window()), QAccessible::CheckBox, "Animations");
  ASSERT_NE(animations, nullptr);
  EXPECT_TRUE(animations->state().checked);
  EXPECT_TRUE(animations->state().focused);
  // Cleared so that only the state changes caused by Space are counted.
  events.clear();
  h.key("space");
  h.settle();
  EXPECT_FALSE(h.model().borrow()->preferences.motion);
  EXPECT_FALSE(animations->state().checked);
  const std::vector<AccessibleEvents::Event> changed = events.of(QAccessible::StateChanged);
  // Exactly one StateChanged event is expected, for Animations, with checked among its changed
  // flags.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].name, "Animations");
  EXPECT_TRUE(changed[0].changed.checked);

  // Its action toggles it as Space does, and Shift+Tab moves the focus back.
  animations->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  h.settle();
  EXPECT_TRUE(h.model().borrow()->preferences.motion);
  EXPECT_TRUE(animations->state().checked);
  // Shift+Tab from the switch must move the focus off it.
  h.key("tab", {.shift = true});
  h.settle();
  EXPECT_FALSE(animations->state().focused);
  EXPECT_NE(accessible_root(h.window())->focusChild(), animations);
}

}  // namespace
}  // namespace settings
