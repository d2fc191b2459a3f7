// The install step to a fresh prefix, then the installed programs along the demo's road: the
// program starts from the prefix with no build tree in its way, a test phone pairs through the
// pairing file and streams, and the installed camera host opens the camera through the class
// registration that the install wrote for the installed plug-in. Last the uninstall takes it
// all off again: no file is left in the prefix, and the registration is gone. The program and
// the phone run in a network namespace (the program announces itself); skips without root.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/child_process.h"
#include "base/testing/netns.h"
#include "base/testing/shared_namespace.h"
#include "base/testing/temp_folder.h"

namespace shell {
namespace {

using namespace std::chrono_literals;
using base::testing::ChildProcess;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class InstallE2e : public base::testing::NetnsTest {
 protected:
  InstallE2e() : NetnsTest(NETNS_SCRIPT, "tovra-install") {}

  std::vector<std::string> in_desktop(const std::vector<std::string>& command) const {
    // Without the build tree's companion folders: the installed programs find their own.
    std::vector<std::string> out{"nsenter", "--net=/var/run/netns/" + desktop_ns(), "env", "-u", "TOVRA_COMPANION_PATH",
                                 "LOCALAPPDATA=" + data_.path().string(), "TOVRA_SHARED_NAMESPACE=" + space_};
    out.insert(out.end(), command.begin(), command.end());
    return out;
  }

  const std::string space_ = base::testing::nested_shared_namespace(prefix_);
  base::testing::TempFolder root_{"tovra-install"};
  base::testing::TempFolder data_{"tovra-install-data"};
};

TEST_F(InstallE2e, TheInstalledProgramServesTheCameraWithoutTheBuildTree) {
  const fs::path prefix = root_.path() / "prefix";
  // As the README says to install: stripped.
  const base::testing::Outcome installed =
      base::testing::run({"env", "LOCALAPPDATA=" + data_.path().string(), CMAKE_COMMAND, "--install", BUILD_DIR,
                          "--prefix", prefix.string(), "--strip"});
  ASSERT_EQ(installed.status, 0) << installed.output;

  const fs::path plugin = prefix / "lib/tovra/tovra_source.so";
  const fs::path camera_host = prefix / "libexec/tovra/camera-host";
  for (const fs::path& file : {prefix / "bin/tovra", prefix / "bin/tovra-update", plugin, camera_host,
                               prefix / "libexec/tovra/tovra-camera-service",
                               prefix / "share/icons/hicolor/scalable/apps/tovra.svg"}) {
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
  }
  for (const fs::path& program : {prefix / "bin/tovra", prefix / "bin/tovra-update", plugin, camera_host}) {
    const base::testing::Outcome sections = base::testing::run({"readelf", "--section-headers", "--wide", program.string()});
    ASSERT_EQ(sections.status, 0) << sections.output;
    EXPECT_EQ(sections.output.find(".debug_info"), std::string::npos) << program << " carries debug information";
  }
  const fs::path registration =
      data_.path() / "tovra-platform/registry/classes/{C6A2DE11-7726-428F-9EF4-C5F86D12A103}.txt";
  const std::string entry = read_file(prefix / "share/applications/tovra.desktop");
  EXPECT_NE(entry.find("\nExec=" + (prefix / "bin/tovra").string() + "\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=tovra\n"), std::string::npos) << entry;
  // The class registration names the installed plug-in, not the build's.
  EXPECT_EQ(read_file(registration), "path=" + plugin.string() + "\n");

  EXPECT_EQ(base::testing::run({(prefix / "bin/tovra").string(), "--version"}).output, "Tovra 0.4.8\n");

  const fs::path pairing = root_.path() / "pairing";
  auto desktop = ChildProcess::spawn(in_desktop({"QT_QPA_PLATFORM=offscreen", (prefix / "bin/tovra").string(),
                                                 "--bind-ip", "127.0.0.1", "--pairing-file", pairing.string(),
                                                 "--exit-after", "60"}));
  ASSERT_TRUE(desktop);
  auto phone = ChildProcess::spawn(
      in_desktop({"sh", "-c", "while [ ! -s \"$0\" ]; do sleep 0.05; done; exec \"$1\" --pairing-file \"$0\" --seconds 30",
                  pairing.string(), PHONE_SIM_PATH}));
  ASSERT_TRUE(phone);
  ASSERT_TRUE(desktop->wait_for_line_starting("phone connected: ", 30s)) << desktop->output() << phone->output();

  const fs::path frames = root_.path() / "frames";
  fs::create_directories(frames);
  const base::testing::Outcome camera =
      base::testing::run(in_desktop({camera_host.string(), "--png", frames.string(), "start=0", "frames=1"}), 30s);
  EXPECT_EQ(camera.status, 0) << camera.output;
  EXPECT_TRUE(fs::is_regular_file(frames / "frame-0001.png")) << camera.output;

  EXPECT_EQ(desktop->stop(SIGTERM, 30s), 0) << desktop->output();
  // The registration keeps the program in the prefix out of the build tree's way: nothing the
  // program said points into it.
  EXPECT_EQ(desktop->output().find(BUILD_DIR), std::string::npos) << desktop->output();

  const base::testing::Outcome uninstalled = base::testing::run(
      {"env", "LOCALAPPDATA=" + data_.path().string(), CMAKE_COMMAND, "--build", BUILD_DIR, "--target", "uninstall"});
  ASSERT_EQ(uninstalled.status, 0) << uninstalled.output;
  for (const auto& entry : fs::recursive_directory_iterator(prefix)) {
    EXPECT_TRUE(entry.is_directory()) << entry.path() << " is left after the uninstall";
  }
  EXPECT_FALSE(fs::exists(prefix / "lib/tovra"));
  EXPECT_FALSE(fs::exists(prefix / "libexec/tovra"));
  EXPECT_FALSE(fs::exists(registration)) << "the camera's registration is left after the uninstall";
}

}  // namespace
}  // namespace shell
