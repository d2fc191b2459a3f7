// The accessible tree a frame builds and how Qt's layer follows it: names from the texts
// inside (icon glyphs read as nothing), nesting, a part that tells its control what it is,
// interfaces that end with their element, and one focus event per focus change.
#include <gtest/gtest.h>

#include <QAccessibleActionInterface>

#include <memory>

#include "ui/testing/accessible.h"
#include "ui/testing/test_app.h"
#include "ui/ui.h"

namespace ui {
namespace {

using testing::AccessibleEvents;
using testing::accessible_root;
using testing::find_accessible;

struct Shown {
  bool second = true;  // the second button is drawn
  bool on = false;     // the switch
  int pressed = 0;
};

AnyElement tree(const std::shared_ptr<Shown>& shown) {
  Div row = div().id("row").focusable().accessible({.description = "a row"}).flex().w(200).h(30);
  row = std::move(row)
            .child(div().font_family("Segoe Fluent Icons").child("\uE720"))
            .child("Sound")
            .child(div().w(20).h(10).accessible_part(AccessibleRole::Switch, shown->on));
  Div buttons = div().id("buttons").flex();
  buttons = std::move(buttons).child(div()
                                         .id("first")
                                         .focusable()
                                         .w(40)
                                         .h(20)
                                         .accessible({.name = "First"})
                                         .on_key_down([shown](const KeyDownEvent& e, Window&, App&) {
                                           if (e.keystroke.key == "space") ++shown->pressed;
                                         })
                                         .child(div().id("inner").accessible({.role = AccessibleRole::Status}).child("inside")));
  if (shown->second) buttons = std::move(buttons).child(div().id("second").focusable().w(40).h(20).child("Second").accessible({}));
  return into_element(div().flex_col().child(std::move(row)).child(std::move(buttons)));
}

TEST(AccessibleTree, NamesNestingPartsAndInterfacesThatEndWithTheirElement) {
  auto shown = std::make_shared<Shown>();
  testing::TestWindow t = testing::open_test_window({300, 200}, 1, [shown](Window&, Context<testing::FunctionView>&) {
    return tree(shown);
  });
  Window& w = t.window();
  ASSERT_TRUE(w.draw());
  const std::vector<AccessibleNode>& nodes = w.accessible_nodes();
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[0].info.name, "Sound");
  EXPECT_EQ(nodes[0].info.role, AccessibleRole::Switch);
  EXPECT_EQ(nodes[0].info.checked, false);
  EXPECT_EQ(nodes[1].info.name, "First");  // its own name, not the texts inside
  EXPECT_EQ(nodes[2].info.name, "inside");
  EXPECT_EQ(nodes[2].parent, 1);
  EXPECT_EQ(nodes[3].info.name, "Second");

  QAccessibleInterface* root = accessible_root(w);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->childCount(), 3);
  QAccessibleInterface* sound = find_accessible(root, QAccessible::CheckBox, "Sound");
  ASSERT_NE(sound, nullptr);
  EXPECT_EQ(sound->text(QAccessible::Description), "a row");
  QAccessibleInterface* first = find_accessible(root, QAccessible::Button, "First");
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->childCount(), 1);
  EXPECT_EQ(first->child(0)->text(QAccessible::Name), "inside");
  EXPECT_EQ(first->child(0)->parent(), first);
  EXPECT_EQ(root->childAt(first->rect().center().x(), first->rect().center().y()), first->child(0));

  // The action presses Space on the control.
  first->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(shown->pressed, 1);

  AccessibleEvents events;
  ASSERT_TRUE(w.draw());
  QAccessibleInterface* second = find_accessible(root, QAccessible::Button, "Second");
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->isValid());
  shown->second = false;
  shown->on = true;
  w.invalidate();
  ASSERT_TRUE(w.draw());
  EXPECT_EQ(root->childCount(), 2);
  EXPECT_EQ(find_accessible(root, QAccessible::Button, "Second"), nullptr);
  EXPECT_EQ(events.of(QAccessible::ObjectDestroyed).size(), 1u);
  ASSERT_EQ(events.of(QAccessible::StateChanged).size(), 1u);
  EXPECT_EQ(events.of(QAccessible::StateChanged)[0].name, "Sound");
  EXPECT_TRUE(sound->state().checked);

  // One focus event per change of focus, none for a frame that keeps it.
  events.clear();
  w.dispatch_key_down({.keystroke = {"tab", {}}});
  ASSERT_TRUE(w.draw());
  w.invalidate();
  ASSERT_TRUE(w.draw());
  ASSERT_EQ(events.of(QAccessible::Focus).size(), 1u);
  EXPECT_EQ(events.of(QAccessible::Focus)[0].name, "Sound");
  EXPECT_EQ(root->focusChild(), sound);
  t.close();
  testing::app().run_until_idle();
}

