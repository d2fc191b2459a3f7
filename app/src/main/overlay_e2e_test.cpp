// The overlay window of the desktop program on a real X server (a private Xvfb session with a
// window manager), the program and a test phone in a network namespace of their own: from a
// crafted preferences file the overlay opens where its placement says and shows the phone's
// picture, closes while the phone pauses and opens again when it resumes. On the same desktop,
// the island's window shape at scales above 1.
//
// Skips without root (network namespaces), Xvfb or openbox. ChildProcess kills and reaps what
// still runs when it is dropped.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/main/testing/x_client.h"
#include "base/testing/child_process.h"
#include "base/testing/netns.h"
#include "base/testing/shared_namespace.h"
#include "base/testing/temp_folder.h"
#include "platform/win32/testing/x_session.h"

namespace shell {
namespace {

using namespace std::chrono_literals;
using base::testing::ChildProcess;
using testing::Rect;
using testing::Window;

constexpr char kOverlayTitle[] = "Tovra camera overlay";

using testing::eventually;
using testing::saturated_colours;

class OverlayE2e : public base::testing::NetnsTest {
 protected:
  OverlayE2e() : NetnsTest(NETNS_SCRIPT, "tovra-overlay") {}

  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped()) return;
    auto session = win32::testing::XSession::start({});
    if (!session) GTEST_SKIP() << session.error().text();
    session_ = std::move(*session);
    x_.emplace(session_->display());
    ASSERT_TRUE(*x_) << "cannot open " << session_->display();
  }

  // A program in the desktop namespace on the session's display, its shared frame texture
  // apart from those of tests running beside it.
  std::vector<std::string> in_desktop(std::vector<std::string> command) {
    command.insert(command.begin(), {"env", "DISPLAY=" + session_->display(), "QT_QPA_PLATFORM=xcb",
                                     "TOVRA_SHARED_NAMESPACE=" + space_});
    return in_desktop_namespace(std::move(command));
  }

  // Through nsenter, which runs the command in its own process: `ip netns exec` would stay in
  // between, and ending it would leave the command running.
  std::vector<std::string> in_desktop_namespace(std::vector<std::string> command) const {
    command.insert(command.begin(), {"nsenter", "--net=/var/run/netns/" + desktop_ns()});
    return command;
  }

  std::optional<Rect> stable_rect(Window w) { return testing::stable_rect(*x_, w); }

  const std::string space_ = base::testing::nested_shared_namespace(prefix_);
  std::unique_ptr<win32::testing::XSession> session_;
  std::optional<testing::XClient> x_;
  base::testing::TempFolder data_{"tovra-overlay-e2e"};
};

