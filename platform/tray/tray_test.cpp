// The tray icon and menu on a real X server (Xvfb, openbox) with and without a tray host
// (trayer); clicks come from xdotool. Skips when the session cannot start.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <gtest/gtest.h>

#include "base/env.h"
#include "platform/tray/tray.h"
#include "platform/win32/testing/x_session.h"

namespace tray {
namespace {

using namespace std::chrono_literals;

constexpr int kScreenWidth = 1280;

class TrayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto session = win32::testing::XSession::start({.width = kScreenWidth});
    if (!session) {
      skip_ = session.error().text();
      return;
    }
    session_ = std::move(*session).release();
    platform_ = new base::ScopedEnvVar("QT_QPA_PLATFORM", "xcb");
    static int argc = 1;
    static char name[] = "tovra-tray-test";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app_;
    delete platform_;
    delete session_;
  }
  void SetUp() override {
    if (!app_) GTEST_SKIP() << "no X session: " << skip_;
    drain();
  }
  void TearDown() override {
    if (session_) session_->stop_tray_host();
  }

  static void drain() {
    while (try_menu_event()) {
    }
    while (try_icon_event()) {
    }
  }

  static bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  static IconImage icon() {
    IconImage image{32, 32, std::vector<uint8_t>(32 * 32 * 4, 0)};
    for (size_t i = 0; i < image.rgba.size(); i += 4) {
      image.rgba[i] = 230;
      image.rgba[i + 3] = 255;
    }
    return image;
  }

  // The icon's centre: trayer at the top right hands it the last 22 x 22 cell.
  static void click(const std::vector<std::string>& what) {
    std::vector<std::string> args = {"xdotool", "mousemove", std::to_string(kScreenWidth - 12), "12"};
    args.insert(args.end(), what.begin(), what.end());
    session_->run(args);
  }

  // The host shows the icon a moment before it takes clicks: middle clicks until one arrives.
  static bool wait_until_clickable() {
    for (int i = 0; i < 40; ++i) {
      click({"click", "2"});
      if (next_icon_event(IconEvent::Kind::Click, 500ms)) {
        pump_until([] { return false; }, 300ms);
        drain();
        return true;
      }
    }
    return false;
  }

  static std::optional<IconEvent> next_icon_event(IconEvent::Kind kind, std::chrono::milliseconds timeout = 10s) {
    std::optional<IconEvent> found;
    pump_until([&] {
      while (auto e = try_icon_event()) {
        if (e->kind == kind) {
          found = e;
          return true;
        }
      }
      return false;
    }, timeout);
    return found;
  }

  static inline win32::testing::XSession* session_ = nullptr;
  static inline base::ScopedEnvVar* platform_ = nullptr;
  static inline QApplication* app_ = nullptr;
  static inline std::string skip_;
};

TEST_F(TrayTest, NoTrayHostIsNoFailureAndTheIconDocksOnceOneStarts) {
  auto menu = Menu::create();
  ASSERT_TRUE(menu);
  for (const char* text : {"Show Tovra", "Hide Tovra", "Pause camera", "Settings", "Quit Tovra"}) {
    ASSERT_TRUE((*menu)->append(text));
  }
  auto tray = TrayIcon::create({.tooltip = "tovra · your camera buddy", .menu = *menu, .icon = icon(),
                                .menu_on_left_click = true});
  ASSERT_TRUE(tray) << tray.error().text();
  pump_until([] { return false; }, 200ms);
  EXPECT_FALSE((*tray)->shown_by_host());

  ASSERT_TRUE(session_->start_tray_host());
  EXPECT_TRUE(pump_until([&] { return (*tray)->shown_by_host(); }));
}

