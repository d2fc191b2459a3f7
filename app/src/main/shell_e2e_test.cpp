// The desktop program on a real X server (Xvfb with a window manager) in a network namespace
// of its own, with a fresh LOCALAPPDATA, a test phone streaming to it over loopback, and
// second instances handing off to it. The test reads the screen and the window through Xlib.
//
// Skips without root (network namespaces), Xvfb or openbox. Every process is ended on every
// path: ChildProcess kills and reaps what still runs when it is dropped.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/child_process.h"
#include "base/testing/netns.h"
#include "base/testing/shared_namespace.h"
#include "base/testing/temp_folder.h"
#include "app/src/main/testing/x_client.h"
#include "platform/win32/testing/x_session.h"

namespace shell {
namespace {

using namespace std::chrono_literals;
using base::testing::ChildProcess;
using Clock = std::chrono::steady_clock;
using testing::Rect;
using testing::Window;
using testing::XClient;

using testing::eventually;
using testing::saturated_colours;

class ShellE2e : public base::testing::NetnsTest {
 protected:
  ShellE2e() : NetnsTest(NETNS_SCRIPT, "tovra-shell") {}

  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped()) return;
    xvfb_ = ChildProcess::spawn(
        in_desktop({"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "1280x720x24", "-nolisten", "tcp"}));
    if (!xvfb_) GTEST_SKIP() << "Xvfb cannot start";
    // Its warnings (other servers hold the first displays) share the pipe.
    auto number = xvfb_->wait_for_number(30s);
    if (!number || number->empty()) GTEST_SKIP() << "Xvfb named no display: " << xvfb_->output();
    display_ = ":" + *number;
    wm_ = ChildProcess::spawn(in_desktop({"env", "DISPLAY=" + display_, "openbox", "--sm-disable"}));
    if (!wm_) GTEST_SKIP() << "openbox cannot start";
    base::Result<void> managing = base::fail("cannot enter " + desktop_ns());
    base::testing::run_in_namespace(desktop_ns(),
                                    [&] { managing = win32::testing::wait_for_window_manager(display_, 30s); });
    ASSERT_TRUE(managing) << managing.error().text() << ": " << wm_->output();
    x_.emplace(display_, desktop_ns());
    ASSERT_TRUE(*x_) << "cannot open " << display_;
  }

  // `command` in the desktop namespace through nsenter, which runs it in its own process:
  // `ip netns exec` would stay in between, and ending it would leave the command running.
  std::vector<std::string> in_desktop(const std::vector<std::string>& command) const {
    std::vector<std::string> out{"nsenter", "--net=/var/run/netns/" + desktop_ns()};
    out.insert(out.end(), command.begin(), command.end());
    return out;
  }

  // The program in the desktop namespace on the test's display with `data` as LOCALAPPDATA.
  std::vector<std::string> tovra(const std::filesystem::path& data, std::vector<std::string> args) {
    // The frame texture's name is kept apart from other programs on the machine.
    std::vector<std::string> command{"env",
                                      "DISPLAY=" + display_,
                                      "QT_QPA_PLATFORM=xcb",
                                      "LOCALAPPDATA=" + data.string(),
                                      "TOVRA_SHARED_NAMESPACE=" + space_,
                                      "TOVRA_TRACE=1",
                                      TOVRA_PATH};
    command.insert(command.end(), args.begin(), args.end());
    return in_desktop(command);
  }

  // A second instance: it must end with 0 at once and leave its own data folder untouched.
  void hand_off(std::vector<std::string> args) {
    base::testing::TempFolder data("tovra-second");
    const base::testing::Outcome outcome = base::testing::run(tovra(data.path(), std::move(args)), 30s);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_TRUE(std::filesystem::is_empty(data.path())) << "the second instance touched its preferences";
  }

  std::optional<Rect> stable_rect(Window w) { return testing::stable_rect(*x_, w); }

  // The programs' frame textures, apart from those of other tests and programs.
  const std::string space_ = base::testing::nested_shared_namespace(prefix_);
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> wm_;
  std::string display_;
  std::optional<XClient> x_;
  base::testing::TempFolder data_{"tovra-shell-e2e"};
};

constexpr Rect kPill{(1280 - 72) / 2, 8, 72, 32};

// Whether the child has ended, without reaping it (its handle still collects the exit code).
bool has_ended(const ChildProcess& child) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

TEST_F(ShellE2e, ShowsTheLivePictureAndFollowsHandOffs) {
  const auto pairing = data_.path() / "pairing";
  auto desktop = ChildProcess::spawn(
      tovra(data_.path() / "local", {"--bind-ip", "127.0.0.1", "--pairing-file", pairing.string(), "--minimized"}));
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pairing); }, 60s)) << desktop->output();

  std::optional<Window> w;
  ASSERT_TRUE(eventually([&] { return (w = x_->find("Tovra")).has_value(); }, 30s)) << desktop->output();
  EXPECT_EQ(stable_rect(*w), kPill) << "the resting pill at the top centre";

  auto phone = ChildProcess::spawn(
      in_desktop({PHONE_SIM_PATH, "--pairing-file", pairing.string(), "--seconds", "120"}));
  ASSERT_TRUE(phone);
  ASSERT_TRUE(desktop->wait_for_line_starting("phone connected", 60s)) << desktop->output() << phone->output();

  // A second instance with --expanded reveals the island: with the overlay preference on, the
  // slim live card, and the picture in the overlay window.
  hand_off({"--expanded"});
  EXPECT_TRUE(eventually([&] { return stable_rect(*w) == (Rect{(1280 - 424) / 2, 8, 424, 132}); }, 30s))
      << *x_->rect(*w) << "\n" << desktop->output();
  std::optional<Window> overlay;
  std::optional<Rect> shown;
  ASSERT_TRUE(eventually(
      [&] {
        if (!overlay) overlay = x_->find("Tovra camera overlay");
        shown = overlay ? x_->rect(*overlay) : std::nullopt;
        return shown && saturated_colours(x_->capture(*shown)) >= 3;
      },
      60s))
      << "no test picture in the overlay window " << shown.value_or(Rect{}) << "\n"
      << desktop->output();

  // Without switches it puts the island to rest.
  hand_off({});
  EXPECT_TRUE(eventually([&] { return stable_rect(*w) == kPill; }, 20s)) << *x_->rect(*w);

  // Minimised, a reveal restores and expands the island, and the next passes keep it.
  x_->iconify(*w);
  ASSERT_TRUE(eventually([&] { return !x_->viewable(*w); }, 20s));
  hand_off({"--expanded"});
  ASSERT_TRUE(eventually([&] { return x_->viewable(*w); }, 20s));
  std::this_thread::sleep_for(500ms);
  auto revealed = stable_rect(*w);
  ASSERT_TRUE(revealed);
  EXPECT_GT(revealed->height, 100) << *revealed;

  // A close request ends the program through its normal exit, the worker stopped.
  x_->request_close(*w);
  EXPECT_EQ(desktop->finish(60s), 0) << desktop->output();
}

