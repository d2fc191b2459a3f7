// The desktop program's camera as other applications of the session read it: the program
// (offscreen) and the test phone in a network namespace, a PipeWire server of the test's own,
// and GStreamer consumers linked to the camera's node by hand. One consumer reads all along,
// from before the phone connects, through a pause and a phone with another picture size, until
// the program quits.
//
// Skips without root (network namespaces), PipeWire, its tools or GStreamer's reader.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "app/src/main/testing/x_client.h"
#include "base/env.h"
#include "base/testing/child_process.h"
#include "base/testing/netns.h"
#include "base/testing/temp_folder.h"
#include "platform/camera-service/camera_service.h"
#include "platform/camera-service/testing/private_pipewire.h"
#include "platform/d3d11/test_support.h"
#include "platform/mf/camera_registry.h"
#include "vcam/src/source/activate/camera_activate.h"

namespace shell {
namespace {

using namespace std::chrono_literals;
using base::testing::ChildProcess;
using camera_service::kNodeName;
using camera_service::testing::Caps;

constexpr uint32_t kCleared = d3d11::testing::bgra(10, 13, 15);  // the source's clear colour
constexpr Caps kCaps{1280, 720, 30};

class CameraE2e : public base::testing::NetnsTest {
 protected:
  CameraE2e() : NetnsTest(NETNS_SCRIPT, "tovra-camera") {}

  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped()) return;
    for (const char* program : {"pipewire", "pw-cli", "pw-link", "gst-launch-1.0"}) {
      if (!camera_service::testing::have_program(program)) GTEST_SKIP() << program << " is not installed";
    }
    const auto registry = mf::camera_registry::registry_folder();
    ASSERT_TRUE(registry);
    ASSERT_TRUE(mf::camera_registry::write_class_registration(*registry, vcam::kCameraSourceClsid, PLUGIN_PATH));
    ASSERT_TRUE(server_.start());
  }

  std::vector<std::string> in_desktop(const std::vector<std::string>& command) const {
    std::vector<std::string> out{"nsenter", "--net=/var/run/netns/" + desktop_ns()};
    out.insert(out.end(), command.begin(), command.end());
    return out;
  }

  std::unique_ptr<ChildProcess> phone(const std::vector<std::string>& args) {
    std::vector<std::string> command{PHONE_SIM_PATH, "--pairing-file", pairing_.string()};
    command.insert(command.end(), args.begin(), args.end());
    return ChildProcess::spawn(in_desktop(command));
  }

  // One frame, read by a consumer of its own: the pixels.
  std::vector<uint32_t> read_frame(const std::string& name) {
    const auto file = data_.path() / (name + ".raw");
    auto consumer = camera_service::testing::start_consumer(name, kCaps, 1, file);
    EXPECT_TRUE(consumer);
    if (!consumer) return {};
    EXPECT_TRUE(server_.link(kNodeName, name, 10s));
    EXPECT_EQ(consumer->finish(20s), 0) << consumer->output();
    std::ifstream in(file, std::ios::binary);
    std::vector<uint32_t> pixels(size_t{kCaps.width} * kCaps.height);
    in.read(reinterpret_cast<char*>(pixels.data()), static_cast<std::streamsize>(pixels.size() * 4));
    EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(pixels.size() * 4));
    return pixels;
  }

  // The watcher's rate over `window`, its backlog read first.
  double rate(ChildProcess& watcher, std::chrono::milliseconds window) {
    const size_t first = camera_service::testing::buffers_seen(watcher, 200ms);
    const auto start = std::chrono::steady_clock::now();
    const size_t last = camera_service::testing::buffers_seen(watcher, window);
    return static_cast<double>(last - first) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  base::testing::TempFolder data_{"tovra-camera-e2e"};
  base::ScopedEnvVar local_{"LOCALAPPDATA", (data_.path() / "local").string()};
  d3d11::testing::ScopedSharedNamespace namespace_;
  camera_service::testing::PrivatePipeWire server_{data_.path() / "runtime"};
  std::filesystem::path pairing_ = data_.path() / "pairing";
};

TEST_F(CameraE2e, AConsumerReadsThroughConnectPauseSizeChangeAndQuit) {
  auto desktop = ChildProcess::spawn(in_desktop({"env", "-u", "DISPLAY", "QT_QPA_PLATFORM=offscreen", "TOVRA_TRACE=1",
                                                 TOVRA_PATH, "--bind-ip", "127.0.0.1", "--pairing-file",
                                                 pairing_.string()}));
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(server_.wait_for_nodes(kNodeName, 1, 30s)) << desktop->output();

  // Before a phone: the source's clear colour, at the format's rate.
  auto watcher = camera_service::testing::start_consumer("watcher", kCaps);
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(server_.link(kNodeName, "watcher", 10s));
  ASSERT_TRUE(watcher->wait_for_line_starting("/GstPipeline:pipeline0/GstIdentity", 10s)) << watcher->output();
  const std::vector<uint32_t> before = read_frame("before");
  ASSERT_FALSE(before.empty());
  EXPECT_LE(d3d11::testing::channel_distance(before[360 * 1280 + 640], kCleared), 1u);

  // A phone at 1280 x 720 that pauses for 1.5 s after 30 frames: its picture, and during the
  // pause still a picture at the format's rate.
  auto first = phone({"--seconds", "5", "--pause-at", "30", "--pause-for", "1500"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(desktop->wait_for_line_starting("phone connected", 30s)) << desktop->output() << first->output();
  EXPECT_TRUE(testing::eventually([&] { return testing::saturated_colours(read_frame("live")) >= 3; }, 10s))
      << "no phone picture through the camera";
  EXPECT_NEAR(rate(*watcher, 1500ms), kCaps.fps, kCaps.fps * 0.1) << "through the pause";
  first->finish(20s);

  // Another phone at 1920 x 1080: the same consumer goes on.
  auto second = phone({"--width", "1920", "--height", "1080", "--seconds", "20"});
  ASSERT_TRUE(second);
  EXPECT_TRUE(testing::eventually([&] { return testing::saturated_colours(read_frame("large")) >= 3; }, 15s))
      << desktop->output() << second->output();
  EXPECT_NEAR(rate(*watcher, 1500ms), kCaps.fps, kCaps.fps * 0.1) << "after the size change";

  // The program quits with a consumer reading: no crash, the node goes.
  EXPECT_EQ(desktop->stop(SIGTERM, 30s), 0) << desktop->output();
  EXPECT_TRUE(server_.wait_for_nodes(kNodeName, 0, 2s));
  EXPECT_EQ(desktop->output().find("camera service:"), std::string::npos) << desktop->output();
}

}  // namespace
}  // namespace shell
