// The island and the settings panel over a real accessibility bus, as a screen reader reads
// them: a private X display, session bus and AT-SPI bus, the harness program showing both
// windows, and the tree read with the AT-SPI library from Python. The island's buttons and the
// panel's switches are found by name, a switch's state changes when the keyboard toggles it,
// the focused object follows Tab, and the mirror button reads as on or off. Everything started here ends with the test.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_folder.h"
#include "platform/win32/testing/x_session.h"

namespace view {
namespace {

using base::testing::ChildProcess;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Node {
  std::string role;
  std::string name;
  std::string window;
  std::vector<std::string> states;
  std::vector<std::string> actions;
  bool has(const std::string& state) const {
    for (const std::string& s : states) {
      if (s == state) return true;
    }
    return false;
  }
};

class AtspiSession : public ::testing::Test {
 protected:
  void SetUp() override {
    auto session = win32::testing::XSession::start({});
    if (!session) GTEST_SKIP() << session.error().chain();
    x_ = std::move(*session);
    bus_ = ChildProcess::spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(bus_) << "dbus-daemon cannot start";
    std::optional<std::string> address = bus_->wait_for_line_starting("unix:", seconds(10));
    ASSERT_TRUE(address) << bus_->output();
    bus_var_.emplace("DBUS_SESSION_BUS_ADDRESS", *address);
    // The accessibility bus, started here rather than by activation so that the test owns it.
    atspi_ = ChildProcess::spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
    ASSERT_TRUE(atspi_) << "at-spi-bus-launcher cannot start";
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = base::testing::run({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                               "org.a11y.Bus.GetAddress"},
                              seconds(5))
               .status == 0;
      if (!up) std::this_thread::sleep_for(milliseconds(100));
    }
    ASSERT_TRUE(up) << "the accessibility bus did not come up: " << atspi_->output();

    home_var_.emplace("LOCALAPPDATA", home_.path().string());
    platform_var_.emplace("QT_QPA_PLATFORM", "xcb");
    always_on_var_.emplace("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    harness_ = ChildProcess::spawn({TOVRA_ATSPI_HARNESS});
    ASSERT_TRUE(harness_);
    std::optional<std::string> ready = harness_->wait_for_line_starting("ready ", seconds(20));
    ASSERT_TRUE(ready) << harness_->output();
    std::istringstream words(ready->substr(6));
    std::string island_window;
    words >> island_window >> panel_window_;
  }

  void TearDown() override {
    // The program first, then the buses it talks to, then the display.
    harness_.reset();
    atspi_.reset();
    bus_.reset();
    bus_var_.reset();
    x_.reset();
  }

  // The harness's tree as read over the bus now.
  std::vector<Node> read_tree() {
    base::testing::Outcome out = base::testing::run(
        {"/usr/bin/python3", TOVRA_ATSPI_READER, std::to_string(harness_->pid())}, seconds(15));
    EXPECT_EQ(out.status, 0) << out.output;
    std::vector<Node> nodes;
    std::istringstream lines(out.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] != '{') continue;
      const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      nodes.push_back({j.value("role", ""), j.value("name", ""), j.value("window", ""),
                       j.value("states", std::vector<std::string>{}), j.value("actions", std::vector<std::string>{})});
    }
    return nodes;
  }

  static const Node* find(const std::vector<Node>& nodes, const std::string& name, const std::string& role = "") {
    for (const Node& n : nodes) {
      if (n.name == name && (role.empty() || n.role == role)) return &n;
    }
    return nullptr;
  }
  static std::string focused(const std::vector<Node>& nodes) {
    for (const Node& n : nodes) {
      if (n.has("focused") && n.role != "frame" && n.role != "window") return n.name;
    }
    return "";
  }

