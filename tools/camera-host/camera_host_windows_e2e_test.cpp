// The camera host program against the built tovra_source.dll on Windows (under Wine here): the
// plug-in registered for the user as a COM server, loaded through its class factory, its
// formats read, samples pulled without the desktop program, and unloaded again.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/testing/temp_folder.h"
#include "base/utf16.h"
#include "decode/src/gpu/gpu.h"
#include "platform/camera-session/camera_session.h"
#include "platform/win32/process.h"
#include "vcam/src/source/activate/camera_activate.h"
#include "vcam/src/transport/frame_transport.h"

namespace {

namespace fs = std::filesystem;
using com::ComPtr;

// RGBA (0.04, 0.05, 0.06, 1.0) as BGRA bytes, each within one step.
constexpr uint8_t kCleared[4] = {15, 13, 10, 255};

// The build's paths, as the system sees them.
fs::path system_path(const char* built) { return fs::absolute(fs::path(built)).make_preferred(); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CameraHostWindowsTest : public ::testing::Test {
 protected:
  CameraHostWindowsTest() {
    // A registration the machine had before (an installed Tovra) comes back at the end.
    auto before = camera_session::read_class_registration(vcam::kCameraSourceClsid);
    EXPECT_TRUE(before) << before.error().chain();
    if (before) before_ = *before;
    EXPECT_TRUE(camera_session::remove_class_registration(vcam::kCameraSourceClsid));
  }
  ~CameraHostWindowsTest() override {
    EXPECT_TRUE(camera_session::remove_class_registration(vcam::kCameraSourceClsid));
    if (before_) {
      EXPECT_TRUE(camera_session::write_class_registration(vcam::kCameraSourceClsid, *before_));
    }
  }

  // Runs the host with `args`: its exit code, its standard output and error in `output_`.
  int host(const std::vector<std::string>& args) {
    std::wstring command_line = win32::command_line_argument(host_.native());
    for (const std::string& arg : args) command_line += L" " + win32::command_line_argument(base::to_wide(arg));
    const fs::path log = folder_.path() / "host-output.txt";
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out = ::CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(out, INVALID_HANDLE_VALUE);
    if (out == INVALID_HANDLE_VALUE) return -1;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION started{};
    const BOOL made = ::CreateProcessW(host_.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                       nullptr, nullptr, &startup, &started);
    ::CloseHandle(out);
    EXPECT_TRUE(made) << "CreateProcessW: " << ::GetLastError();
    if (!made) return -1;
    DWORD code = static_cast<DWORD>(-1);
    if (::WaitForSingleObject(started.hProcess, 60'000) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "camera-host did not end within 60 s";
      ::TerminateProcess(started.hProcess, 255);
      ::WaitForSingleObject(started.hProcess, INFINITE);
    } else {
      ::GetExitCodeProcess(started.hProcess, &code);
    }
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    // Text streams end their lines with CR LF here.
    output_.clear();
    for (char c : read_file(log)) {
      if (c == '\n' && !output_.empty() && output_.back() == '\r') output_.pop_back();
      output_.push_back(c);
    }
    return static_cast<int>(code);
  }

  base::testing::TempFolder folder_{"tovra-camera-host"};
  const fs::path host_ = system_path(CAMERA_HOST_PATH);
  const fs::path plugin_ = system_path(PLUGIN_PATH);
  const std::string key_ = camera_session::class_registration_key(vcam::kCameraSourceClsid);
  const std::string clsid_ = com::guid_text(vcam::kCameraSourceClsid).text;
  std::optional<fs::path> before_;
  std::string output_;
};

// The whole way a camera service goes: the registration it reads, the class factory, the four
// formats, samples of the clear colour while the desktop program is not running, and the
// plug-in unloaded (and its module gone from the process) after each use.
TEST_F(CameraHostWindowsTest, TheRegisteredPluginServesTheClearColourInEachFormatAndUnloads) {
  ASSERT_EQ(host({"--install-class", plugin_.string()}), 0) << output_;
  EXPECT_EQ(output_, "registered " + plugin_.string() + " as the camera's plug-in (class " + clsid_ + ") in " + key_ +
                         "\n");
  // As a DLL's own registration writes it: the default value names the DLL, and its objects
  // may be called from any apartment.
  const std::wstring server = L"Software\\Classes\\CLSID\\" + base::to_wide(clsid_) + L"\\InprocServer32";
  wchar_t value[MAX_PATH] = {};
  DWORD length = sizeof value;
  ASSERT_EQ(::RegGetValueW(HKEY_CURRENT_USER, server.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &length),
            ERROR_SUCCESS);
  EXPECT_EQ(fs::path(value), plugin_);
  length = sizeof value;
  ASSERT_EQ(::RegGetValueW(HKEY_CURRENT_USER, server.c_str(), L"ThreadingModel", RRF_RT_REG_SZ, nullptr, value, &length),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(value), L"Both");

  ASSERT_EQ(host({"--list"}), 0) << output_;
  for (const char* format : {"0: 1920x1080 at 30/1\n", "1: 1920x1080 at 60/1\n", "2: 1280x720 at 30/1\n",
                             "3: 1280x720 at 60/1\n"}) {
    EXPECT_NE(output_.find(format), std::string::npos) << format << output_;
  }

  // Two formats on one source: a restart switches the size.
  const fs::path raw = folder_.path() / "frames.raw";
  ASSERT_EQ(host({"--raw", raw.string(), "start=2", "frames=2", "start=1", "frames=1"}), 0) << output_;
  EXPECT_NE(output_.find("frame 1: 1280x720 at "), std::string::npos) << output_;
  EXPECT_NE(output_.find(" for 333333\n"), std::string::npos) << "a 30 fps duration: " << output_;
  EXPECT_NE(output_.find("frame 3: 1920x1080 at "), std::string::npos) << output_;
  EXPECT_NE(output_.find(" for 166666\n"), std::string::npos) << "a 60 fps duration: " << output_;
  const std::string bytes = read_file(raw);
  ASSERT_EQ(bytes.size(), size_t{1280} * 720 * 4 * 2 + size_t{1920} * 1080 * 4);
  size_t off = 0;
  for (size_t at = 0; at < bytes.size(); at += 4) {
    for (int c = 0; c < 4; ++c) {
      if (std::abs(static_cast<uint8_t>(bytes[at + c]) - kCleared[c]) > 1) ++off;
    }
  }
  EXPECT_EQ(off, 0u) << "channels away from the clear colour";

  // Loaded, used and unloaded again and again; the host fails a run after which the DLL stayed
  // loaded or left views or private memory behind.
  ASSERT_EQ(host({"--unload-loop", "2", "start=3", "frames=1", "stop", "start=2", "frames=1"}), 0) << output_;
  EXPECT_NE(output_.find("frame 4: 1280x720"), std::string::npos) << output_;
}

// With the desktop program's frame texture published, the samples carry its picture. Under Wine
// the texture cannot be shared (no IDXGIKeyedMutex, no named shared resources) nor scaled (no
// video processor): that needs a Windows runner.
TEST_F(CameraHostWindowsTest, SamplesShowThePublishedPicture) {
  auto gpu = decode::create_device();
  ASSERT_TRUE(gpu) << gpu.error().chain();
  auto transport = vcam::create_frame_transport(*gpu);
  if (!transport) {
    GTEST_SKIP() << "needs a Windows runner: the frame texture cannot be shared here (a shared texture without "
                    "IDXGIKeyedMutex, as under Wine): "
                 << transport.error().chain();
  }
  if (auto drawn = vcam::write_test_pattern(**transport, 40); !drawn) {
    GTEST_SKIP() << "needs a Windows runner: the test pattern cannot be drawn into the frame texture here: "
                 << drawn.error().chain();
  }
  ComPtr<d3d11::ID3D11VideoDevice> video;
  if (FAILED(gpu->device.As(&video))) {
    GTEST_SKIP() << "needs a Windows runner: the device has no video processor to scale the picture (as under Wine)";
  }

  ASSERT_EQ(host({"--install-class", plugin_.string()}), 0) << output_;
  const fs::path raw = folder_.path() / "frames.raw";
  ASSERT_EQ(host({"--raw", raw.string(), "start=2", "frames=1"}), 0) << output_;
  const std::string bytes = read_file(raw);
  ASSERT_EQ(bytes.size(), size_t{1280} * 720 * 4);
  // The pattern's colour bars across the middle row, not the clear colour.
  size_t cleared = 0;
  for (uint32_t bar = 0; bar < 6; ++bar) {
    const size_t at = (size_t{360} * 1280 + (2 * bar + 1) * 1280 / 12) * 4;
    bool all = true;
    for (int c = 0; c < 4; ++c) all = all && std::abs(static_cast<uint8_t>(bytes[at + c]) - kCleared[c]) <= 1;
    if (all) ++cleared;
  }
  EXPECT_EQ(cleared, 0u) << "bars that show the clear colour";
}

// Without a registration the host names the command that makes one, and loads nothing.
TEST_F(CameraHostWindowsTest, WithoutARegistrationTheHostSaysHowToInstallTheComponent) {
  ASSERT_EQ(host({"--list"}), 1) << output_;
  EXPECT_TRUE(output_.starts_with("camera-host: the camera component is not installed; run \"camera-host "
                                  "--install-class "))
      << output_;
  EXPECT_NE(output_.find("class " + clsid_ + ": "), std::string::npos) << output_;
  // The system's sentence for "class not registered", or its code where it has none (Wine).
  EXPECT_TRUE(output_.find("not registered") != std::string::npos ||
              output_.find("error 0x80040154") != std::string::npos)
      << output_;
}

// The install step registers only a file that loads as the plug-in; the uninstall step removes
// only the registration of its own plug-in, and nothing registered is nothing to do.
TEST_F(CameraHostWindowsTest, InstallAndUninstallTouchOnlyTheirOwnRegistration) {
  const fs::path text = folder_.path() / "notes.dll";
  std::ofstream(text) << "not a library";
  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
  const fs::path kernel = fs::path(system) / "kernel32.dll";
  struct Case {
    std::string plugin;
    std::string output_starts;
  };
  for (const Case& c :
       {Case{(folder_.path() / "missing.dll").string(),
             "camera-host: not registered: no plug-in file " + (folder_.path() / "missing.dll").string()},
        Case{text.string(), "camera-host: not registered: the camera's plug-in " + text.string() +
                                " is damaged (13 bytes, too short for a library)"},
        // A DLL, but not a COM server.
        Case{kernel.string(), "camera-host: not registered: " + kernel.string() +
                                  " lacks DllGetClassObject or DllCanUnloadNow"}}) {
    SCOPED_TRACE(c.plugin);
    EXPECT_EQ(host({"--install-class", c.plugin}), 1);
    EXPECT_TRUE(output_.starts_with(c.output_starts)) << output_;
    auto registered = camera_session::read_class_registration(vcam::kCameraSourceClsid);
    ASSERT_TRUE(registered);
    EXPECT_EQ(*registered, std::nullopt);
  }

  const std::string other = (folder_.path() / "other" / "tovra_source.dll").string();
  EXPECT_EQ(host({"--uninstall-class", other}), 0) << output_;
  EXPECT_EQ(output_, "the camera's class is not registered in " + key_ + "; nothing to remove\n");

  ASSERT_EQ(host({"--install-class", plugin_.string()}), 0) << output_;
  EXPECT_EQ(host({"--uninstall-class", other}), 0) << output_;
  EXPECT_EQ(output_, "the camera's class is registered to " + plugin_.string() + ", not to " + other +
                         "; the registration stays\n");
  EXPECT_EQ(*camera_session::read_class_registration(vcam::kCameraSourceClsid), plugin_);

  // The system compares file names without their case.
  std::string shouted = plugin_.string();
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(host({"--uninstall-class", shouted}), 0) << output_;
  EXPECT_EQ(output_, "removed the registration of " + plugin_.string() + " as the camera's plug-in (class " + clsid_ +
                         ") from " + key_ + "\n");
  EXPECT_EQ(*camera_session::read_class_registration(vcam::kCameraSourceClsid), std::nullopt);
  // The whole class key goes, as a DLL's own unregistration removes it.
  HKEY key = nullptr;
  EXPECT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, (L"Software\\Classes\\CLSID\\" + base::to_wide(clsid_)).c_str(), 0,
                            KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  if (key != nullptr) ::RegCloseKey(key);
}

TEST_F(CameraHostWindowsTest, HelpPrintsTheUsage) {
  ASSERT_EQ(host({"frames=x", "--help"}), 0);
  EXPECT_TRUE(output_.starts_with("Usage: camera-host [--list]")) << output_;
  EXPECT_NE(output_.find("HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\{CLSID}\\InprocServer32"), std::string::npos)
      << output_;
  EXPECT_EQ(output_.find("--camera"), std::string::npos) << "the system keeps its cameras to itself";
}

}  // namespace
