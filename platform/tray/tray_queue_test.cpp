// The two queues alone: no application or display needed.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/tray/tray.h"

namespace tray {
namespace {

// The queues are process-wide, so both are emptied first in case an earlier test left events. Five
// menu events come back in the order they were posted, and the icon event posted between them
// stays in its own queue.
TEST(TrayQueues, DrainInOrderWithoutWaitingAndKeepTheKindsApart) {
  while (try_menu_event()) {
  }
  while (try_icon_event()) {
  }
  EXPECT_EQ(try_menu_event(), std::nullopt);
  for (const char* id : {"a", "b", "c", "d", "e"}) post_menu_event({id});
  post_icon_event({IconEvent::Kind::DoubleClick, MouseButton::Right});
  std::vector<std::string> ids;
  while (auto e = try_menu_event()) ids.push_back(e->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(try_icon_event(), (IconEvent{IconEvent::Kind::DoubleClick, MouseButton::Right}));
  EXPECT_EQ(try_icon_event(), std::nullopt);
}

// The feeder is joined before draining, so all 100 events are queued by then; they come out as "0"
// to "99" in order, leaving n at 100.
TEST(TrayQueues, AnotherThreadMayFeedThem) {
  std::thread feeder([] {
    for (int i = 0; i < 100; ++i) post_menu_event({std::to_string(i)});
  });
  feeder.join();
  int n = 0;
  while (auto e = try_menu_event()) EXPECT_EQ(e->id, std::to_string(n++));
  EXPECT_EQ(n, 100);
}

// This test process never creates a QApplication, so both creations fail, even with empty icon
// options.
TEST(TrayWithoutWidgets, MenuAndIconNeedAWidgetsApplication) {
  EXPECT_FALSE(Menu::create());
  EXPECT_FALSE(TrayIcon::create({}));
}

}  // namespace
}  // namespace tray