TEST_F(OverlayE2e, OpensAtItsPlacementShowingThePictureAndFollowsThePhonesPause) {
  const auto local = data_.path() / "local";
  std::filesystem::create_directories(local / "Tovra");
  // The largest 16:9 overlay, centred: 614 x 346 at (333, 187) on the 1280 x 720 work area.
  std::ofstream(local / "Tovra/studio.json")
      << R"({"version": 2, "placement": {"layout": "Bubble", "size": 0.48, "x": 0.5, "y": 0.5, "ratio": 2},)"
      << R"( "overlay": true, "launched_once": true})";
  constexpr Rect kOverlay{333, 187, 614, 346};
  const auto pairing = data_.path() / "pairing";
  auto desktop = ChildProcess::spawn(in_desktop({"LOCALAPPDATA=" + local.string(), "TOVRA_TRACE=1", TOVRA_PATH, "--bind-ip",
                                                 "127.0.0.1", "--pairing-file", pairing.string(), "--minimized"}));
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pairing); }, 60s)) << desktop->output();
  // 20 s of pictures at 30 fps, time enough for the checks below, then a pause of 5 s.
  auto phone = ChildProcess::spawn(in_desktop_namespace({PHONE_SIM_PATH, "--pairing-file", pairing.string(),
                                                               "--seconds", "120", "--fps", "30", "--pause-at",
                                                               "600", "--pause-for", "5000"}));
  ASSERT_TRUE(phone);
  ASSERT_TRUE(desktop->wait_for_line_starting("phone connected", 60s)) << desktop->output() << phone->output();

  std::optional<Window> overlay;
  ASSERT_TRUE(eventually([&] { return (overlay = x_->find(kOverlayTitle)).has_value(); }, 60s))
      << "no overlay window\n" << (desktop->finish(10s), desktop->output());
  EXPECT_EQ(stable_rect(*overlay), kOverlay);
  EXPECT_TRUE(eventually([&] { return saturated_colours(x_->capture(kOverlay)) >= 3; }, 30s))
      << "no test picture in the overlay";

  // Paused: the window goes; resumed: it comes back at the same place.
  ASSERT_TRUE(eventually([&] { return !x_->find(kOverlayTitle); }, 30s)) << "the overlay stayed while paused";
  ASSERT_TRUE(eventually([&] { return (overlay = x_->find(kOverlayTitle)).has_value(); }, 30s))
      << "the overlay did not come back";
  EXPECT_EQ(stable_rect(*overlay), kOverlay);

  // The file keeps the placement it was given.
  std::ifstream in(local / "Tovra/studio.json");
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(in), {}).find("\"ratio\": 2"), std::string::npos);
}

// The same desktop, for the island's own window.
class IslandShapeE2e : public OverlayE2e {};

// The corner steps of the upper half of a shape, as "dx/rows" texts, where either is more than
// one device pixel: a corner cut in device pixels steps by one pixel across or down at each
// step, one scaled up from logical pixels by at least the scale in both.
std::string coarse_steps(std::vector<Rect> bands, int height) {
  std::sort(bands.begin(), bands.end(), [](const Rect& a, const Rect& b) { return a.y < b.y; });
  std::ostringstream out;
  for (size_t i = 0; i + 1 < bands.size() && bands[i + 1].y < height / 2; ++i) {
    const int dx = bands[i].x - bands[i + 1].x;
    if (dx != 0 && std::min(dx, bands[i].height) != 1) out << dx << "/" << bands[i].height << " ";
  }
  return out.str();
}

TEST_F(IslandShapeE2e, TheRestingPillsCornersStepByOneDevicePixel) {
  struct Case {
    const char* scale;
    int width;  // the resting pill, 72 x 32 at the scale
    int height;
  };
  for (const Case& c : {Case{"1.5", 108, 48}, Case{"2", 144, 64}}) {
    SCOPED_TRACE(c.scale);
    const auto local = data_.path() / (std::string("local-") + c.scale);
    const auto pairing = data_.path() / (std::string("pairing-") + c.scale);
    auto desktop = ChildProcess::spawn(in_desktop({std::string("QT_SCALE_FACTOR=") + c.scale,
                                                   "LOCALAPPDATA=" + local.string(), TOVRA_PATH, "--bind-ip",
                                                   "127.0.0.1", "--pairing-file", pairing.string(), "--minimized"}));
    ASSERT_TRUE(desktop);
    std::optional<Window> island;
    ASSERT_TRUE(eventually([&] { return (island = x_->find("Tovra")).has_value(); }, 30s)) << desktop->output();
    std::optional<Rect> pill = stable_rect(*island);
    ASSERT_TRUE(pill && pill->width == c.width && pill->height == c.height) << pill.value_or(Rect{});
    std::vector<Rect> bands;
    ASSERT_TRUE(eventually(
        [&] {
          bands = x_->shape(*island);
          return !bands.empty() && bands.front().x > 0;
        },
        10s))
        << "no rounded shape";
    EXPECT_EQ(coarse_steps(bands, c.height), "");
    x_->request_close(*island);
    EXPECT_EQ(desktop->finish(30s), 0) << desktop->output();
  }
}

}  // namespace
}  // namespace shell
