// The camera host program against the built plug-in, with the registry files a test writes
// in a fresh local application data folder and, where a picture is wanted, the frame
// texture written from this process through the desktop program's own writer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_folder.h"
#include "platform/d3d11/test_support.h"
#include "platform/mf/camera_registry.h"
#include "vcam/src/source/activate/camera_activate.h"
#include "vcam/src/transport/frame_transport.h"
#include "vcam/src/transport/testing/published_pattern.h"

namespace {

using namespace std::chrono_literals;
using d3d11::testing::bgra;
using d3d11::testing::channel_distance;
using vcam::testing::PublishedPattern;

constexpr uint32_t kCleared = bgra(10, 13, 15);  // RGBA (0.04, 0.05, 0.06, 1.0)

struct RawFrames {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bytes;
  size_t count() const { return bytes.size() / (size_t{width} * height * 4); }
  uint32_t at(size_t frame, uint32_t x, uint32_t y) const {
    const size_t offset = (frame * width * height + size_t{y} * width + x) * 4;
    uint32_t pixel = 0;
    std::memcpy(&pixel, bytes.data() + offset, 4);
    return pixel;
  }
};

class CameraHostTest : public ::testing::Test {
 protected:
  CameraHostTest() : local_("LOCALAPPDATA", folder_.path().string()) {
    const auto registry = mf::camera_registry::registry_folder();
    EXPECT_TRUE(registry);
    registry_ = *registry;
  }

  void register_camera(bool with_class = true) {
    if (with_class) {
      ASSERT_TRUE(mf::camera_registry::write_class_registration(registry_, vcam::kCameraSourceClsid, PLUGIN_PATH));
    }
    ASSERT_TRUE(mf::camera_registry::write_session_camera(registry_, {"Tovra", vcam::kCameraSourceClsid, getpid()}));
  }

  // Runs the host with `args`; its exit code, its output in `output_`.
  int host(std::vector<std::string> args) {
    args.insert(args.begin(), CAMERA_HOST_PATH);
    auto child = base::testing::ChildProcess::spawn(args);
    EXPECT_TRUE(child);
    if (!child) return -1;
    const int code = child->finish(60s);
    output_ = child->output();
    return code;
  }

  RawFrames read_raw(uint32_t width, uint32_t height, const std::string& name = "frames.raw") {
    RawFrames frames{width, height, {}};
    std::ifstream in(folder_.path() / name, std::ios::binary);
    frames.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return frames;
  }
  std::string raw_path(const std::string& name = "frames.raw") { return (folder_.path() / name).string(); }