// "Quit Tovra" from the tray's menu, with a tray host on the display: the menu opens on a
// left click on the icon, its last item is the quit item.
TEST_F(ShellE2e, QuitFromTheTrayMenuEndsWithZero) {
  auto tray_host = ChildProcess::spawn(in_desktop({"env", "DISPLAY=" + display_, "trayer", "--edge", "top", "--align",
                                                   "right", "--widthtype", "request", "--height", "24",
                                                   "--SetDockType", "true", "--SetPartialStrut", "true",
                                                   "--transparent", "false"}));
  if (!tray_host) GTEST_SKIP() << "trayer cannot start";
  auto desktop = ChildProcess::spawn(tovra(data_.path(), {"--bind-ip", "127.0.0.1", "--minimized"}));
  ASSERT_TRUE(desktop);
  // The docked icon: the program's small window in the tray host's panel.
  auto small_window = [&](int most) -> std::optional<Rect> {
    for (Window w : x_->find_all("Tovra")) {
      auto r = x_->rect(w);
      if (r && r->width <= most && r->height <= most) return r;
    }
    return std::nullopt;
  };
  std::optional<Rect> icon;
  ASSERT_TRUE(eventually([&] { return (icon = small_window(32)).has_value(); }, 60s))
      << "the icon never docked\n" << desktop->output();
  auto xdotool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "DISPLAY=" + display_, "xdotool"});
    return base::testing::run(in_desktop(args), 30s).status;
  };
  ASSERT_EQ(xdotool({"mousemove", std::to_string(icon->x + icon->width / 2), std::to_string(icon->y + icon->height / 2),
                     "click", "1"}),
            0);
  // The menu: a window of the program taller than the pill, below the panel.
  ASSERT_TRUE(eventually(
      [&] {
        for (Window w : x_->find_all("Tovra")) {
          auto r = x_->rect(w);
          if (r && r->height >= 80 && r->width < 400) return true;
        }
        return false;
      },
      30s))
      << "no menu";
  ASSERT_EQ(xdotool({"key", "Up"}), 0);
  ASSERT_EQ(xdotool({"key", "Return"}), 0);
  EXPECT_EQ(desktop->finish(60s), 0) << desktop->output();
}

