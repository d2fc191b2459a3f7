/*
 * Tests of the virtual-camera registrar. Each test points LOCALAPPDATA at a fresh temporary
 * folder, so the per-user registry starts empty, and `ScopedFaults` handles forced results. No
 * camera service runs unless a test sets one. `install` writes a plug-in file and its class
 * registration, and `create` calls `MFCreateVirtualCamera` with the only type, lifetime and access
 * the registrar accepts. `ServiceLifetime` swaps in a shell script as the service to check its
 * start, restarts, reporting and end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "base/diag.h"
#include "base/env.h"
#include "base/file.h"
#include "base/testing/temp_folder.h"
#include "platform/mf/camera_registry.h"
#include "platform/mf/faults.h"
#include "platform/mf/mf.h"
#include "platform/mf/stand_in.h"

namespace {

namespace fs = std::filesystem;
namespace registry = mf::camera_registry;

constexpr mf::CLSID kSource{0xC6A2DE11, 0x7726, 0x428F, {0x9E, 0xF4, 0xC5, 0xF8, 0x6D, 0x12, 0xA1, 0x03}};
constexpr char16_t kSourceId[] = u"{C6A2DE11-7726-428F-9EF4-C5F86D12A103}";

// A fresh per-user registry: LOCALAPPDATA points into a temporary folder.
class VirtualCameraTest : public ::testing::Test {
 protected:
  base::testing::TempFolder home_;
  // Members initialise in declaration order: the temporary folder exists before LOCALAPPDATA names
  // it, and `folder_` is computed from the variable afterwards.
  base::ScopedEnvVar local_{"LOCALAPPDATA", home_.path().string()};
  fs::path folder_ = *registry::registry_folder();
  mf::stand_in::ScopedFaults faults_;
  // The registrar's own calls, without a camera service: the service's tests start it.
  struct NoService {
    // An empty path makes `Start` run no service and report no fault for the missing program; the
    // destructor brings back the companion lookup.
    NoService() { mf::stand_in::set_camera_service_program(fs::path()); }
    ~NoService() { mf::stand_in::set_camera_service_program(std::nullopt); }
  } no_service_;

  // The registrar looks only for the plug-in file; the service's tests load a real one.
  fs::path plugin_ = home_.path() / "lib/tovra/tovra_source.so";
  // The plug-in's content does not matter: the registrar checks only that a regular file is at the
  // registered path.
  void install() {
    ASSERT_TRUE(base::create_folders(plugin_.parent_path()));
    ASSERT_TRUE(base::replace_file_atomically(plugin_, "plug-in"));
    ASSERT_TRUE(registry::write_class_registration(folder_, kSource, plugin_));
  }

  mf::HRESULT create(mf::IMFVirtualCamera** camera, const char16_t* name = u"Tovra", const char16_t* id = kSourceId) {
    return mf::MFCreateVirtualCamera(mf::MFVirtualCameraType_SoftwareCameraSource, mf::MFVirtualCameraLifetime_Session,
                                     mf::MFVirtualCameraAccess_CurrentUser, name, id, nullptr, 0, camera);
  }
};

TEST_F(VirtualCameraTest, RegistryFolderFollowsLocalAppData) {
  // The registry folder layout under LOCALAPPDATA, with one class registration file per braced
  // CLSID.
  EXPECT_EQ(folder_, home_.path() / "tovra-platform" / "registry");
  EXPECT_EQ(registry::class_registration_path(folder_, kSource),
            folder_ / "classes" / "{C6A2DE11-7726-428F-9EF4-C5F86D12A103}.txt");
}

TEST_F(VirtualCameraTest, GuidTextRoundTrips) {
  EXPECT_EQ(registry::parse_guid("{C6A2DE11-7726-428F-9EF4-C5F86D12A103}"), kSource);
  EXPECT_EQ(registry::parse_guid("{c6a2de11-7726-428f-9ef4-c5f86d12a103}"), kSource);
  // Rejected: no braces, a short last group, a wrong separator, a non-hex digit, and empty text.
  for (const char* bad : {"C6A2DE11-7726-428F-9EF4-C5F86D12A103", "{C6A2DE11-7726-428F-9EF4-C5F86D12A10}",
                          "{C6A2DE11+7726-428F-9EF4-C5F86D12A103}", "{G6A2DE11-7726-428F-9EF4-C5F86D12A103}", ""}) {
    EXPECT_FALSE(registry::parse_guid(bad)) << bad;
  }
}

TEST_F(VirtualCameraTest, ClassRegistrationNeedsAPluginPath) {
  // The outer optional says the read worked, and the inner one holds the plug-in path. No file and
  // an empty `path=` both give no path.
  EXPECT_EQ(*registry::read_class_registration(folder_, kSource), std::nullopt);
  ASSERT_TRUE(base::create_folders(folder_ / "classes"));
  ASSERT_TRUE(base::replace_file_atomically(registry::class_registration_path(folder_, kSource), "path=\n"));
  EXPECT_EQ(*registry::read_class_registration(folder_, kSource), std::nullopt);
  install();
  EXPECT_EQ(*registry::read_class_registration(folder_, kSource), plugin_);
  ASSERT_TRUE(registry::remove_class_registration(folder_, kSource));
  EXPECT_EQ(*registry::read_class_registration(folder_, kSource), std::nullopt);
}

TEST_F(VirtualCameraTest, NotInstalledAnswersClassNotRegistered) {
  // A non-null value shows that a failed `create` clears the out pointer.
  mf::IMFVirtualCamera* camera = reinterpret_cast<mf::IMFVirtualCamera*>(1);
  EXPECT_EQ(create(&camera), mf::REGDB_E_CLASSNOTREG);
  EXPECT_EQ(camera, nullptr);
  EXPECT_TRUE(registry::list_session_cameras(folder_).empty());
}

// A registration left behind by a removed install: no application could load the plug-in,
// so the class is not registered, when the camera is made and when it starts.
TEST_F(VirtualCameraTest, ARegistrationWhosePluginIsGoneAnswersClassNotRegistered) {
  install();
  mf::ComPtr<mf::IMFVirtualCamera> camera;
  ASSERT_EQ(create(camera.GetAddressOf()), mf::S_OK);
  // The plug-in is removed after `create`, so `Start` checks again and refuses.
  ASSERT_TRUE(fs::remove(plugin_));
  EXPECT_EQ(camera->Start(nullptr), mf::REGDB_E_CLASSNOTREG);
  mf::IMFVirtualCamera* second = reinterpret_cast<mf::IMFVirtualCamera*>(1);
  EXPECT_EQ(create(&second), mf::REGDB_E_CLASSNOTREG);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(registry::list_session_cameras(folder_).empty());
}

TEST_F(VirtualCameraTest, StartRecordsTheSessionCameraUntilStopped) {
  install();
  mf::ComPtr<mf::IMFVirtualCamera> camera;
  ASSERT_EQ(create(camera.GetAddressOf()), mf::S_OK);
  ASSERT_TRUE(camera);
  // Creating alone writes no session camera.
  EXPECT_TRUE(registry::list_session_cameras(folder_).empty()) << "not listed before Start";

  EXPECT_EQ(camera->Start(nullptr), mf::S_OK);
  auto found = registry::find_session_camera(folder_, "Tovra");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->source, kSource);
  EXPECT_EQ(found->pid, getpid());

  EXPECT_EQ(camera->Stop(), mf::S_OK);
  EXPECT_FALSE(registry::find_session_camera(folder_, "Tovra"));
  // A stopped camera may start again. `Shutdown` also stops it and is final: every later call,
  // `Shutdown` included, answers MF_E_SHUTDOWN.
  EXPECT_EQ(camera->Start(nullptr), mf::S_OK);
  EXPECT_EQ(camera->Shutdown(), mf::S_OK);
  EXPECT_FALSE(registry::find_session_camera(folder_, "Tovra"));
  EXPECT_EQ(camera->Start(nullptr), mf::MF_E_SHUTDOWN);
  EXPECT_EQ(camera->Stop(), mf::MF_E_SHUTDOWN);
  EXPECT_EQ(camera->Shutdown(), mf::MF_E_SHUTDOWN);
}

// A stand-in camera service that records its process id and runs until its end of the pipe
// closes.
class ServiceLifetime : public VirtualCameraTest {
 protected:
  ServiceLifetime() {
    // The script writes its pid to "<script>.pid", then `exec`s `cat` on fd 3, the watch pipe. It
    // keeps the same pid and runs until the pipe's write end closes.
    EXPECT_TRUE(base::replace_file_atomically(script_, "#!/bin/sh\necho $$ > \"$0.pid\"\nexec cat <&3 >/dev/null\n", 0700));
    // Replaces the base fixture's no-service setting; the base destructor restores the default.
    mf::stand_in::set_camera_service_program(script_);
  }

  // The running service's process id, once it has started.
  pid_t service() {
    // Polls up to 500 times at 10 ms, about 5 s; 0 means no service wrote its pid.
    for (int i = 0; i < 500; ++i) {
      if (auto text = base::read_text_file(script_.string() + ".pid"); text && !text->empty()) {
        return static_cast<pid_t>(std::stol(*text));
      }
      usleep(10'000);
    }
    return 0;
  }
  // Signal 0 only checks that the process exists. An unreaped zombie still exists, so false also
  // means it was reaped.
  static bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

  fs::path script_ = home_.path() / "service";
};

TEST_F(ServiceLifetime, StartRunsTheServiceAndEveryEndingEndsItBeforeReturning) {
  install();
  // The four ways a started camera ends: `Stop`, `Remove`, `Shutdown`, and releasing the last
  // reference.
  const std::function<mf::HRESULT(mf::ComPtr<mf::IMFVirtualCamera>&)> endings[] = {
      [](auto& camera) { return camera->Stop(); },
      [](auto& camera) { return camera->Remove(); },
      [](auto& camera) { return camera->Shutdown(); },
      [](auto& camera) {
        camera = nullptr;
        return mf::S_OK;
      },
  };
  for (const auto& end : endings) {
    // Removing the old pid file makes `service` wait for this round's service.
    fs::remove(script_.string() + ".pid");
    mf::ComPtr<mf::IMFVirtualCamera> camera;
    ASSERT_EQ(create(camera.GetAddressOf()), mf::S_OK);
    ASSERT_EQ(camera->Start(nullptr), mf::S_OK);
    const pid_t pid = service();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(end(camera), mf::S_OK);
    // Each ending destroys the `CameraService`. Its destructor joins the supervisor, which ends
    // and waits for the child, so the pid is gone when the call returns.
    EXPECT_FALSE(alive(pid)) << "the service outlived its registration";
  }
}

TEST_F(ServiceLifetime, AServiceThatCannotStartLeavesTheRegistrationAndSaysSoOnce) {
  install();
  // `posix_spawn` fails on the caller's thread inside `Start`. The camera is marked unavailable
  // before `Start` returns, and later tries stay quiet.
  mf::stand_in::set_camera_service_program(home_.path() / "missing");
  mf::ComPtr<mf::IMFVirtualCamera> camera;
  ASSERT_EQ(create(camera.GetAddressOf()), mf::S_OK);
  base::DiagnosticCapture capture;
  EXPECT_EQ(camera->Start(nullptr), mf::S_OK);
  EXPECT_TRUE(registry::find_session_camera(folder_, "Tovra")) << "the camera host still finds the camera";
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_NE(capture.lines()[0].find("virtual camera: \"Tovra\" is not offered to other applications"),
            std::string::npos)
      << capture.lines()[0];
  const std::optional<std::string> fault = mf::stand_in::virtual_camera_fault(camera.Get());
  ASSERT_TRUE(fault);
  // `rfind` at 0 checks a prefix; the rest is the system's error text.
  EXPECT_EQ(fault->rfind("the camera service could not be started: start " + (home_.path() / "missing").string(), 0), 0u)
      << *fault;
}

// A service killed while it runs: reaped (no zombie stays), said once, and running again
// after the first back-off, within 2 s; the camera counts as available throughout.
TEST_F(ServiceLifetime, AServiceThatDiesIsReapedSaidOnceAndStartedAgain) {
  install();
  mf::ComPtr<mf::IMFVirtualCamera> camera;
  ASSERT_EQ(create(camera.GetAddressOf()), mf::S_OK);
  base::DiagnosticCapture capture;
  ASSERT_EQ(camera->Start(nullptr), mf::S_OK);
  const pid_t first = service();
  ASSERT_GT(first, 0);
  // Removed before the kill, so the next `service` call reads the restarted service's pid.
  fs::remove(script_.string() + ".pid");
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  const pid_t second = service();
  // The first back-off is 1 s, as the expected line says.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(2));
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_FALSE(alive(first)) << "the killed service was not reaped";
  // One end stays below the three in a row that make the camera unavailable.
  EXPECT_EQ(mf::stand_in::virtual_camera_fault(camera.Get()), std::nullopt);
  ASSERT_EQ(capture.lines().size(), 1u) << ::testing::PrintToString(capture.lines());
  EXPECT_EQ(capture.lines()[0],
            "virtual camera: the camera service of \"Tovra\" ended (killed by signal 9 (Killed)); it starts again in 1 s");
  EXPECT_EQ(camera->Stop(), mf::S_OK);
  EXPECT_FALSE(alive(second));
}

// A service that ends at once every time: after the third end the camera is unavailable, with
// the reason the service gave, and the repeats are not said again.
TEST_F(ServiceLifetime, AServiceThatKeepsEndingMakesTheCameraUnavailableAndSaysWhy) {
  install();
  // The script exits with status 1 after a stderr line that carries the "is not offered" prefix.
  // `reason` cuts everything up to and including the prefix, leaving "the plug-in is gone".
  ASSERT_TRUE(base::replace_file_atomically(
      script_,
      "#!/bin/sh\necho run >> \"$0.runs\"\n"
      "echo 'virtual camera: \"Tovra\" is not offered to other applications: the plug-in is gone' >&2\nexit 1\n",
      0700));
  mf::ComPtr<mf::IMFVirtualCamera> camera;
  ASSERT_EQ(create(camera.GetAddressOf()), mf::S_OK);
  base::DiagnosticCapture capture;
  ASSERT_EQ(camera->Start(nullptr), mf::S_OK);
  const std::string fault = "the camera service keeps ending: the plug-in is gone";
  std::optional<std::string> seen;
  // Waits up to 6 s (600 × 10 ms); the back-offs before the third run add up to 3 s.
  for (int i = 0; i < 600 && !(seen = mf::stand_in::virtual_camera_fault(camera.Get())); ++i) usleep(10'000);
  EXPECT_EQ(seen, fault);
  const std::vector<std::string> lines = capture.lines();
  // Each run's stderr line is passed on. The first two ends announce restarts after 1 s and 2 s.
  // The third end reports the fault with the longest back-off instead, and later runs say nothing.
  const std::vector<std::string> expected{
      "virtual camera: \"Tovra\" is not offered to other applications: the plug-in is gone",
      "virtual camera: the camera service of \"Tovra\" ended (exit status 1); it starts again in 1 s",
      "virtual camera: \"Tovra\" is not offered to other applications: the plug-in is gone",
      "virtual camera: the camera service of \"Tovra\" ended (exit status 1); it starts again in 2 s",
      "virtual camera: \"Tovra\" is not offered to other applications: the plug-in is gone",
      "virtual camera: \"Tovra\" is not offered to other applications: " + fault + "; it is tried again every 30 s at most"};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(camera->Stop(), mf::S_OK);
  // `Stop` clears the started state, so no fault remains.
  EXPECT_EQ(mf::stand_in::virtual_camera_fault(camera.Get()), std::nullopt) << "a stopped camera has no fault";
}

TEST_F(VirtualCameraTest, ReleaseEndsTheSession) {
  install();
  mf::ComPtr<mf::IMFVirtualCamera> camera;
  ASSERT_EQ(create(camera.GetAddressOf()), mf::S_OK);
  ASSERT_EQ(camera->Start(nullptr), mf::S_OK);
  // Releasing the last reference runs the destructor, which removes the session camera.
  camera = nullptr;
  EXPECT_FALSE(registry::find_session_camera(folder_, "Tovra"));
}

TEST_F(VirtualCameraTest, UninstallAfterCreateFailsStart) {
  install();
  mf::ComPtr<mf::IMFVirtualCamera> camera;
  ASSERT_EQ(create(camera.GetAddressOf()), mf::S_OK);
  // Start checks the class registration again and writes nothing when it is gone.
  ASSERT_TRUE(registry::remove_class_registration(folder_, kSource));
  EXPECT_EQ(camera->Start(nullptr), mf::REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(registry::find_session_camera(folder_, "Tovra"));
}

TEST_F(VirtualCameraTest, StaleAndForeignCamerasAreNotListed) {
  // A camera of a process that is gone is stale; a malformed file is skipped.
  ASSERT_TRUE(registry::write_session_camera(folder_, {"Old", kSource, 0x7FFFFFF0}));
  EXPECT_TRUE(registry::list_session_cameras(folder_).empty());
  // The source is not a GUID, so this file is skipped.
  ASSERT_TRUE(base::replace_file_atomically(folder_ / "cameras" / "junk.txt", "name=X\nsource=nope\npid=1\n"));
  EXPECT_TRUE(registry::list_session_cameras(folder_).empty());
  // Removing on behalf of another process leaves its file.
  ASSERT_TRUE(registry::write_session_camera(folder_, {"Tovra", kSource, getppid()}));
  ASSERT_TRUE(registry::remove_session_camera(folder_, kSource, getpid()));
  EXPECT_TRUE(registry::find_session_camera(folder_, "Tovra"));
}

TEST_F(VirtualCameraTest, RefusesBadArguments) {
  install();
  mf::IMFVirtualCamera* camera = nullptr;
  // Refused in turn: a null out pointer, an empty name, a name with a line break, an id that is
  // not a braced GUID, and a category count with no categories.
  EXPECT_EQ(create(nullptr), mf::E_POINTER);
  EXPECT_EQ(create(&camera, u""), mf::E_INVALIDARG);
  EXPECT_EQ(create(&camera, u"Line\nbreak"), mf::E_INVALIDARG);
  EXPECT_EQ(create(&camera, u"Tovra", u"C6A2DE11"), mf::E_INVALIDARG);
  EXPECT_EQ(mf::MFCreateVirtualCamera(mf::MFVirtualCameraType_SoftwareCameraSource, mf::MFVirtualCameraLifetime_Session,
                                      mf::MFVirtualCameraAccess_CurrentUser, u"Tovra", kSourceId, nullptr, 2, &camera),
            mf::E_INVALIDARG);
  EXPECT_EQ(camera, nullptr);
}

TEST_F(VirtualCameraTest, ForcedResults) {
  install();
  // A forced result returns before any other work, until it is cleared.
  faults_.force(mf::stand_in::Call::MFCreateVirtualCamera, mf::E_ACCESSDENIED);
  mf::ComPtr<mf::IMFVirtualCamera> camera;
  EXPECT_EQ(create(camera.GetAddressOf()), mf::E_ACCESSDENIED);
  mf::stand_in::clear_forced_result(mf::stand_in::Call::MFCreateVirtualCamera);
  ASSERT_EQ(create(camera.GetAddressOf()), mf::S_OK);
  faults_.force(mf::stand_in::Call::VirtualCameraStart, mf::E_FAIL);
  EXPECT_EQ(camera->Start(nullptr), mf::E_FAIL);
  // A forced `Start` writes no session camera, yet still counts as a call.
  EXPECT_FALSE(registry::find_session_camera(folder_, "Tovra"));
  EXPECT_EQ(mf::stand_in::call_count(mf::stand_in::Call::VirtualCameraStart), 1u);
}

}  // namespace