// The icon fills the cell of a panel of any height: drawn at the size the host asks for, not
// at the nearest of a few fixed ones.
TEST_F(TrayTest, TheIconIsDrawnAtTheSizeTheHostAsks) {
  for (int panel : {16, 32, 48}) {
    SCOPED_TRACE(panel);
    auto asked = std::make_shared<std::vector<int>>();  // drawn on this thread only
    auto tray = TrayIcon::create({.tooltip = "tovra", .menu = nullptr, .icon = icon(), .draw = [asked](int side) {
                                    asked->push_back(side);
                                    return IconImage{side, side, std::vector<uint8_t>(static_cast<size_t>(side) * side * 4, 255)};
                                  }});
    ASSERT_TRUE(tray) << tray.error().text();
    ASSERT_TRUE(session_->start_tray_host(panel));
    EXPECT_TRUE(pump_until([&] { return (*tray)->shown_by_host() && !asked->empty(); }));
    pump_until([] { return false; }, 300ms);
    ASSERT_FALSE(asked->empty());
    // The cell is the panel less the host's border.
    EXPECT_LE(asked->back(), panel);
    EXPECT_GE(asked->back(), panel - 6) << ::testing::PrintToString(*asked);
    tray->reset();
    session_->stop_tray_host();
  }
}

TEST_F(TrayTest, MenuItemsReportTheirIdsAndKeepTheirIdsWhenRenamed) {
  ASSERT_TRUE(session_->start_tray_host());
  auto menu = Menu::create();
  ASSERT_TRUE(menu);
  auto show = (*menu)->append("Show Tovra");
  auto pause = (*menu)->append("pause & camera");
  ASSERT_TRUE(show && pause);
  EXPECT_NE((*show)->id(), (*pause)->id());
  auto tray = TrayIcon::create({.tooltip = "tovra", .menu = *menu, .icon = icon(), .menu_on_left_click = true});
  ASSERT_TRUE(tray);
  ASSERT_TRUE(pump_until([&] { return (*tray)->shown_by_host(); }));

  ASSERT_TRUE(wait_until_clickable());
  const std::string id = (*pause)->id();
  (*pause)->set_text("Resume camera");
  EXPECT_EQ((*pause)->text(), "Resume camera");
  EXPECT_EQ((*pause)->id(), id);

  // The left button opens the menu too; the second item is two steps down.
  click({"click", "1"});
  EXPECT_EQ(next_icon_event(IconEvent::Kind::Click), (IconEvent{IconEvent::Kind::Click, MouseButton::Left}));
  pump_until([] { return false; }, 300ms);
  session_->run({"xdotool", "key", "Down", "Down", "Return"});
  std::optional<MenuEvent> event;
  pump_until([&] { return (event = try_menu_event()).has_value(); });
  ASSERT_TRUE(event);
  EXPECT_EQ(event->id, id);
}

TEST_F(TrayTest, DoubleClicksReportTheirButton) {
  ASSERT_TRUE(session_->start_tray_host());
  // Without a menu, so the right button's first click opens nothing that takes the second.
  auto tray = TrayIcon::create({.tooltip = "tovra", .menu = nullptr, .icon = icon(), .menu_on_left_click = false});
  ASSERT_TRUE(tray);
  ASSERT_TRUE(pump_until([&] { return (*tray)->shown_by_host(); }));
  ASSERT_TRUE(wait_until_clickable());

  for (const auto& [button, expected] : {std::pair{"3", MouseButton::Right}, std::pair{"1", MouseButton::Left},
                                         std::pair{"2", MouseButton::Middle}}) {
    drain();
    click({"click", "--repeat", "2", "--delay", "80", button});
    EXPECT_EQ(next_icon_event(IconEvent::Kind::DoubleClick), (IconEvent{IconEvent::Kind::DoubleClick, expected}))
        << "button " << button;
    // Only one double click is reported for it.
    pump_until([] { return false; }, 200ms);
    while (auto e = try_icon_event()) EXPECT_NE(e->kind, IconEvent::Kind::DoubleClick) << "button " << button;
  }
}

}  // namespace
}  // namespace tray