// SIGTERM, SIGINT and SIGHUP end the program the way its close button does: exit code 0, and
// the worker's end has removed the frame texture's shared memory; under nohup SIGHUP does not.
TEST_F(ShellE2e, TerminationSignalsTakeTheOrderlyClose) {
  const std::string shm_prefix = "tovra." + std::to_string(getuid()) + "." + space_ + ".";
  auto frame_texture = [&] {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
      if (entry.path().filename().string().starts_with(shm_prefix)) found.push_back(entry.path());
    }
    return found;
  };
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    auto desktop = ChildProcess::spawn(tovra(data_.path(), {"--bind-ip", "127.0.0.1", "--test-pattern"}));
    ASSERT_TRUE(desktop);
    ASSERT_TRUE(eventually([&] { return !frame_texture().empty(); }, 60s)) << desktop->output();
    EXPECT_EQ(desktop->stop(signal, 60s), 0) << desktop->output();
    EXPECT_TRUE(frame_texture().empty()) << frame_texture().front();
    // What a failed close left is not the next round's.
    for (const auto& left : frame_texture()) std::filesystem::remove(left);
  }

  // Under nohup SIGHUP is ignored, and stays so: the program runs on; SIGTERM still ends it.
  std::vector<std::string> command = tovra(data_.path(), {"--bind-ip", "127.0.0.1", "--test-pattern"});
  command.insert(command.begin() + 2, "nohup");
  auto desktop = ChildProcess::spawn(command);
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(eventually([&] { return !frame_texture().empty(); }, 60s)) << desktop->output();
  ASSERT_EQ(::kill(desktop->pid(), SIGHUP), 0);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(has_ended(*desktop)) << desktop->output();
  EXPECT_EQ(desktop->stop(SIGTERM, 60s), 0) << desktop->output();
}

// Two plain starts close together, 0 to 50 ms apart: exactly one runs and the other hands off
// to it and ends with 0, whichever of them takes the lead.
TEST_F(ShellE2e, TwoStartsTogetherRunOnceAndHandOff) {
  for (const auto gap : {0ms, 0ms, 5ms, 10ms, 25ms, 50ms}) {
    SCOPED_TRACE("gap " + std::to_string(gap.count()) + " ms");
    std::array<std::unique_ptr<ChildProcess>, 2> starts;
    starts[0] = ChildProcess::spawn(tovra(data_.path(), {"--minimized"}));
    std::this_thread::sleep_for(gap);
    starts[1] = ChildProcess::spawn(tovra(data_.path(), {"--minimized"}));
    ASSERT_TRUE(starts[0] && starts[1]);

    std::optional<size_t> handed_off;
    ASSERT_TRUE(eventually(
        [&] {
          for (size_t i = 0; i < 2 && !handed_off; ++i) {
            if (has_ended(*starts[i])) handed_off = i;
          }
          return handed_off.has_value();
        },
        60s))
        << "neither ended\n" << starts[0]->output() << starts[1]->output();
    ChildProcess& second = *starts[*handed_off];
    ChildProcess& runner = *starts[1 - *handed_off];
    EXPECT_EQ(second.finish(10s), 0) << second.output();
    std::optional<Window> w;
    ASSERT_TRUE(eventually([&] { return (w = x_->find("Tovra")).has_value(); }, 30s)) << runner.output();
    EXPECT_FALSE(has_ended(runner)) << runner.output();
    x_->request_close(*w);
    EXPECT_EQ(runner.finish(60s), 0) << runner.output();
    EXPECT_TRUE(eventually([&] { return !x_->find("Tovra"); }, 30s));
  }
}

TEST_F(ShellE2e, ExitAfterEndsWithZero) {
  auto desktop = ChildProcess::spawn(tovra(data_.path(), {"--bind-ip", "127.0.0.1", "--exit-after", "2"}));
  ASSERT_TRUE(desktop);
  const auto started = Clock::now();
  EXPECT_EQ(desktop->finish(60s), 0) << desktop->output();
  EXPECT_GE(Clock::now() - started, 2s);
}

}  // namespace
}  // namespace shell