  // Reads the tree until `done` holds for it (the bridge reports what the next frame drew).
  std::vector<Node> read_until(const std::function<bool(const std::vector<Node>&)>& done) {
    std::vector<Node> nodes;
    for (int i = 0; i < 40; ++i) {
      nodes = read_tree();
      if (done(nodes)) return nodes;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return nodes;
  }

  void key(const std::string& k) {
    base::testing::Outcome out = x_->run({"xdotool", "key", "--clearmodifiers", k});
    ASSERT_EQ(out.status, 0) << out.output;
  }

  base::testing::TempFolder home_{"tovra-atspi"};
  std::unique_ptr<win32::testing::XSession> x_;
  std::unique_ptr<ChildProcess> bus_;
  std::optional<base::ScopedEnvVar> bus_var_;
  std::unique_ptr<ChildProcess> atspi_;
  std::optional<base::ScopedEnvVar> home_var_;
  std::optional<base::ScopedEnvVar> platform_var_;
  std::optional<base::ScopedEnvVar> always_on_var_;
  std::unique_ptr<ChildProcess> harness_;
  std::string panel_window_;
};

TEST_F(AtspiSession, ButtonsAndSwitchesByNameStatesAndFocusFollowTheKeyboard) {
  std::vector<Node> nodes = read_until([](const std::vector<Node>& n) { return find(n, "Animations") && find(n, "Take photo"); });
  for (const char* name : {"Settings", "Quit Tovra", "Take photo", "Record video", "Switch lens"}) {
    const Node* button = find(nodes, name);
    ASSERT_NE(button, nullptr) << name;
    EXPECT_EQ(button->role, "push button") << name;
    EXPECT_FALSE(button->actions.empty()) << name;
  }
  const Node* animations = find(nodes, "Animations", "check box");
  ASSERT_NE(animations, nullptr);
  EXPECT_TRUE(animations->has("checked"));
  EXPECT_TRUE(animations->has("focusable"));
  ASSERT_NE(find(nodes, "Check for updates", "push button"), nullptr);
  const Node* about = find(nodes, "About", "page tab");
  ASSERT_NE(about, nullptr);
  EXPECT_TRUE(about->has("selected"));

  // Tab walks the panel: the sidebar's pages first, and the focused object follows.
  base::testing::Outcome activated = x_->run({"xdotool", "windowactivate", "--sync", panel_window_});
  ASSERT_EQ(activated.status, 0) << activated.output;
  key("Tab");
  nodes = read_until([](const std::vector<Node>& n) { return focused(n) == "Camera"; });
  EXPECT_EQ(focused(nodes), "Camera");
  key("Tab");
  nodes = read_until([](const std::vector<Node>& n) { return focused(n) == "Overlay"; });
  EXPECT_EQ(focused(nodes), "Overlay");
  std::string now = focused(nodes);
  for (int i = 0; i < 12 && now != "Animations"; ++i) {
    key("Tab");
    const std::string before = now;
    nodes = read_until([&](const std::vector<Node>& n) { return focused(n) != before; });
    now = focused(nodes);
  }
  ASSERT_EQ(now, "Animations");

  // Space toggles the focused switch, and the bus says so.
  key("space");
  nodes = read_until([](const std::vector<Node>& n) {
    const Node* a = find(n, "Animations", "check box");
    return a && !a->has("checked");
  });
  animations = find(nodes, "Animations", "check box");
  ASSERT_NE(animations, nullptr);
  EXPECT_FALSE(animations->has("checked"));
  EXPECT_TRUE(animations->has("focused"));

  // The island's mirror button toggles, and a screen reader hears whether it is on.
  const Node* mirror = find(nodes, "Mirror image", "check box");
  ASSERT_NE(mirror, nullptr);
  EXPECT_FALSE(mirror->has("checked"));
  ASSERT_FALSE(mirror->actions.empty());
  base::testing::Outcome pressed = base::testing::run(
      {"/usr/bin/python3", TOVRA_ATSPI_READER, std::to_string(harness_->pid()), "do", "Mirror image", mirror->actions[0]},
      seconds(15));
  ASSERT_EQ(pressed.status, 0) << pressed.output;
  nodes = read_until([](const std::vector<Node>& n) {
    const Node* m = find(n, "Mirror image", "check box");
    return m && m->has("checked");
  });
  mirror = find(nodes, "Mirror image", "check box");
  ASSERT_NE(mirror, nullptr);
  EXPECT_TRUE(mirror->has("checked"));
}

}  // namespace
}  // namespace view