// A control marked disabled is inert (no click, no key, no pointing hand, no Tab
// stop, no focus by a press) and says so: Qt's state "disabled", not focusable, no actions.
TEST(AccessibleTree, ADisabledControlNeitherActsNorTakesTheFocusAndSaysSo) {
  auto acted = std::make_shared<int>(0);
  auto disabled = std::make_shared<bool>(true);
  testing::TestWindow t = testing::open_test_window({300, 100}, 1, [=](Window&, Context<testing::FunctionView>&) {
    const auto control = [&](const char* id, bool off) {
      return div()
          .id(id)
          .focusable()
          .w(60)
          .h(40)
          .cursor_pointer()
          .hover([](StyleBuilder& s) { s.bg(rgb(0xFF0000)); })
          .accessible({.name = id, .disabled = off})
          .on_click([acted](const ClickEvent&, Window&, App&) { ++*acted; })
          .on_key_down([acted](const KeyDownEvent& e, Window&, App&) {
            if (e.keystroke.key == "space") ++*acted;
          });
    };
    return into_element(div().flex().child(control("before", false)).child(control("dimmed", *disabled)).child(control("after", false)));
  });
  Window& w = t.window();
  ASSERT_TRUE(w.draw());
  const Point dimmed{90, 20};

  w.dispatch_mouse_move({.position = dimmed});
  ASSERT_TRUE(w.draw());
  EXPECT_NE(w.cursor_style(), CursorStyle::PointingHand) << "no pointing hand over it";
  w.dispatch_mouse_down(MouseDownEvent{MouseButton::Left, dimmed, {}, 1});
  w.dispatch_mouse_up(MouseUpEvent{MouseButton::Left, dimmed, {}, 1});
  ASSERT_TRUE(w.draw());
  EXPECT_EQ(*acted, 0) << "a click does nothing";
  EXPECT_FALSE(w.focused()) << "a press does not focus it";

  // Tab goes from "before" straight to "after"; Space there acts on "after" only.
  QAccessibleInterface* root = accessible_root(w);
  const auto focused_name = [&] {
    QAccessibleInterface* f = root->focusChild();
    return f ? f->text(QAccessible::Name).toStdString() : std::string();
  };
  w.dispatch_key_down({.keystroke = {"tab", {}}});
  ASSERT_TRUE(w.draw());
  EXPECT_EQ(focused_name(), "before");
  w.dispatch_key_down({.keystroke = {"tab", {}}});
  ASSERT_TRUE(w.draw());
  EXPECT_EQ(focused_name(), "after");

  QAccessibleInterface* node = find_accessible(root, QAccessible::Button, "dimmed");
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(node->state().disabled);
  EXPECT_FALSE(node->state().focusable);
  EXPECT_TRUE(node->actionInterface()->actionNames().isEmpty());
  node->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(*acted, 0) << "no action reaches it either";

  // Enabled again, it acts as any control.
  *disabled = false;
  w.invalidate();
  ASSERT_TRUE(w.draw());
  w.dispatch_mouse_down(MouseDownEvent{MouseButton::Left, dimmed, {}, 1});
  w.dispatch_mouse_up(MouseUpEvent{MouseButton::Left, dimmed, {}, 1});
  EXPECT_EQ(*acted, 1);
  EXPECT_FALSE(node->state().disabled);
  t.close();
  testing::app().run_until_idle();
}

}  // namespace
}  // namespace ui