  base::testing::TempFolder folder_;
  base::ScopedEnvVar local_{"LOCALAPPDATA", std::nullopt};
  // The built plug-in is the camera host's companion: the command a missing class asks for
  // names it.
  base::ScopedEnvVar companions_{"TOVRA_COMPANION_PATH", std::filesystem::path(PLUGIN_PATH).parent_path().string()};
  d3d11::testing::ScopedSharedNamespace namespace_;
  std::filesystem::path registry_;
  std::string output_;
};

TEST_F(CameraHostTest, WithoutTheDesktopProgramSamplesShowTheClearColourAtTheNegotiatedSizeAndRate) {
  register_camera();
  ASSERT_EQ(host({"--list"}), 0) << output_;
  EXPECT_NE(output_.find("0: 1920x1080 at 30/1"), std::string::npos) << output_;
  EXPECT_NE(output_.find("3: 1280x720 at 60/1"), std::string::npos) << output_;

  ASSERT_EQ(host({"--raw", raw_path(), "start=2", "frames=3"}), 0) << output_;
  const RawFrames frames = read_raw(1280, 720);
  ASSERT_EQ(frames.count(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_LE(channel_distance(frames.at(i, 0, 0), kCleared), 1u);
    EXPECT_LE(channel_distance(frames.at(i, 1279, 719), kCleared), 1u);
  }
  EXPECT_NE(output_.find("1280x720"), std::string::npos);
  EXPECT_NE(output_.find("for 333333"), std::string::npos) << "a 30 fps duration";
}

TEST_F(CameraHostTest, SamplesShowTheTestPatternScaledToEachFormat) {
  register_camera();
  auto pattern = PublishedPattern::publish(40);
  ASSERT_TRUE(pattern) << pattern.error().chain();
  // What the desktop program published, read as a reader does.
  const auto read = pattern->read();
  ASSERT_TRUE(read) << read.error().chain();
  const d3d11::testing::Image& published = *read;

  // 1920 x 1080 at 30, then a switch to 1280 x 720 at 30 on the same source.
  ASSERT_EQ(host({"--raw", raw_path("full.raw"), "start=0", "frames=1"}), 0) << output_;
  ASSERT_EQ(host({"--raw", raw_path("small.raw"), "start=0", "frames=1", "start=2", "frames=1"}), 0) << output_;
  const RawFrames full = read_raw(1920, 1080, "full.raw");
  const RawFrames both = read_raw(1280, 720, "small.raw");
  ASSERT_EQ(full.count(), 1u);
  ASSERT_EQ(both.bytes.size(), size_t{1920} * 1080 * 4 + size_t{1280} * 720 * 4);
  RawFrames small{1280, 720, std::vector<uint8_t>(both.bytes.begin() + 1920 * 1080 * 4, both.bytes.end())};

  for (uint32_t bar = 0; bar < 6; ++bar) {
    const uint32_t x = (2 * bar + 1) * 1920 / 12;  // the middle of each colour bar
    EXPECT_EQ(full.at(0, x, 540), published.at(x, 540)) << "bar " << bar;
    EXPECT_LE(channel_distance(small.at(0, x * 2 / 3, 360), published.at(x, 540)), 2u) << "bar " << bar;
  }
}

TEST_F(CameraHostTest, ABusyTextureLeavesTheLastPicture) {
  register_camera();
  auto pattern = PublishedPattern::publish(0);
  ASSERT_TRUE(pattern) << pattern.error().chain();
  // Another process holds the texture the whole time: the pump never copies it and keeps
  // its last picture, which is the clear colour since nothing was copied yet.
  d3d11::testing::MutexHolder holder(vcam::kFrameTextureName);
  ASSERT_TRUE(holder.wait_until_holding());
  ASSERT_EQ(host({"--raw", raw_path(), "start=3", "frames=2"}), 0) << output_;
  const RawFrames frames = read_raw(1280, 720);
  ASSERT_EQ(frames.count(), 2u);
  EXPECT_LE(channel_distance(frames.at(1, 640, 360), kCleared), 1u);
  EXPECT_EQ(holder.let_go(), 0);
}

TEST_F(CameraHostTest, ThePluginIsLoadedUsedAndUnloadedAgainAndAgain) {
  register_camera();
  // The host fails a run after which the plug-in stayed mapped or left shared or anonymous
  // memory behind (the pictures its textures recycle, for one).
  ASSERT_EQ(host({"--unload-loop", "10", "start=3", "frames=2", "stop", "start=0", "frames=1"}), 0) << output_;

  // With the desktop program's texture to read, an unloaded plug-in keeps none of it mapped.
  auto pattern = PublishedPattern::publish(0);
  ASSERT_TRUE(pattern) << pattern.error().chain();
  ASSERT_EQ(host({"--unload-loop", "3", "start=2", "frames=2"}), 0) << output_;
}

TEST_F(CameraHostTest, ValuesThatWouldWrapAreRefusedBeforeThePluginIsLoaded) {
  register_camera();
  const std::vector<std::string> refused[] = {
      {"start=-1"}, {"start=4294967296"}, {"start=+1"}, {"start= 1"}, {"start="},
      {"start=0", "frames=-1"}, {"--unload-loop", "4294967297"}, {"--unload-loop", "-1"},
  };
  for (const auto& args : refused) {
    EXPECT_EQ(host(args), 2) << args.back() << ": " << output_;
    EXPECT_NE(output_.find("not a number"), std::string::npos) << output_;
  }
}

TEST_F(CameraHostTest, StopBeforeAnyStartFailsCleanly) {
  register_camera();
  EXPECT_EQ(host({"stop"}), 1) << output_;
  EXPECT_NE(output_.find("has not been started"), std::string::npos) << output_;
  // A stop after a start still works, and so does a second one.
  EXPECT_EQ(host({"start=2", "stop", "stop"}), 0) << output_;
}

TEST_F(CameraHostTest, MissingRegistrationsSayWhatIsMissing) {
  // Nothing installed: the class is what is missing, and the command that registers it is named.
  ASSERT_EQ(host({}), 1);
  EXPECT_EQ(output_, std::string("camera-host: no camera called \"Tovra\" is registered: the camera component is not "
                                 "installed, so tovra cannot register its camera; run \"camera-host --install-class ") +
                         PLUGIN_PATH + "\" (or install Tovra), then start tovra\n");
  // The class is installed, but no program has registered the camera.
  ASSERT_EQ(host({"--install-class", PLUGIN_PATH}), 0) << output_;
  ASSERT_EQ(host({}), 1);
  EXPECT_EQ(output_, "camera-host: no camera called \"Tovra\" is registered: tovra is not running with this data "
                     "folder (" + registry_.string() + "); start it and try again (the camera component is installed: " +
                         PLUGIN_PATH + ")\n");
  // A registration whose plug-in was removed with its install: the component is missing, and
  // the command that installs it again is named.
  const std::filesystem::path gone = folder_.path() / "removed/lib/tovra/tovra_source.so";
  ASSERT_TRUE(mf::camera_registry::write_class_registration(registry_, vcam::kCameraSourceClsid, gone));
  ASSERT_EQ(host({}), 1);
  EXPECT_EQ(output_, "camera-host: no camera called \"Tovra\" is registered: the camera component is missing: its "
                     "registered plug-in " + gone.string() + " is gone, so tovra cannot register its camera; run "
                     "\"camera-host --install-class " + PLUGIN_PATH + "\" (or install Tovra again), then start tovra\n");
  ASSERT_TRUE(mf::camera_registry::remove_class_registration(registry_, vcam::kCameraSourceClsid));
  register_camera(/*with_class=*/false);
  ASSERT_EQ(host({}), 1);
  EXPECT_NE(output_.find("The class is not registered."), std::string::npos) << output_;
}

// The uninstall step removes the registration of its own plug-in only: one of another install
// (or of the build tree) stays, and nothing registered is nothing to do.
TEST_F(CameraHostTest, UninstallClassRemovesOnlyItsOwnRegistration) {
  const std::string other = (folder_.path() / "other/tovra_source.so").string();
  const std::filesystem::path file =
      mf::camera_registry::class_registration_path(registry_, vcam::kCameraSourceClsid);
  EXPECT_EQ(host({"--uninstall-class", other}), 0) << output_;
  EXPECT_EQ(output_, "the camera's class is not registered in " + registry_.string() + "; nothing to remove\n");

  ASSERT_EQ(host({"--install-class", PLUGIN_PATH}), 0) << output_;
  EXPECT_EQ(host({"--uninstall-class", other}), 0) << output_;
  EXPECT_EQ(output_, std::string("the camera's class is registered to ") + PLUGIN_PATH + ", not to " + other +
                         "; the registration stays\n");
  EXPECT_TRUE(std::filesystem::exists(file));

  EXPECT_EQ(host({"--uninstall-class", PLUGIN_PATH}), 0) << output_;
  EXPECT_EQ(output_, std::string("removed the registration of ") + PLUGIN_PATH + " as the camera's plug-in (class " +
                         com::guid_text(vcam::kCameraSourceClsid).text + ") from " + file.string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(file));
}

// The install step registers only a file that loads as the plug-in, and says what it wrote.
TEST_F(CameraHostTest, InstallClassRegistersOnlyALoadablePlugin) {
  const std::filesystem::path text = folder_.path() / "notes.so";
  std::ofstream(text) << "not a library";
  struct Case {
    std::string plugin;
    std::string output_starts;
  };
  for (const Case& c : {Case{(folder_.path() / "missing.so").string(),
                             "camera-host: not registered: no plug-in file " + (folder_.path() / "missing.so").string()},
                        // Refused before it is mapped.
                        Case{text.string(), "camera-host: not registered: the camera's plug-in " + text.string() +
                                                " is damaged (13 bytes, too short for a library)"},
                        // A library, but not the camera's plug-in.
                        Case{"/lib/x86_64-linux-gnu/libc.so.6", "camera-host: not registered: "}}) {
    SCOPED_TRACE(c.plugin);
    EXPECT_EQ(host({"--install-class", c.plugin}), 1);
    EXPECT_TRUE(output_.starts_with(c.output_starts)) << output_;
    auto registered = mf::camera_registry::read_class_registration(registry_, vcam::kCameraSourceClsid);
    ASSERT_TRUE(registered);
    EXPECT_EQ(*registered, std::nullopt);
  }
  ASSERT_EQ(host({"--install-class", PLUGIN_PATH}), 0) << output_;
  EXPECT_EQ(output_, std::string("registered ") + PLUGIN_PATH + " as the camera's plug-in (class " +
                         com::guid_text(vcam::kCameraSourceClsid).text + ") in " +
                         mf::camera_registry::class_registration_path(registry_, vcam::kCameraSourceClsid).string() +
                         "\n");
  EXPECT_EQ(*mf::camera_registry::read_class_registration(registry_, vcam::kCameraSourceClsid),
            std::filesystem::path(PLUGIN_PATH));
}

TEST_F(CameraHostTest, HelpPrintsTheUsage) {
  ASSERT_EQ(host({"frames=x", "--help"}), 0);
  EXPECT_TRUE(output_.starts_with("Usage: camera-host [--camera NAME]")) << output_;
  for (const char* option : {"--list", "--png DIR", "--raw PATH|-", "--unload-loop N", "--install-class PLUGIN",
                             "--uninstall-class PLUGIN", "start=I", "frames=N", "stop"}) {
    EXPECT_NE(output_.find(std::string("\n  ") + option), std::string::npos) << option;
  }
}

}  // namespace
